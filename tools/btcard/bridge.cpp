#include "tools/btcard/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
// Before a new client is taken the device must have been quiet this long
// (answers to the last client still on their way), waiting no longer than
// the second figure.
constexpr auto kQuietBeforeClient = std::chrono::milliseconds(20);
constexpr auto kQuietBeforeClientAtMost = std::chrono::milliseconds(1000);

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
    return StartDevice(rate, error);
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
        std::fprintf(stderr, "btcard: %s\n", text.c_str());
    }
}

bool Bridge::ResetCard(uint32_t rate, std::string* error) {
    SerialPort* port = Port();
    if (port == nullptr) {
        *error = "the device is not open";
        return false;
    }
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
        deviceFraming_.Reset();
        deliveringPacket_ = false;
        deviceHeaderSeen_ = 0;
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

bool Bridge::WaitForQuietDevice(std::chrono::milliseconds quiet, std::chrono::milliseconds atMost) {
    auto giveUp = Clock::now() + atMost;
    for (;;) {
        // Quiet: nothing from the device and nothing to it for a while, and
        // nothing left to send (purging a command half sent would cut it).
        Clock::time_point lastWrite{Clock::duration(lastToDeviceNs_.load())};
        CommStatus status;
        SerialPort* port = Port();
        bool sent = port == nullptr || (GetCommStatus(*port, &status) && status.outQueue == 0);
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            auto now = Clock::now();
            if (sent && commandsUnanswered_.load() <= 0 && now - lastDeviceBytes_ >= quiet && now - lastWrite >= quiet &&
                deviceFraming_.AtBoundary()) {
                return true;
            }
        }
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Bridge::PrepareForClient(uint32_t rate) {
    if (!DeviceOpen() || cardAbsent_) return;
    if (resetBeforeNextClient_) {
        resetBeforeNextClient_ = false;
        std::string error;
        if (ResetCard(rate, &error)) {
            ++resets_;
            std::fprintf(stderr, "btcard: the last client left the module's H4 parser out of step: card reset\n");
        } else {
            std::fprintf(stderr, "btcard: the last client left the card out of step; the reset failed: %s\n",
                         error.c_str());
        }
    }
    // Answers to the last client may still be on their way: let them land
    // (and be dropped) before the queues are purged.
    // The device side's framing has followed the stream all along and
    // stays; only a stream stuck inside a packet (bytes lost on the line)
    // starts afresh.
    bool quiet = WaitForQuietDevice(kQuietBeforeClient, kQuietBeforeClientAtMost);
    if (SerialPort* port = Port()) Purge(*port, plat::PURGE_RXCLEAR | plat::PURGE_TXCLEAR);
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (!quiet && !deviceFraming_.AtBoundary()) {
        deviceFraming_.Reset();
        deviceHeaderSeen_ = 0;
    }
    // Answers that did not come by now will not be waited for again.
    commandsUnanswered_ = 0;
    deliveringPacket_ = false;
}

void Bridge::LastingUserLeft(const LastingStream& lasting, uint32_t rate) {
    // Called before the stream's next bytes are read: they are the next
    // user's, and wait until the device is ready for them.
    if (clientOutOfStep_.exchange(false)) resetBeforeNextClient_ = true;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientTakesBytes_ = false;
    }
    lasting.flush();
    PrepareForClient(rate);
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientTakesBytes_ = true;
    }
    if (log_ != nullptr) log_->RestartStream(true);
    Say("the terminal was closed");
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
    clientOutOfStep_ = false;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientFd_ = clientFd;
        dropWhenStalled_ = lasting != nullptr;
        clientTakesBytes_ = true;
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
    if (clientOutOfStep_) resetBeforeNextClient_ = true;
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
    return counters;
}

void Bridge::ClientLoop(int fd, LastingStream lasting, uint32_t rate) {
    RunAsStackThread();
    std::vector<uint8_t> buffer(kChunk);
    // Where the client's stream stands: inside a packet, or out of step
    // after a byte that is no packet indicator.
    sim::H4Framer framing;
    bool outOfStep = false;
    while (!clientStopping_) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {wakeEvent_, POLLIN, 0}, {lasting.leaveFd, POLLIN, 0}};
        int ready = ::poll(fds, lasting.leaveFd >= 0 ? 3 : 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (clientStopping_) break;
        // A user's close is looked at before more bytes are read, so that
        // the next user's bytes go to a device ready for them. (Bytes the
        // last user wrote just before closing, not read yet, count as the
        // next user's.)
        if (lasting.leaveFd >= 0 && lasting.takeLeaves()) {
            LastingUserLeft(lasting, rate);
            framing.Reset();
            outOfStep = false;
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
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
        FromClient(buffer.data(), static_cast<size_t>(got), framing, outOfStep);
    }
}

void Bridge::FromClient(const uint8_t* data, size_t length, sim::H4Framer& framing, bool& outOfStep) {
    bool begins = framing.AtBoundary();
    framing.Feed(data, length, [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t, bool ends) {
        if (piece == sim::H4Framer::Piece::Garbage) outOfStep = true;
        if (piece == sim::H4Framer::Piece::Packet && begins && bytes[0] == sim::hci::kCommandPacket) {
            ++commandsUnanswered_;
        }
        begins = piece == sim::H4Framer::Piece::Garbage || ends;
    });
    clientOutOfStep_ = outOfStep || !framing.AtBoundary();
    if (cardAbsent_) {
        droppedToDevice_ += length;
        return;
    }
    // Recorded before the write, so that a command is always in the
    // capture ahead of its answer.
    if (log_ != nullptr) log_->AddBytes(true, data, length);
    if (WriteToDevice(data, length)) {
        toDevice_ += length;
    } else {
        droppedToDevice_ += length;
    }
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
        if (commandsUnanswered_.load() <= 0 && quietFor >= kQuietBeforeClient) return;
    }
}

bool Bridge::WriteToDevice(const uint8_t* data, size_t length) {
    auto giveUp = std::chrono::steady_clock::now() + kRefusedWriteRetry;
    std::unique_lock<std::mutex> lock(deviceMutex_);
    for (;;) {
        if (port_ == nullptr || cardAbsent_ || deviceStopping_) return false;
        lastToDeviceNs_ = Clock::now().time_since_epoch().count();
        uint32_t written = port_->Write(data, static_cast<uint32_t>(length));
        lastToDeviceNs_ = Clock::now().time_since_epoch().count();
        if (written == length) return true;
        // Refused (a line-rate switch under way) or timed out: try again a
        // little later, letting a reopen in between.
        if (clientStopping_ || std::chrono::steady_clock::now() > giveUp) {
            std::fprintf(stderr, "btcard: the driver refused %zu bytes from the client\n", length);
            return false;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
}

void Bridge::FromDevice(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    lastDeviceBytes_ = Clock::now();
    bool taking = clientFd_ >= 0 && clientTakesBytes_ && !clientStopping_;
    // The client gets whole packets only: one that began before it was
    // taken belongs to the client before. Bytes outside packets (the
    // removal notice, line noise) go to whoever is there.
    std::vector<uint8_t> out;
    out.reserve(length);
    size_t dropped = 0;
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
            bool answer = deviceHeaderSeen_ == sizeof deviceHeader_ && deviceHeader_[0] == sim::hci::kEventPacket &&
                          (deviceHeader_[1] == sim::hci::kCommandCompleteEvent ||
                           deviceHeader_[1] == sim::hci::kCommandStatusEvent);
            if (ends && answer && commandsUnanswered_.load() > 0) --commandsUnanswered_;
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
