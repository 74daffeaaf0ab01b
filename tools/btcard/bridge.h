// The H4 bridge of `btcard run`: the open device's byte stream on one side,
// one client's byte stream (a socket or the pseudo-terminal) on the other.
//
// Two threads move the bytes. The device's PortReader hands what the
// driver received to the client as soon as the comm events tell of it; the
// client thread hands what the client sent to the driver's write. Neither
// adds a delay of its own. The traffic log, when there is one, records both
// directions as they cross the bridge: exactly the bytes the client sent
// and the bytes it received.
//
// Clients are kept apart. The bridge follows the H4 framing of both
// streams. Toward the device it forwards whole packets only: a client that
// leaves inside a packet leaves nothing of it behind, and bytes that begin
// no packet are dropped, so the module's parser never loses step. Toward
// a client it hands over whole packets that began after the client was
// taken. When a client that sent anything has left, the bridge sends an
// HCI_Reset of its own and drops everything the device sends until that
// reset's Command Complete (which comes after the answers to every
// command before it): the next client finds the controller as after
// power-on, the stream between packets, nothing of the last session on
// its way. Only when that answer does not come in time is the card reset.
// After a card reset, and before the next client after bytes were lost, the
// device's stream may begin anywhere: nothing of it is framed or handed on
// until that reset's answer is found in it byte by byte.
//
// Locks, in order: prepareMutex_ (one preparation for a client at a time),
// then deviceMutex_ (which port the bridge uses; held by the
// client thread around each write and by whoever reopens the device), then
// clientMutex_ (the client's descriptor and the device side's framing;
// held by the device side around each write to the client). The traffic
// log has its own locks, innermost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/h4_framer.h"
#include "tools/btcard/modelled_device.h"
#include "tools/btcard/port_reader.h"
#include "tools/btcard/traffic_log.h"

namespace btcard {

struct BridgeCounters {
    uint64_t toDevice = 0;              // client bytes the driver took
    uint64_t fromDevice = 0;            // driver bytes handed to a client
    uint64_t droppedToDevice = 0;       // client bytes dropped (card absent, write refused)
    uint64_t droppedFromDevice = 0;     // driver bytes no client was there to take
    uint64_t clients = 0;               // clients served so far
    uint64_t resetsBetweenClients = 0;  // cards reset because the controller's reset went unanswered
    uint64_t controllerResets = 0;      // the bridge's own HCI_Resets between clients
};

class Bridge {
public:
    Bridge(ModelledDevice& device, TrafficLog* log);
    ~Bridge();  // detaches the client and stops the device side

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Opens the device, sets the line rate and starts the device side.
    bool StartDevice(uint32_t rate, std::string* error);
    // Stops the device side and closes the device (the card stays in).
    void StopDevice();
    // Closes and opens the device again (after the card came back).
    bool ReopenDevice(uint32_t rate, std::string* error);
    bool DeviceOpen() const;

    // IOCTL_OSKRA_RESET, then the line back at rate and the card's settle
    // time waited out. False with what went wrong in *error.
    bool ResetCard(uint32_t rate, std::string* error);

    // Makes the device ready for a new client when the last one sent it
    // anything: the bridge's own HCI_Reset, everything up to its answer
    // dropped; a card reset when the answer does not come in time. Console
    // thread (or the client thread of a lasting stream).
    void PrepareForClient(uint32_t rate);

    // The card lost bytes from the module (a counted overrun): the device's
    // stream may be out of step, and is taken in step again, before the
    // next client, from the answer to the bridge's own HCI_Reset.
    void DeviceLostBytes();

    // A stream that lasts while its users come and go (the pseudo-terminal):
    // leaveFd polls readable when a user may have closed it, takeLeaves
    // says whether one did, flush drops what the stream still holds for the
    // one who left.
    struct LastingStream {
        int leaveFd = -1;
        std::function<bool()> takeLeaves;
        std::function<void()> flush;
    };

    // Serves a client: its descriptor is the bridge's until Detach. A
    // client that lasts (the pseudo-terminal, which nobody may have open)
    // loses the device's bytes when it takes none for a while, and each of
    // its users finds the device as a new client does; a socket client
    // holds the device side back instead. rate is the line rate a card
    // reset between users restores.
    void Attach(int clientFd, const LastingStream* lasting = nullptr, uint32_t rate = 0);
    // Ends the client's thread and closes its descriptor.
    void Detach();
    bool ClientAttached() const;
    // Readable once the client's stream has ended (the client left).
    int ClientGoneDescriptor() const { return goneEvent_; }
    // Clears the descriptor's readable state.
    void AcknowledgeClientGone();

    // The card was pulled (by the console, or as the driver reported):
    // while it is out, bytes from the client are dropped, since the driver
    // has no card to send them to. Said once per removal.
    void CardGone();
    bool CardAbsent() const { return cardAbsent_.load(); }

    // Waits out the card's settle time after a reset with a write of no
    // bytes, in turn with the client's writes.
    void WaitForSettledCard();

    // The open device, for console requests (IOControl only); null when the
    // device is closed. Valid until the next StopDevice or ReopenDevice,
    // which run on the same thread as the console.
    SerialPort* Port();

