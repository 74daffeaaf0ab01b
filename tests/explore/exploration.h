// The exploration harness: the driver (a device opened on the exploration
// card, with its timer thread), the card's module and Card Services'
// interrupt thread as tasks of the deterministic scheduler, and scenarios
// of client tasks run under many seeds. A scenario knows nothing of any
// race; the harness checks what a user relies on:
//   - every byte the module handed over reaches the reader once and in
//     order (all of them, unless a purge emptied the ring, the driver
//     counted bytes dropped or a card reset lost them; after each reset
//     the first bytes from the first packet indicator on, none missing
//     before the next reset, and after the last one all of them);
//   - while a client holds RTS off (its clear returned, no set begun), the
//     line stays off;
//   - the card sends only bytes given to writes, in order, and (unless a
//     purge emptied the send ring) every byte a write reported taken;
//   - every call returns (a deadlock or a livelock fails the run);
//   - no critical section and no interrupt exclusion is left held.
//   - in the plain tree, no two tasks touch a byte of the driver's memory,
//     one of them writing, without a synchronisation that orders the two
//     (the scheduler's race check).
// A failure stops the program with the seed and the command that replays
// it (docs/driver-design.md).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

struct DeviceContext;

namespace explore {

class ExploreCard;

struct World {
    ExploreCard* card = nullptr;
    DeviceContext* ctx = nullptr;
    uintptr_t open = 0;
    uint64_t seed = 0;
    uint64_t random = 0;  // the scenario's own choices (not the scheduler's)

    // The module's stream: bytes handed over, in order; chunks it could not
    // hand over (overruns).
    std::vector<uint8_t> handedOver;
    uint32_t overruns = 0;
    uint32_t outOfTurn = 0;           // buffers handed over out of turn (each resets the card)
    size_t sinceReset = 0;            // where in handedOver the bytes after the last reset begin
    std::vector<size_t> resetStarts;  // the same for every reset, in order
    bool moduleDone = false;

    // What the reader took, what the writes reported sent, and whether a
    // purge may have emptied the ring.
    std::vector<std::vector<uint8_t>> reads;  // one per reader
    std::vector<uint8_t> given;               // every byte handed to a write
    std::vector<uint8_t> reportedSent;        // the bytes the writes reported taken
    bool purged = false;                      // the receive ring may have been emptied
    // A client's request to clear RTS has returned and no request to set it
    // has begun since: the module must be held off all that time.
    bool rtsHeldByClient = false;
    bool sendPurged = false;  // the send ring may have been emptied

    uint32_t Next(uint32_t bound);  // 0 .. bound-1, from the scenario's stream
};

// The clients of one scenario: started after the device is up, joined
// before it goes. Each is a task at the normal priority.
struct Scenario {
    const char* name;
    uint32_t moduleChunks;    // receive buffers the module sends
    uint32_t outOfTurnEvery;  // every so many buffers one comes out of turn (0: never)
    std::vector<std::function<void(World&)>> clients;
    uint64_t pctSteps = 20000;  // about the length of one run, for PCT's change points
};

// Runs `scenario` under one seed (even seeds the random strategy, odd ones
// PCT); a run that breaks an invariant stops the program. Returns the
// scheduler's hash of the run.
uint64_t RunSeed(const Scenario& scenario, uint64_t seed, bool recordSteps = false);

// Runs the seeds the environment asks for: BTCARD_EXPLORE_SEED=N replays one;
// BTCARD_EXPLORE_SECONDS=S runs seeds for S seconds; otherwise seeds 1 to
// `budget`. Returns the number of seeds run.
uint64_t Explore(const Scenario& scenario, uint64_t budget);

// Client steps the scenarios share.
void ReadUntilModuleDone(World& world);
// Reads of 1 to `largest` bytes that return at once (it sets the port's read
// time-outs so), one after another.
void ReadPiecesUntilModuleDone(World& world, uint32_t largest);
void WriteChunks(World& world, uint32_t writes);
void Purge(World& world, uint32_t flags);
void SetRts(World& world, bool on);
void WaitOnMaskUntilDone(World& world);
// An application's thread above the reader that, told of received bytes by
// a wait on the mask, now and then computes for a long while without a
// pause (longer than a card reset), until the module is done: a reader it
// preempts stays where it was, a card reset by the service and the bytes
// after it may come meanwhile.
struct EagerThread {
    int priority;
    uint32_t oneWakeIn;  // it computes after one wake in so many
    uint32_t shortestMs, longestMs;
};
void ComputeOnReceiveUntilDone(World& world, const EagerThread& thread);
// A thread of the application's that computes without a pause until the
// module is done: the reader shares the processor with it quantum by quantum.
void KeepBusyUntilDone(World& world);

}  // namespace explore
