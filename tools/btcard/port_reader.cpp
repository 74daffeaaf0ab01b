#include "tools/btcard/port_reader.h"

#include <chrono>
#include <vector>

#include "platform/constants.h"
#include "tools/btcard/port_requests.h"
#include "tools/btcard/stack_priority.h"

namespace btcard {

namespace {

constexpr uint32_t kReaderEvents = plat::EV_RXCHAR | plat::EV_ERR | plat::EV_DSR;
constexpr uint32_t kReadChunk = 4096;

}  // namespace

PortReader::PortReader(SerialPort& port, ByteSink onBytes, EventSink onEvents)
    : port_(port), onBytes_(std::move(onBytes)), onEvents_(std::move(onEvents)) {}

PortReader::~PortReader() { Stop(); }

bool PortReader::Start() {
    // Interval and multiplier MAXDWORD with a constant of 0: a read returns
    // at once with what is queued, or with nothing.
    plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 0, 0, 0};
    uint32_t returned = 0;
    plat::COMMTIMEOUTS old{};
    bool haveOld = port_.IoControl(plat::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &old, sizeof old, &returned);
    if (haveOld) {
        // Keep the write time-outs the port has.
        timeouts.WriteTotalTimeoutMultiplier = old.WriteTotalTimeoutMultiplier;
        timeouts.WriteTotalTimeoutConstant = old.WriteTotalTimeoutConstant;
    }
    if (!SetTimeouts(port_, timeouts)) return false;
    if (!SetWaitMask(port_, kReaderEvents)) return false;
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void PortReader::Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!exited_) {
        lock.unlock();
        // Setting the mask releases a thread waiting on it. A release that
        // falls between the thread's check of stopping_ and its wait is
        // lost, so it is repeated until the thread has gone.
        SetWaitMask(port_, kReaderEvents);
        lock.lock();
        exitedChanged_.wait_for(lock, std::chrono::milliseconds(10), [this] { return exited_; });
    }
    lock.unlock();
    thread_.join();
}

void PortReader::Run() {
    RunAsStackThread();
    while (!stopping_) {
        DrainQueue();
        if (stopping_) break;
        uint32_t events = 0;
        if (!WaitOnMask(port_, &events)) {
            // A wait the driver refused: back off briefly instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if ((events & (plat::EV_ERR | plat::EV_DSR)) != 0 && onEvents_) onEvents_(events);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    exitedChanged_.notify_all();
}

void PortReader::DrainQueue() {
    // With the time-outs set by Start a read returns at once with what is
    // queued, up to the size asked for, and 0 when nothing is.
    std::vector<uint8_t> buffer(kReadChunk);
    for (;;) {
        uint32_t got = port_.Read(buffer.data(), kReadChunk);
        if (got == 0) return;
        bytesRead_ += got;
        if (onBytes_) onBytes_(buffer.data(), got);
        if (stopping_) return;
    }
}

}  // namespace btcard
