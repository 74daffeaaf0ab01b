#include "tools/btcard/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/constants.h"
#include "sim/hci.h"
#include "tools/btcard/port_requests.h"
#include "tools/btcard/stack_priority.h"

namespace btcard {

namespace {

constexpr size_t kChunk = 4096;  // the most the driver takes in one write
constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;
// A write the driver refuses while it switches the line rate is tried again
// for this long before its bytes are given up.
constexpr auto kRefusedWriteRetry = std::chrono::seconds(3);
// A client that takes nothing for this long while the device has bytes for
// it loses them (a pseudo-terminal nobody has open).
constexpr int kClientStallMs = 1000;
// A client that ended its input still gets its answers until the device
// has been quiet this long (or the short quiet below, once every command it
// sent is answered).
constexpr auto kQuietAfterEndOfInput = std::chrono::milliseconds(300);
// Once every command it sent is answered, a client that ended its input
// is done after this much quiet.
constexpr auto kQuietWhenAnswered = std::chrono::milliseconds(20);
// The bridge's own HCI_Reset between clients must be answered within this
// (the answers to what the last client left in the driver's queue and the
// module's buffer come first: about 1.5 s at 115200 bit/s for a queue of
// short commands); else the card is reset.
constexpr auto kOwnResetAnswerWithin = std::chrono::milliseconds(3000);
// Answers lost on the way (an overrun) leave the count of commands
// unanswered high: a Command Complete for HCI_Reset after which the device
// stays quiet this long is the bridge's own all the same.
constexpr auto kQuietAfterResetAnswer = std::chrono::milliseconds(250);
// On a lasting stream a packet begun and not finished for this long means
// the stream lost step (a stack writes a packet at once).
constexpr auto kUnfinishedPacketOutOfStep = std::chrono::milliseconds(1000);
const uint8_t kOwnReset[] = {sim::hci::kCommandPacket, sim::hci::kReset & 0xFF, sim::hci::kReset >> 8, 0};
// Its answer, Command Complete with status 0x00, as the device sends it: a
// stream out of step is taken in step again right after these bytes.
const uint8_t kOwnResetAnswer[] = {sim::hci::kEventPacket,  sim::hci::kCommandCompleteEvent, 4, 1,
                                   sim::hci::kReset & 0xFF, sim::hci::kReset >> 8,           0};

// How many of the bytes reach through the first run that begins no packet
// (all of them when there is none), the stream standing where framing is.
size_t ThroughFirstGarbage(sim::H4Framer framing, const uint8_t* data, size_t length) {
    size_t through = length;
    bool found = false;
    framing.Feed(data, length, [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool) {
        if (found || piece != sim::H4Framer::Piece::Garbage) return;
        found = true;
        through = static_cast<size_t>(bytes - data) + n;
    });
    return through;
}

void DrainEvent(int fd) {
    uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

void RaiseEvent(int fd) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}

}  // namespace

Bridge::Bridge(ModelledDevice& device, TrafficLog* log) : device_(device), log_(log) {
    wakeEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    goneEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Bridge::~Bridge() {
    Detach();
    StopDevice();
    ::close(wakeEvent_);
    ::close(goneEvent_);
}

bool Bridge::StartDevice(uint32_t rate, std::string* error) {
    // A switch whose answer came too late (a busy host can keep the module's
    // answer past the driver's wait) is tried once more from a fresh open:
    // the open's reset puts the module back at its start-up rate, whatever
    // it did with the first request.
    bool switched = false;
    for (int attempt = 0; attempt < 2 && !switched; ++attempt) {
        if (!device_.Open()) {
            *error = "the driver refused to open the device";
            return false;
        }
        switched = SetLineRateByDcb(device_.Port(), rate);
        if (!switched) device_.Close();
    }
    if (!switched) {
        *error = "the driver could not switch the line to " + std::to_string(rate) + " bit/s";
        return false;
    }
    SerialPort& port = device_.Port();
    // A write of no bytes waits out the card's settle time after the reset
    // of the open, so that the client's first command does not.
    port.Write(nullptr, 0);
    deviceStopping_ = false;
    {
        // The stream starts afresh with the open's reset.
        std::lock_guard<std::mutex> lock(clientMutex_);
        deviceFraming_.Reset();
        deliveringPacket_ = false;
        deviceHeaderSeen_ = 0;
    }
    commandsUnanswered_ = 0;
    deviceUsed_ = false;
    reader_ = std::make_unique<PortReader>(
        port, [this](const uint8_t* data, size_t length) { FromDevice(data, length); },
        [this](uint32_t events) {
            if ((events & plat::EV_DSR) != 0) CardGone();
        });
    if (!reader_->Start()) {
        *error = "the driver refused the reader's time-outs or wait mask";
        reader_.reset();
        device_.Close();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        port_ = &port;
    }
    cardAbsent_ = false;
    Note("device open, line rate " + std::to_string(rate) + " bit/s");
    return true;
}

void Bridge::StopDevice() {
    deviceStopping_ = true;
    if (reader_) {
        reader_->Stop();
        reader_.reset();
    }
    SerialPort* port = nullptr;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        port = port_;
    }
    if (port == nullptr) return;
    // A write waiting for the card (one that has gone, say) holds
    // deviceMutex_; a transmit abort sends it home.
    std::unique_lock<std::mutex> lock(deviceMutex_, std::defer_lock);
    while (!lock.try_lock()) {
        Purge(*port, plat::PURGE_TXABORT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Purge(*port, plat::PURGE_TXABORT | plat::PURGE_RXABORT);
    port_ = nullptr;
    lock.unlock();
    device_.Close();
}

bool Bridge::ReopenDevice(uint32_t rate, std::string* error) {
    StopDevice();
    if (!StartDevice(rate, error)) return false;
    // The device came back under a client that may have left a packet cut
    // short: its stream is taken in step from the bridge's own reset.
    DeviceOutOfStep();
    return true;
}

void Bridge::DeviceOutOfStep() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    deviceInStep_ = false;
    resetAnswerMatched_ = 0;
    deliveringPacket_ = false;
    deviceUsed_ = true;  // made ready before anyone gets its bytes
}

void Bridge::DeviceLostBytes() {
    deviceLostBytes_ = true;
    deviceUsed_ = true;
}

void Bridge::WaitForDeviceInStep() {
    std::unique_lock<std::mutex> lock(clientMutex_);
    while (!deviceInStep_ && !clientStopping_ && !cardAbsent_ && !deviceStopping_) {
        ownResetChanged_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

size_t Bridge::SeekResetAnswer(const uint8_t* data, size_t length) {
    size_t at = 0;
    while (at < length && !deviceInStep_) {
        uint8_t byte = data[at++];
        // The longest start of the answer that the bytes so far end with.
        size_t matched = resetAnswerMatched_ + 1;
        for (; matched > 0; --matched) {
            if (kOwnResetAnswer[matched - 1] != byte) continue;
            size_t from = resetAnswerMatched_ + 1 - matched;
            if (from == 0 || std::equal(kOwnResetAnswer, kOwnResetAnswer + matched - 1, kOwnResetAnswer + from)) {
                break;
            }
        }
        resetAnswerMatched_ = matched;
        if (resetAnswerMatched_ < sizeof kOwnResetAnswer) continue;
        // In step again: the framing starts right after the answer, which
        // counts as a packet that ended.
        deviceInStep_ = true;
        resetAnswerMatched_ = 0;
        deviceFraming_.Reset();
        deliveringPacket_ = false;
        std::copy(kOwnResetAnswer, kOwnResetAnswer + sizeof deviceHeader_, deviceHeader_);
        deviceHeaderSeen_ = sizeof deviceHeader_;
        PacketFromDeviceEnded();
        ownResetChanged_.notify_all();
    }
    return at;
}

bool Bridge::DeviceOpen() const {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return port_ != nullptr;
}

SerialPort* Bridge::Port() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return port_;
}

void Bridge::Note(const std::string& text) {
    if (log_ != nullptr) log_->AddNote(text);
}

void Bridge::Say(const std::string& text) {
    if (log_ != nullptr) {
        log_->Say(text);
    } else {
        Warn(text);
    }
}

void Bridge::Warn(const std::string& text) { std::fprintf(stderr, "btcard: %s\n", text.c_str()); }

bool Bridge::ResetCard(uint32_t rate, std::string* error) {
    SerialPort* port = Port();
    if (port == nullptr) {
        *error = "the device is not open";
        return false;
    }
    // Whatever comes from here on (the tail of what the module was sending,
    // bytes read around the reset) may begin anywhere.
    DeviceOutOfStep();
    if (!::btcard::ResetCard(*port)) {
        *error = "the driver refused the request";
        return false;
    }
    // The reset put the line back at the card's default rate, but the
    // port's DCB still holds the old one, and a DCB with an unchanged rate
    // changes nothing. Storing the default first makes the next one real.
    uint32_t low = DefaultRate(device_.Options().card);
    bool ok = SetLineRateByDcb(*port, low) && (rate == low || SetLineRateByDcb(*port, rate));
    {
        // What came before the reset is gone; the module starts afresh.
        std::lock_guard<std::mutex> lock(clientMutex_);
        awaitingOwnReset_ = false;
    }
    commandsUnanswered_ = 0;
    if (!ok) {
        *error = "card reset; the line stays at " + std::to_string(device_.CardState().cardRate);
        Note("card reset, line at " + std::to_string(device_.CardState().cardRate) + " bit/s");
        return false;
    }
    // The card settles before it takes a write; wait that out here rather
    // than in the client's next command. It goes through the bridge, which
    // keeps the writer's order.
    WaitForSettledCard();
    Note("card reset, line at " + std::to_string(rate) + " bit/s");
    return true;
}

void Bridge::WaitForSettledCard() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (port_ != nullptr) port_->Write(nullptr, 0);
}

void Bridge::CardGone() {
    if (cardAbsent_.exchange(true)) return;
    Say("card removed");
}

bool Bridge::ResetController() {
    auto giveUp = Clock::now() + kOwnResetAnswerWithin;
    // The reset goes once the driver's queue is empty, so that its write
    // waits for nobody (a module that takes nothing would hold it).
    for (;;) {
        SerialPort* port = Port();
        CommStatus status;
        if (port == nullptr) return false;
        if (GetCommStatus(*port, &status) && status.outQueue == 0) break;
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        awaitingOwnReset_ = true;
        ownResetAnswered_ = false;
        resetAnswerSeen_ = false;
    }
    ++commandsUnanswered_;
    ++controllerResets_;
    // Not the client's traffic: a note in the capture, not a packet.
    Note("the controller reset by the bridge (HCI_Reset) for the next client");
    bool sent = WriteToDevice(kOwnReset, sizeof kOwnReset);
    std::unique_lock<std::mutex> lock(clientMutex_);
    bool answered = false;
    while (sent && !answered && Clock::now() < giveUp) {
        ownResetChanged_.wait_for(lock, std::chrono::milliseconds(20));
        answered = ownResetAnswered_ || (resetAnswerSeen_ && lastDeviceBytes_ == resetAnswerAt_ &&
                                         Clock::now() - resetAnswerAt_ >= kQuietAfterResetAnswer);
    }
    awaitingOwnReset_ = false;
    return answered;
}

void Bridge::PrepareForClient(uint32_t rate) {
    std::lock_guard<std::mutex> prepare(prepareMutex_);
    if (!DeviceOpen() || cardAbsent_) return;
    if (!deviceUsed_.exchange(false)) return;  // as the last one found it
    // Bytes lost on the way leave the framing anywhere: the reset's answer
    // is looked for byte by byte.
    if (deviceLostBytes_.exchange(false)) DeviceOutOfStep();
    deviceUsed_ = false;
    if (ResetController()) return;
    if (cardAbsent_) return;
    std::string error;
    if (ResetCard(rate, &error)) {
        ++resets_;
        Warn("the controller did not answer the bridge's HCI_Reset: card reset");
    } else {
        Warn("the controller did not answer the bridge's HCI_Reset; the card reset failed: " + error);
    }
    // The card's reset left the stream out of step: the fresh controller's
    // answer to another reset puts it in step. One that does not answer
    // even then has its stream framed from here on as it comes.
    deviceUsed_ = false;
    if (cardAbsent_ || ResetController()) return;
    Warn("the controller did not answer the bridge's HCI_Reset after the card reset either");
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (deviceInStep_) return;
    deviceInStep_ = true;
    deviceFraming_.Reset();
    deliveringPacket_ = false;
    ownResetChanged_.notify_all();
}

void Bridge::LastingUserLeft(const LastingStream& lasting, uint32_t rate) {
    // Called before the stream's next bytes are read: they are the next
    // user's, and wait until the device is ready for them.
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientTakesBytes_ = false;
    }
    lasting.flush();
    PrepareForClient(rate);
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        TakeDeviceBytes();
    }
    if (log_ != nullptr) log_->RestartStream(true);
    Say("the terminal was closed");
}

