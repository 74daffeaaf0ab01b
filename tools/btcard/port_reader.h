// A reader thread that learns of received bytes the way a good serial client
// does: it waits on the comm events (EV_RXCHAR, and EV_ERR with EV_DSR for a
// lost card), then reads with time-outs that make a read return at once
// with what is queued, until nothing is. No read ever waits on a time-out,
// so bytes move on as soon as the driver has them. (The reader does not ask
// the comm status for the queue count: that request takes the send lock,
// which a writer waits for with the card interrupt off.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "tools/btcard/serial_port.h"

namespace btcard {

class PortReader {
public:
    // Bytes as the driver delivered them; called on the reader thread.
    using ByteSink = std::function<void(const uint8_t* data, size_t length)>;
    // EV_ERR / EV_DSR as the wait reported them; called on the reader thread.
    using EventSink = std::function<void(uint32_t events)>;

    PortReader(SerialPort& port, ByteSink onBytes, EventSink onEvents);
    ~PortReader();  // stops

    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;

    // Sets the read time-outs (interval and multiplier MAXDWORD, constant
    // 0: return at once with what is queued) and the wait mask, then starts
    // the thread. False when the driver refused either request.
    bool Start();
    // Ends the thread: the wait on mask is released by setting the mask
    // again, as often as it takes for the thread to see the stop.
    void Stop();

    uint64_t BytesRead() const { return bytesRead_.load(); }

private:
    void Run();
    void DrainQueue();

    SerialPort& port_;
    ByteSink onBytes_;
    EventSink onEvents_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> bytesRead_{0};
    // Guards exited_; the reader thread sets it last thing.
    std::mutex mutex_;
    std::condition_variable exitedChanged_;
    bool exited_ = false;
    std::thread thread_;
};

}  // namespace btcard
