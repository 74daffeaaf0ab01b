#include "sim/btvirt_controller.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host.h"
#include "sim/hci.h"

namespace sim {

std::unique_ptr<BtvirtController> BtvirtController::Connect(const std::string& socketPath, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        if (error) *error = "btvirt socket path is empty or too long: '" + socketPath + "'";
        return nullptr;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (error) *error = "connect " + socketPath + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<BtvirtController>(new BtvirtController(fd));
}

BtvirtController::BtvirtController(int fd) : fd_(fd) {
    // The module's time-critical timer thread sends through these; the
    // reader is an ordinary thread.
    plat::host::MakePriorityInheriting(sendMutex_);
    plat::host::MakePriorityInheriting(mutex_);
    reader_ = std::thread([this] { ReadLoop(); });
}

BtvirtController::~BtvirtController() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the reader's read
    reader_.join();
    ::close(fd_);
}

void BtvirtController::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void BtvirtController::FromHost(const uint8_t* packet, size_t length) {
    std::lock_guard<std::mutex> send(sendMutex_);
    Send(packet, length);
}

void BtvirtController::Reset() {
    const auto reset = hci::Command(hci::kReset);
    std::lock_guard<std::mutex> send(sendMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ownResetsPending_;
    }
    Send(reset.data(), reset.size());
}

uint64_t BtvirtController::PacketsFromBtvirt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packetsFromBtvirt_;
}

uint64_t BtvirtController::PacketsDropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packetsDropped_;
}

// Called with sendMutex_ held.
void BtvirtController::Send(const uint8_t* data, size_t length) {
    while (length > 0 && connected_.load()) {
        const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            connected_.store(false);
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void BtvirtController::ReadLoop() {
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        fromBtvirt_.Feed(buffer, static_cast<size_t>(n),
                         [this](const std::vector<uint8_t>& packet) { Deliver(packet); });
    }
    connected_.store(false);
}

void BtvirtController::Deliver(const std::vector<uint8_t>& packet) {
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++packetsFromBtvirt_;
        if (ownResetsPending_ > 0) {
            // Everything up to the own reset's answer belongs to the time
            // before the reset.
            ++packetsDropped_;
            const bool resetDone = packet.size() >= 6 && packet[0] == hci::kEventPacket &&
                                   packet[1] == hci::kCommandCompleteEvent &&
                                   (packet[4] | (packet[5] << 8)) == hci::kReset;
            if (resetDone) {
                --ownResetsPending_;
            }
            return;
        }
        sink = sink_;
    }
    if (sink) {
        sink(packet);
    }
}

}  // namespace sim