    // A note for the traffic log.
    void Note(const std::string& text);
    // An event: a line on standard error and a note in the traffic log.
    void Say(const std::string& text);
    // A trouble of the bridge's own: a line on standard error only.
    static void Warn(const std::string& text);

    BridgeCounters Counters() const;

private:
    using Clock = std::chrono::steady_clock;

    // Where the client's stream stands (client thread).
    struct ClientStream {
        sim::H4Framer framing;
        std::vector<uint8_t> partial;  // the packet under way, not forwarded yet
        Clock::time_point partialSince{};
        uint64_t garbage = 0;  // bytes that began no packet, dropped
        bool told = false;     // the client's garbage was reported
    };

    void ClientLoop(int fd, LastingStream lasting, uint32_t rate);
    // Hands the client's whole packets to the driver; what begins no packet
    // is dropped. False when the stream was out of step.
    bool FromClient(const uint8_t* data, size_t length, ClientStream& stream);
    // The lasting stream lost step (garbage, a packet left unfinished):
    // said on standard error, the device made ready as for a new user.
    void LastingStreamOutOfStep(ClientStream& stream, const std::string& why, uint32_t rate);
    // The bridge's own HCI_Reset; true once its Command Complete came.
    bool ResetController();
    // The device's stream is out of step (a card reset, bytes lost): from
    // now on nothing is framed or handed on until the answer to the
    // bridge's own HCI_Reset is found in it byte by byte.
    void DeviceOutOfStep();
    // Holds the client's bytes while the device's stream is out of step.
    void WaitForDeviceInStep();
    // Looks for the reset's answer in a stream out of step (clientMutex_
    // held); how many of the bytes it took.
    size_t SeekResetAnswer(const uint8_t* data, size_t length);
    // A user of the lasting stream closed it (client thread).
    void LastingUserLeft(const LastingStream& lasting, uint32_t rate);
    // After the client's end of input: its answers until the device has
    // been quiet a while, or until it is gone for good.
    void DrainAfterEndOfInput(int fd);
    void FromDevice(const uint8_t* data, size_t length);
    bool WriteToDevice(const uint8_t* data, size_t length);
    // A device packet ended (clientMutex_ held): counts the answers, tells
    // of the bridge's own reset answered.
    void PacketFromDeviceEnded();
    bool WriteToClient(int fd, const uint8_t* data, size_t length);
    // The client receives the device's bytes from the next packet that
    // begins (clientMutex_ held).
    void TakeDeviceBytes();
    void SignalClientGone();

    ModelledDevice& device_;
    TrafficLog* const log_;
    std::unique_ptr<PortReader> reader_;  // the device side; console thread's

    mutable std::mutex deviceMutex_;
    SerialPort* port_ = nullptr;  // null while the device is closed

    mutable std::mutex clientMutex_;
    int clientFd_ = -1;
    bool dropWhenStalled_ = false;
    bool clientTakesBytes_ = false;  // the client receives device bytes from the next packet on
    bool deliveringPacket_ = false;  // the packet under way goes to the client
    sim::H4Framer deviceFraming_;    // what the driver hands over
    Clock::time_point lastDeviceBytes_ = Clock::now();
    std::atomic<bool> clientWriteFailed_{false};

    std::atomic<bool> clientStopping_{false};
    std::thread clientThread_;  // console thread's
    // Commands sent to the device that no Command Complete or Command
    // Status has answered yet (the bridge's own reset included).
    std::atomic<int64_t> commandsUnanswered_{0};
    uint8_t deviceHeader_[6] = {};  // clientMutex_: the device packet under way, its first bytes
    size_t deviceHeaderSeen_ = 0;
    // clientMutex_: the bridge's own HCI_Reset is on its way, and whether
    // its Command Complete came (told through ownResetChanged_).
    bool awaitingOwnReset_ = false;
    bool ownResetAnswered_ = false;
    bool resetAnswerSeen_ = false;       // a Command Complete for HCI_Reset came meanwhile
    Clock::time_point resetAnswerAt_{};  // with the device bytes of this moment
    std::condition_variable ownResetChanged_;
    // clientMutex_: the device's stream is framed (false from a card reset
    // or lost bytes until the reset's answer came, told through
    // ownResetChanged_), and how much of that answer the last bytes match.
    bool deviceInStep_ = true;
    size_t resetAnswerMatched_ = 0;
    // Bytes were lost from the module: the next preparation starts out of step.
    std::atomic<bool> deviceLostBytes_{false};
    // One preparation at a time (the console thread, a lasting stream's
    // client thread); taken before deviceMutex_ and clientMutex_.
    std::mutex prepareMutex_;
    // A client has sent the device something since it was last made ready.
    std::atomic<bool> deviceUsed_{false};
    int wakeEvent_ = -1;  // eventfd: ends the client thread's poll
    int goneEvent_ = -1;  // eventfd: the client left

    std::atomic<bool> cardAbsent_{false};
    std::atomic<bool> deviceStopping_{false};
    std::atomic<uint64_t> toDevice_{0};
    std::atomic<uint64_t> fromDevice_{0};
    std::atomic<uint64_t> droppedToDevice_{0};
    std::atomic<uint64_t> droppedFromDevice_{0};
    std::atomic<uint64_t> clients_{0};
    std::atomic<uint64_t> resets_{0};
    std::atomic<uint64_t> controllerResets_{0};
};

}  // namespace btcard
