#include "tools/btcard/monitor_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace btcard {

namespace {

constexpr uint8_t kTimestampHeader = 8;  // a 32-bit timestamp in tenths of a millisecond
constexpr uint16_t kSystemNote = 12;
// A reader flushes the terminal when it opens it (btmon does, right after
// the open): the index records go this long after the open.
constexpr auto kIndexAfterOpen = std::chrono::milliseconds(200);
// Frames go out while no more than this is queued for the reader; past it
// the reader has fallen behind and frames are dropped whole.
constexpr int kBacklog = 3072;
constexpr int kWatchIntervalMs = 20;
// At the end, how long a reader is given to take what is queued.
constexpr auto kDrainAtMost = std::chrono::seconds(1);

void PutLe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

std::shared_ptr<MonitorPty> MonitorPty::Open(std::string* error) {
    std::shared_ptr<MonitorPty> pty(new MonitorPty());
    pty->startUsec_ = sim::BtsnoopWriter::NowMicros();
    pty->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    const char* name = pty->master_ >= 0 && ::grantpt(pty->master_) == 0 && ::unlockpt(pty->master_) == 0
                           ? ::ptsname(pty->master_)
                           : nullptr;
    if (name == nullptr) {
        *error = std::string("cannot create the monitor's pseudo-terminal: ") + std::strerror(errno);
        return nullptr;
    }
    pty->path_ = name;
    pty->slave_ = ::open(pty->path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->slave_ < 0) {
        *error = "cannot open " + pty->path_ + ": " + std::strerror(errno);
        return nullptr;
    }
    // Binary frames: no echo, no translation (a reader sets its own too).
    termios settings{};
    if (::tcgetattr(pty->slave_, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(pty->slave_, TCSANOW, &settings);
    }
    // Watched after btcard's own open, so that only readers' opens show.
    pty->opens_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    pty->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pty->opens_ < 0 || pty->wake_ < 0 ||
        ::inotify_add_watch(pty->opens_, pty->path_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        *error = "cannot watch " + pty->path_ + " for readers: " + std::strerror(errno);
        return nullptr;
    }
    pty->watch_ = std::thread([raw = pty.get()] { raw->WatchLoop(); });
    return pty;
}

MonitorPty::~MonitorPty() {
    auto giveUp = Clock::now() + kDrainAtMost;
    for (;;) {
        int queued = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (readers_ == 0 || slave_ < 0 || ::ioctl(slave_, FIONREAD, &queued) != 0) break;
        }
        if (queued == 0 || Clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (watch_.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_, &one, sizeof one);
        (void)ignored;
        watch_.join();
    }
    for (int fd : {opens_, wake_, slave_, master_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool MonitorPty::WaitForReader(int stopFd) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (readers_ > 0 && indexSent_) return true;
        }
        pollfd stop = {stopFd, POLLIN, 0};
        if (::poll(&stop, 1, kWatchIntervalMs) > 0) return false;
    }
}

void MonitorPty::WatchLoop() {
    for (;;) {
        pollfd fds[2] = {{opens_, POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, kWatchIntervalMs);
        if (fds[1].revents != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        TakeOpensAndCloses();
        if (readers_ > 0 && !indexSent_ && Clock::now() - openedAt_ >= kIndexAfterOpen) {
            SendIndexRecords();
            indexSent_ = true;
        }
        if (readers_ > 0 && dropped_ > 0) {
            std::string text = "btcard monitor: " + std::to_string(dropped_) + (dropped_ == 1 ? " frame" : " frames") +
                               " dropped, the reader fell behind";
            std::vector<uint8_t> frame = Frame(kSystemNote, reinterpret_cast<const uint8_t*>(text.c_str()),
                                               text.size() + 1, sim::BtsnoopWriter::NowMicros());
            uint64_t dropped = dropped_;
            if (SendFrame(frame)) dropped_ -= dropped;
        }
    }
}

void MonitorPty::TakeOpensAndCloses() {
    alignas(inotify_event) char events[1024];
    for (;;) {
        ssize_t got = ::read(opens_, events, sizeof events);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) != 0) {
                ++readers_;
                indexSent_ = false;
                openedAt_ = Clock::now();
            }
            if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && readers_ > 0) --readers_;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void MonitorPty::SendIndexRecords() {
    for (const std::vector<uint8_t>& frame : index_) SendFrame(frame);
}

bool MonitorPty::WriteRecord(uint32_t flags, const uint8_t* body, size_t length, uint64_t usecSinceUnixEpoch) {
    auto opcode = static_cast<uint16_t>(flags);
    if (length > UINT16_MAX - 9) {
        // Longer than a frame's 16-bit length can say.
        std::lock_guard<std::mutex> lock(mutex_);
        ++dropped_;
        return false;
    }
    std::vector<uint8_t> frame = Frame(opcode, body, length, usecSinceUnixEpoch);
    std::lock_guard<std::mutex> lock(mutex_);
    if (opcode == sim::BtsnoopWriter::kMonitorNewIndex || opcode == sim::BtsnoopWriter::kMonitorOpenIndex) {
        index_.push_back(frame);
    }
    TakeOpensAndCloses();
    if (readers_ == 0) return true;  // live only: nobody watches
    if (!SendFrame(frame)) ++dropped_;
    return true;
}

bool MonitorPty::SendFrame(const std::vector<uint8_t>& frame) {
    int queued = 0;
    if (::ioctl(slave_, FIONREAD, &queued) != 0) return false;
    if (queued > 0 && queued + static_cast<int>(frame.size()) > kBacklog) return false;
    // Whole frames only: with the backlog bounded the terminal takes one in
    // a single write; should it take part, the rest follows, or the stream
    // would lose its framing.
    size_t done = 0;
    auto giveUp = Clock::now() + std::chrono::milliseconds(200);
    while (done < frame.size()) {
        ssize_t wrote = ::write(master_, frame.data() + done, frame.size() - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) return done != 0;
        if (Clock::now() > giveUp) return done != 0;
        pollfd out = {master_, POLLOUT, 0};
        ::poll(&out, 1, 10);
    }
    return true;
}

std::vector<uint8_t> MonitorPty::Frame(uint16_t opcode, const uint8_t* body, size_t length, uint64_t usec) const {
    uint64_t tenths = usec > startUsec_ ? (usec - startUsec_) / 100 : 0;
    std::vector<uint8_t> frame;
    frame.reserve(11 + length);
    PutLe16(frame, static_cast<uint16_t>(4 + 5 + length));  // opcode, flags, hdr_len, the header, the body
    PutLe16(frame, opcode);
    frame.push_back(0);  // flags
    frame.push_back(5);  // hdr_len
    frame.push_back(kTimestampHeader);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(tenths >> (8 * i)));
    frame.insert(frame.end(), body, body + length);
    return frame;
}

}  // namespace btcard
