// `--monitor pty`: the session live on a pseudo-terminal in BlueZ's TTY
// monitor protocol, so that `btmon -d /dev/pts/N` decodes it as it happens.
//
// Each record of the monitor format becomes one frame: data_len (16-bit
// little endian, the length of everything after it), opcode (16-bit), flags
// (8-bit, 0), hdr_len (8-bit), the extended headers (here one: type 8, a
// 32-bit timestamp in tenths of a millisecond since btcard started), then the
// record's body. The stream has no controller index: btmon shows index 0.
//
// Frames go out only while someone has the terminal open (the slave's node
// tells of opens and closes), and only whole: when the reader falls behind,
// whole frames are dropped and a note says how many. A reader that opens
// the terminal first flushes what is queued there (btmon does), so the
// controller's index records are sent again a moment after each open.
//
// Locks: mutex_ guards the descriptors' use and the counters; it is taken by
// whoever writes a record (inside the capture writer's lock) and by the
// watch thread. Nothing is called out while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/btsnoop.h"

namespace btcard {

class MonitorPty : public sim::RecordSink {
public:
    // Creates the pseudo-terminal; null with the reason when it cannot be had.
    static std::shared_ptr<MonitorPty> Open(std::string* error);
    ~MonitorPty() override;  // gives a reader a moment to take what is queued

    MonitorPty(const MonitorPty&) = delete;
    MonitorPty& operator=(const MonitorPty&) = delete;

    // The slave's path, for `btmon -d`.
    const std::string& Path() const { return path_; }

    // Waits until a reader has opened the terminal and has been sent the
    // index records, or until stopFd polls readable. True when a reader came.
    bool WaitForReader(int stopFd);

    bool WriteRecord(uint32_t flags, const uint8_t* body, size_t length, uint64_t usecSinceUnixEpoch) override;

private:
    using Clock = std::chrono::steady_clock;

    MonitorPty() = default;

    void WatchLoop();
    // Called with mutex_ held.
    void TakeOpensAndCloses();
    bool SendFrame(const std::vector<uint8_t>& frame);
    void SendIndexRecords();
    std::vector<uint8_t> Frame(uint16_t opcode, const uint8_t* body, size_t length, uint64_t usec) const;

    std::string path_;
    uint64_t startUsec_ = 0;  // the timestamps' zero
    int master_ = -1;
    int slave_ = -1;  // btcard's own: the terminal lasts while readers come and go
    int opens_ = -1;  // inotify on the slave's node
    int wake_ = -1;   // eventfd: ends the watch thread

    std::mutex mutex_;
    int readers_ = 0;
    bool indexSent_ = false;                   // since the last reader's open
    Clock::time_point openedAt_;               // the last reader's open
    std::vector<std::vector<uint8_t>> index_;  // the index records as frames, sent again on each open
    uint64_t dropped_ = 0;                     // frames dropped since the last note of it
    std::thread watch_;
};

}  // namespace btcard