void Bridge::LastingStreamOutOfStep(ClientStream& stream, const std::string& why, uint32_t rate) {
    Warn("the terminal's stream is out of step (" + why + "): the device is made ready as for a new user");
    Note("the terminal's stream is out of step: " + why);
    stream.framing.Reset();
    stream.partial.clear();
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientTakesBytes_ = false;
    }
    deviceUsed_ = true;  // whatever it did before, the controller starts afresh
    PrepareForClient(rate);
    std::lock_guard<std::mutex> lock(clientMutex_);
    TakeDeviceBytes();
}

void Bridge::TakeDeviceBytes() {
    // A packet under way began before: it is nobody's, and neither is it
    // in the capture of what the client receives, which starts afresh.
    clientTakesBytes_ = true;
    deliveringPacket_ = false;
    if (log_ != nullptr) log_->RestartStream(false);
}

void Bridge::Attach(int clientFd, const LastingStream* lasting, uint32_t rate) {
    Detach();
    // The device side must never block on a client: it waits for room
    // with poll and looks at the stop flags in between.
    ::fcntl(clientFd, F_SETFL, ::fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    DrainEvent(wakeEvent_);
    AcknowledgeClientGone();
    clientStopping_ = false;
    clientWriteFailed_ = false;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientFd_ = clientFd;
        dropWhenStalled_ = lasting != nullptr;
        TakeDeviceBytes();
    }
    ++clients_;
    if (log_ != nullptr) log_->RestartStream(true);
    // The lasting stream is there from the start: no event of its own.
    std::string connected = "client " + std::to_string(clients_.load()) + " connected";
    if (lasting != nullptr) {
        Note(connected);
    } else {
        Say(connected);
    }
    LastingStream stream = lasting != nullptr ? *lasting : LastingStream{};
    clientThread_ = std::thread([this, clientFd, stream, rate] { ClientLoop(clientFd, stream, rate); });
}

