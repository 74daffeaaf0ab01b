// One device under the storm: its card in a socket of the shared world, the
// driver's device on it, the traffic in both directions and the threads
// that disturb it, and the accounting at the end.
//
// Threads, each making its calls through the device's entry points:
//   reader   KVZ_Read, checks every packet from the module
//   writer   KVZ_Write of storm packets toward the module
//   waiter   IOCTL_SERIAL_WAIT_ON_MASK for ever
//   poller   status, modem status, statistics, DCB and time-outs
//   purger   a purge of one kind or another now and then
//   rater    switches the line rate away from the top and back
//   carder   pulls the card, puts it back, closes and opens the device
// and the card's link thread, which hands the storm (the link tap) what the
// module receives. The calls of the first six go through a session gate
// that the carder closes while it reopens the device; the waiter may still be
// inside then (the close releases it). The three disturbers take turns
// (disturbLock_), so that every cut can be worked out from where the traffic
// stood when it struck.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/device_manager.h"
#include "sim/h4.h"
#include "sim/world.h"
#include "tests/storm/storm_traffic.h"
#include "tests/storm/storm_watchdog.h"

struct DeviceContext;

namespace storm {

struct LaneSettings {
    uint8_t cardType = sim::kEricssonCardType;
    uint8_t socket = 0;
    uint32_t seed = 1;
    double removalPeriod = 2.0;  // seconds between pulls; 0: never
    double purgePeriod = 1.5;    // mean seconds between purges; 0: never
    double ratePeriod = 3.0;     // mean seconds between line-rate switches; 0: never
    // Keep the 1.5 s the driver waits after a card reset before the first
    // write; off, the storm marks the device settled after each open so that
    // traffic flows between pulls 2 s apart.
    bool keepSettle = false;
    // A full card holds its module off instead of losing bytes (the card's
    // stop level); false: the module ignores RTS (see Start).
    bool holdModuleWhenFull = true;
    // The share of the line's byte rate each direction must carry while no
    // disturbance is under way.
    double floor = 0.25;
    // A test of the storm itself: every Nth intact packet (either direction)
    // is treated as lost, as a driver that lost it would leave it. 0: none.
    uint32_t injectDropEvery = 0;
};

class Lane {
public:
    Lane(sim::World& world, Watchdog& watchdog, const LaneSettings& settings);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    bool Start(std::string* error);
    void Stop();
    // Prints the figures; true when every byte is accounted for and nothing
    // broke a rule.
    bool Report(std::ostream& out);

    std::string Name() const;

private:
    class Gate {
    public:
        // False once the storm stops. *generation: the session's number.
        bool Enter(bool waiter, uint64_t* generation);
        void Leave(bool waiter);
        void Close();
        void WaitForCallers(bool waiters);
        void Reopen();
        void StopAll();

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool closed_ = false;
        bool stopping_ = false;
        int inside_ = 0;
        int waitersInside_ = 0;
        uint64_t generation_ = 0;
    };

    // A disturbance under way: holds disturbLock_, and the floors do not
    // count the time.
    class Disturbance {
    public:
        explicit Disturbance(Lane* lane);
        ~Disturbance();

    private:
        Lane* lane_;
        std::lock_guard<std::mutex> lock_;
    };

    uint32_t TopRate() const;
    std::vector<uint32_t> Rates() const;
    DeviceContext* Ctx() const;
    plat::BOOL Control(Watchdog::Slot* slot, const char* name, double budget, uint32_t code, const void* in,
                       uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned = nullptr);
    bool OpenSession(Watchdog::Slot* slot);
    // True when the request succeeded and the card and its module both run
    // at `rate` afterwards.
    bool SwitchRate(Watchdog::Slot* slot, uint32_t rate, bool byDcb);
    bool CardAndModuleApart() const;
    // The tick of the driver's last card reset.
    uint32_t ResetTick() const;
    // Adds the card's lost bytes since the last sample; true when some were.
    bool SampleCardCounters();
    // Notes whether a ring is bigger than it was made (carder, and at the end).
    void CheckRings();
    // Holds the writer and the module's sending until the line is quiet;
    // false when it did not get quiet.
    bool QuietLine(Watchdog::Slot* slot);
    void EndQuiet();
    // Keeps a line of what a failure looked like (the first few).
    void Note(const std::string& note);
    // The line's state, for a note.
    std::string LineState();
    // What the module receives, from the card's link thread.
    void OnLinkBytes(const uint8_t* bytes, size_t n);
    // One direction's figures as its packets arrive.
    struct Flow {
        std::atomic<uint64_t> arrivedBytes{0};
        std::atomic<uint64_t> calmBytes{0};  // arrived while no disturbance was under way
        std::atomic<uint64_t> misordered{0};
        // The injected drops, owned by the one thread that counts this
        // flow's arrivals (and by Stop once it has gone): drops due, and
        // the packet held back as dropped until a later one confirms it.
        uint64_t dropsOwed = 0;
        uint32_t heldDrop = kNoPacket;
        size_t heldLength = 0;
        size_t cutsAtDrop = 0;
    };
    void CountArrivals(PacketAccount& account, const std::vector<StreamScanner::Found>& found, Flow& flow);
    // A drop held back that no later packet confirmed: it arrived after all.
    void ReleaseHeldDrop(PacketAccount& account, Flow& flow);
    void SampleFloors(uint64_t* lastDisturbances, double* last);

