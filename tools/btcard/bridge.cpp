#include "tools/btcard/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/constants.h"
#include "tools/btcard/port_requests.h"

namespace btcard {

namespace {

constexpr size_t kChunk = 4096;  // the most the driver takes in one write
// A write the driver refuses while it switches the line rate is tried again
// for this long before its bytes are given up.
constexpr auto kRefusedWriteRetry = std::chrono::seconds(3);
// A client that takes nothing for this long while the device has bytes for
// it loses them (a pseudo-terminal nobody has open).
constexpr int kClientStallMs = 1000;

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

Bridge::Bridge(ModelledDevice& device, sim::BtsnoopWriter* capture)
    : device_(device), capture_(capture) {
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
    if (!device_.Open()) {
        *error = "the driver refused to open the device";
        return false;
    }
    SerialPort& port = device_.Port();
    if (!SetLineRateByDcb(port, rate)) {
        *error = "the driver could not switch the line to " + std::to_string(rate) + " bit/s";
        device_.Close();
        return false;
    }
    // A write of no bytes waits out the card's settle time after the reset
    // of the open, so that the client's first command does not.
    port.Write(nullptr, 0);
    deviceStopping_ = false;
    reader_ = std::make_unique<PortReader>(
        port, [this](const uint8_t* data, size_t length) { FromDevice(data, length); },
        [this](uint32_t events) {
            if ((events & plat::EV_DSR) != 0 && !cardAbsent_.exchange(true)) {
                std::fprintf(stderr, "btcard: the card is gone\n");
            }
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

void Bridge::WaitForSettledCard() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (port_ != nullptr) port_->Write(nullptr, 0);
}

void Bridge::SetCardAbsent(bool absent) { cardAbsent_ = absent; }

void Bridge::Attach(int clientFd, bool lastingClient) {
    Detach();
    // The device side must never block on a client: it waits for room
    // with poll and looks at the stop flags in between.
    ::fcntl(clientFd, F_SETFL, ::fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    DrainEvent(wakeEvent_);
    AcknowledgeClientGone();
    clientStopping_ = false;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        clientFd_ = clientFd;
        dropWhenStalled_ = lastingClient;
    }
    ++clients_;
    clientThread_ = std::thread([this, clientFd] { ClientLoop(clientFd); });
}

void Bridge::Detach() {
    if (!clientThread_.joinable()) return;
    clientStopping_ = true;
    RaiseEvent(wakeEvent_);
    clientThread_.join();
    std::lock_guard<std::mutex> lock(clientMutex_);
    ::close(clientFd_);
    clientFd_ = -1;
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
    return counters;
}

void Bridge::ClientLoop(int fd) {
    std::vector<uint8_t> buffer(kChunk);
    while (!clientStopping_) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeEvent_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (clientStopping_) break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // The client left (or its stream broke): make way for the next.
            SignalClientGone();
            return;
        }
        size_t length = static_cast<size_t>(got);
        if (cardAbsent_) {
            droppedToDevice_ += length;
            continue;
        }
        // Recorded before the write, so that a command is always in the
        // capture ahead of its answer.
        if (capture_ != nullptr) capture_->AddBytes(true, buffer.data(), length);
        if (WriteToDevice(buffer.data(), length)) {
            toDevice_ += length;
        } else {
            droppedToDevice_ += length;
        }
    }
}

bool Bridge::WriteToDevice(const uint8_t* data, size_t length) {
    auto giveUp = std::chrono::steady_clock::now() + kRefusedWriteRetry;
    std::unique_lock<std::mutex> lock(deviceMutex_);
    for (;;) {
        if (port_ == nullptr || cardAbsent_ || deviceStopping_) return false;
        uint32_t written = port_->Write(data, static_cast<uint32_t>(length));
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
    if (clientFd_ < 0 || clientStopping_) {
        droppedFromDevice_ += length;
        return;
    }
    if (capture_ != nullptr) capture_->AddBytes(false, data, length);
    if (WriteToClient(clientFd_, data, length)) {
        fromDevice_ += length;
    } else {
        droppedFromDevice_ += length;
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