void Bridge::Detach() {
    if (!clientThread_.joinable()) return;
    clientStopping_ = true;
    RaiseEvent(wakeEvent_);
    clientThread_.join();
    std::lock_guard<std::mutex> lock(clientMutex_);
    ::close(clientFd_);
    clientFd_ = -1;
    clientTakesBytes_ = false;
}

bool Bridge::ClientAttached() const { return clientThread_.joinable(); }

void Bridge::AcknowledgeClientGone() { DrainEvent(goneEvent_); }

void Bridge::SignalClientGone() { RaiseEvent(goneEvent_); }

BridgeCounters Bridge::Counters() const {
    BridgeCounters counters;
    counters.toDevice = toDevice_;
    counters.fromDevice = fromDevice_;
    counters.droppedToDevice = droppedToDevice_;
    counters.droppedFromDevice = droppedFromDevice_;
    counters.clients = clients_;
    counters.resetsBetweenClients = resets_;
    counters.controllerResets = controllerResets_;
    return counters;
}

void Bridge::ClientLoop(int fd, LastingStream lasting, uint32_t rate) {
    RunAsStackThread();
    const bool lastingStream = static_cast<bool>(lasting.takeLeaves);
    std::vector<uint8_t> buffer(kChunk);
    ClientStream stream;
    while (!clientStopping_) {
        // On a lasting stream a packet left unfinished is looked at again
        // after a while.
        int timeoutMs = -1;
        if (lastingStream && !stream.partial.empty()) {
            auto left = kUnfinishedPacketOutOfStep - (Clock::now() - stream.partialSince);
            timeoutMs = static_cast<int>(
                std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        }
        pollfd fds[3] = {{fd, POLLIN, 0}, {wakeEvent_, POLLIN, 0}, {lasting.leaveFd, POLLIN, 0}};
        int ready = ::poll(fds, lasting.leaveFd >= 0 ? 3 : 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (clientStopping_) break;
        // A user's close is looked at before more bytes are read, so that
        // the next user's bytes go to a device ready for them. (Bytes the
        // last user wrote just before closing, not read yet, count as the
        // next user's.) The packet it left unfinished is dropped.
        if (lasting.leaveFd >= 0 && lasting.takeLeaves()) {
            stream.framing.Reset();
            stream.partial.clear();
            LastingUserLeft(lasting, rate);
            continue;
        }
        if (lastingStream && !stream.partial.empty() &&
            Clock::now() - stream.partialSince >= kUnfinishedPacketOutOfStep) {
            LastingStreamOutOfStep(stream,
                                   "a packet left unfinished for 1 s, its " + std::to_string(stream.partial.size()) +
                                       " byte(s) dropped",
                                   rate);
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // A socket client that closed altogether is gone: what it sent and
        // the bridge did not read yet is nobody's any more.
        if (!lastingStream && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            SignalClientGone();
            return;
        }
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // End of input is not the client leaving: one that only shut
            // down its sending side still gets its answers.
            bool hungUp = got < 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0;
            if (!hungUp) DrainAfterEndOfInput(fd);
            SignalClientGone();
            return;
        }
        // On a lasting stream what follows bytes that begin no packet is
        // taken as a new user's: handed on only once the device is ready.
        size_t at = 0;
        while (at < static_cast<size_t>(got)) {
            size_t take = static_cast<size_t>(got) - at;
            if (lastingStream) take = ThroughFirstGarbage(stream.framing, buffer.data() + at, take);
            uint64_t garbageBefore = stream.garbage;
            FromClient(buffer.data() + at, take, stream);
            at += take;
            if (stream.garbage == garbageBefore) continue;
            uint64_t dropped = stream.garbage - garbageBefore;
            if (lastingStream) {
                LastingStreamOutOfStep(stream, std::to_string(dropped) + " byte(s) that begin no H4 packet dropped",
                                       rate);
            } else if (!stream.told) {
                stream.told = true;
                Warn("the client sent bytes that begin no H4 packet: dropped (" + std::to_string(stream.garbage) +
                     " so far)");
            }
        }
    }
}

bool Bridge::FromClient(const uint8_t* data, size_t length, ClientStream& stream) {
    // Recorded as read, before any of it goes on, so that a command is
    // always in the capture ahead of its answer (and a packet cut short is
    // there as far as it got).
    if (log_ != nullptr) log_->AddBytes(true, data, length);
    std::vector<uint8_t> whole;
    size_t commands = 0;
    bool inStep = true;
    stream.framing.Feed(data, length, [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool ends) {
        if (piece == sim::H4Framer::Piece::Garbage) {
            stream.garbage += n;
            droppedToDevice_ += n;
            inStep = false;
            return;
        }
        if (stream.partial.empty()) stream.partialSince = Clock::now();
        stream.partial.insert(stream.partial.end(), bytes, bytes + n);
        if (!ends) return;
        if (stream.partial[0] == sim::hci::kCommandPacket) ++commands;
        whole.insert(whole.end(), stream.partial.begin(), stream.partial.end());
        stream.partial.clear();
    });
    if (whole.empty()) return inStep;
    if (cardAbsent_) {
        droppedToDevice_ += whole.size();
        Note("card out: " + std::to_string(whole.size()) + " byte(s) from the client dropped");
        return inStep;
    }
    // A device whose stream is out of step gets nothing until it is ready.
    WaitForDeviceInStep();
    deviceUsed_ = true;
    commandsUnanswered_ += static_cast<int64_t>(commands);
    if (WriteToDevice(whole.data(), whole.size())) {
        toDevice_ += whole.size();
    } else {
        droppedToDevice_ += whole.size();
        Note(std::to_string(whole.size()) + " byte(s) from the client dropped: the driver did not take them");
    }
    return inStep;
}

void Bridge::DrainAfterEndOfInput(int fd) {
    auto ended = Clock::now();
    while (!clientStopping_ && !clientWriteFailed_) {
        // A client gone for good shows as a hang-up.
        pollfd fds[2] = {{fd, 0, 0}, {wakeEvent_, POLLIN, 0}};
        ::poll(fds, 2, 20);
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            last = lastDeviceBytes_;
        }
        // Every command answered: a short quiet is enough; else (events
        // still to come, a controller that does not answer) a longer one.
        auto quietFor = Clock::now() - std::max(last, ended);
        if (quietFor >= kQuietAfterEndOfInput) return;
        if (commandsUnanswered_.load() <= 0 && quietFor >= kQuietWhenAnswered) return;
    }
}

bool Bridge::WriteToDevice(const uint8_t* data, size_t length) {
    auto giveUp = std::chrono::steady_clock::now() + kRefusedWriteRetry;
    std::unique_lock<std::mutex> lock(deviceMutex_);
    size_t done = 0;
    while (done < length) {
        if (port_ == nullptr || cardAbsent_ || deviceStopping_) return false;
        uint32_t piece = static_cast<uint32_t>(std::min(length - done, kChunk));
        uint32_t written = port_->Write(data + done, piece);
        if (written != kWriteFailed && written > 0) {
            // A purge may end a write part-way: the rest goes next.
            done += std::min<size_t>(written, piece);
            giveUp = std::chrono::steady_clock::now() + kRefusedWriteRetry;
            continue;
        }
        // Refused (a line-rate switch under way): try again a little later,
        // letting a reopen in between.
        if (clientStopping_ || std::chrono::steady_clock::now() > giveUp) {
            Warn("the driver refused " + std::to_string(length - done) + " bytes from the client");
            return false;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
    return true;
}

void Bridge::FromDevice(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    lastDeviceBytes_ = Clock::now();
    bool taking = clientFd_ >= 0 && clientTakesBytes_ && !clientStopping_;
    // The client gets whole packets only: one that began before it was
    // taken belongs to the client before. Bytes outside packets (the
    // removal notice, line noise) go to whoever is there.
    size_t dropped = 0;
    if (!deviceInStep_) {
        // Nothing of a stream out of step is anyone's until it is in step.
        dropped = SeekResetAnswer(data, length);
        data += dropped;
        length -= dropped;
    }
    std::vector<uint8_t> out;
    out.reserve(length);
    bool begins = deviceFraming_.AtBoundary();
    deviceFraming_.Feed(data, length, [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool ends) {
        bool deliver = taking;
        if (piece == sim::H4Framer::Piece::Packet) {
            if (begins) {
                deliveringPacket_ = taking;
                deviceHeaderSeen_ = 0;
            }
            deliver = deliveringPacket_ && taking;
            for (size_t i = 0; i < n && deviceHeaderSeen_ < sizeof deviceHeader_; ++i) {
                deviceHeader_[deviceHeaderSeen_++] = bytes[i];
            }
            if (ends) PacketFromDeviceEnded();
        }
        begins = piece == sim::H4Framer::Piece::Garbage || ends;
        if (deliver) {
            out.insert(out.end(), bytes, bytes + n);
        } else {
            dropped += n;
        }
    });
    droppedFromDevice_ += dropped;
    if (out.empty()) return;
    if (log_ != nullptr) log_->AddBytes(false, out.data(), out.size());
    if (WriteToClient(clientFd_, out.data(), out.size())) {
        fromDevice_ += out.size();
    } else {
        droppedFromDevice_ += out.size();
        clientWriteFailed_ = true;
    }
}

void Bridge::PacketFromDeviceEnded() {
    bool event = deviceHeaderSeen_ >= 2 && deviceHeader_[0] == sim::hci::kEventPacket;
    bool complete = event && deviceHeader_[1] == sim::hci::kCommandCompleteEvent;
    if (!complete && !(event && deviceHeader_[1] == sim::hci::kCommandStatusEvent)) return;
    if (commandsUnanswered_.load() > 0) --commandsUnanswered_;
    // Command Complete: 04 0e length credits opcode(2). The bridge's own
    // reset is the last command sent: its answer leaves none unanswered.
    bool resetAnswer = complete && deviceHeaderSeen_ >= 6 &&
                       (deviceHeader_[4] | deviceHeader_[5] << 8) == sim::hci::kReset;
    if (awaitingOwnReset_ && resetAnswer) {
        resetAnswerSeen_ = true;
        resetAnswerAt_ = lastDeviceBytes_;
    }
    if (awaitingOwnReset_ && resetAnswer && commandsUnanswered_.load() <= 0) {
        ownResetAnswered_ = true;
        ownResetChanged_.notify_all();
    }
}

bool Bridge::WriteToClient(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    int stalledMs = 0;
    while (done < length) {
        ssize_t wrote = ::send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0 && errno == ENOTSOCK) wrote = ::write(fd, data + done, length - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            stalledMs = 0;
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The client is not taking bytes right now: wait for room, but give
        // up on a client that takes nothing for a long time, and on shutdown.
        if (clientStopping_ || deviceStopping_ || (dropWhenStalled_ && stalledMs >= kClientStallMs)) return false;
        pollfd pfd = {fd, POLLOUT, 0};
        ::poll(&pfd, 1, 50);
        stalledMs += 50;
    }
    return true;
}

}  // namespace btcard