    void Reader();
    void Writer();
    void Waiter();
    void Poller();
    void Purger();
    void Rater();
    void Carder();
    void SleepFor(double seconds);
    double Uniform(double low, double high);

    sim::World& world_;
    Watchdog& watchdog_;
    const LaneSettings settings_;
    std::mt19937 random_;
    std::mutex randomLock_;

    PacketAccount toHost_;                   // module to host
    PacketAccount fromHost_;                 // host to module
    StormController* controller_ = nullptr;  // owned by the module
    sim::BluetoothModule* module_ = nullptr;
    sim::Card* card_ = nullptr;
    sim::Device* device_ = nullptr;
    std::atomic<uintptr_t> open_{0};
    Gate gate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> quiet_{false};       // the writer pauses (rater)
    std::atomic<bool> writerBusy_{false};  // the writer is in a write, or about to be
    std::vector<std::thread> threads_;
    std::mutex sleepLock_;
    std::condition_variable sleepWake_;

    // The disturbers take turns: lock order disturbLock_, then readerLock_,
    // then linkLock_ (the reader and the link thread take theirs alone).
    std::mutex disturbLock_;
    std::atomic<int> disturbing_{0};
    std::atomic<uint64_t> disturbances_{0};  // begun or ended, for the poller
    // The reader holds it over a read and the scan of its bytes: a receive
    // purge takes it to know exactly where the reader stands.
    std::mutex readerLock_;
    StreamScanner rxScanner_{kModuleToHostHandle};  // readerLock_
    // The card's link thread delivers what the module receives under it.
    std::mutex linkLock_;
    StreamScanner txScanner_{kHostToModuleHandle};  // linkLock_
    sim::H4Reassembler moduleParser_;               // linkLock_: the module's own view
    // The writer: the packet whose write is under way or was the last one.
    std::atomic<uint32_t> writing_{kNoPacket};
    // Removal notices: the reader counts them, the carder waits for each.
    std::mutex noticeLock_;
    std::condition_variable noticeSeen_;
    uint64_t notices_ = 0;                    // noticeLock_
    uint32_t rxNextAtNotice_ = kNoPacket;     // noticeLock_
    std::atomic<uint64_t> intactPackets_{0};  // for the injected drops

    // Figures.
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> bytesWritten_{0};
    Flow rx_, tx_;
    std::atomic<uint64_t> injectedDrops_{0};
    std::atomic<uint64_t> removals_{0};
    std::atomic<uint64_t> missingNotices_{0};
    std::atomic<uint64_t> reopenFailures_{0};
    std::atomic<uint64_t> reopenRetries_{0};
    std::atomic<uint64_t> purges_{0};
    std::atomic<uint64_t> purgedBytes_{0};  // receive ring bytes the driver reported before a purge
    std::atomic<uint64_t> switchesAsked_{0};
    std::atomic<uint64_t> switchesTaken_{0};
    std::atomic<uint64_t> switchesChanged_{0};   // taken and changed the rate
    std::atomic<uint64_t> switchesFailed_{0};    // should have succeeded and did not
    std::atomic<uint64_t> switchesAfterCut_{0};  // sent inside a cut packet (Ericsson), ended by a reset
    std::atomic<uint64_t> switchesLeftApart_{0};
    std::atomic<uint64_t> driverResets_{0};            // card resets the storm did not make
    std::atomic<uint32_t> knownResetTick_{0};          // of the last reset the storm knows of
    std::atomic<uint32_t> rxSessionFirst_{kNoPacket};  // the first packet the module sends after a reopen  // card and
                                                       // module at different rates afterwards
    std::atomic<uint64_t> quietTimeouts_{0};
    std::atomic<uint64_t> writesFailed_{0};
    std::atomic<uint64_t> commEvents_{0};
    std::atomic<uint64_t> waitsFailed_{0};
    std::atomic<uint64_t> polls_{0};
    std::atomic<uint64_t> controlFailures_{0};
    std::atomic<uint64_t> driverDrops_{0};  // ringOverflowCount increments seen
    std::atomic<uint64_t> dropsOutsideDisturbances_{0};
    std::atomic<uint64_t> driverOverruns_{0};  // hwOverruns increments seen in the statistics
    std::mutex cardCountersLock_;
    uint64_t cardBytesLost_ = 0;
    uint64_t lastCardBytesLost_ = 0;
    uint64_t overrunSession_ = 0;  // poller: the session its last statistics came from
    uint32_t lastHwOverruns_ = 0;  // poller
    // Floors (poller): seconds and line capacity (bytes) with no disturbance
    // under way, and what arrived intact meanwhile.
    double calmSeconds_ = 0;
    double calmCapacity_ = 0;
    std::atomic<bool> ringsGrew_{false};
    std::mutex noteLock_;
    std::vector<std::string> notes_;  // noteLock_: what the first failures looked like
};

}  // namespace storm
