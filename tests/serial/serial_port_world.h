// The world the serial port tests run in: Card Services with one card in
// socket 0, its Bluetooth module with a recording controller behind it, the
// device manager with the driver library loaded by name, and the device
// opened as a stack opens a serial port. Every request goes through the
// entry points the device manager bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial_records.h"
#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/controller.h"
#include "sim/world.h"
#include "tests/common/device_entry_points.h"

struct DeviceContext;

namespace serial_test {

using test_common::Bytes;
using test_common::Clock;
using test_common::kWriteFailed;
using test_common::milliseconds;
using test_common::Sequence;

// A controller that keeps every packet the host sent and sends what the
// test gives it.
class RecordingController : public sim::Controller {
public:
    void SetSink(Sink sink) override;
    void FromHost(const uint8_t* packet, size_t length) override;
    void Reset() override {}

    void SendToHost(const Bytes& packet);
    std::vector<Bytes> Packets() const;
    bool WaitForPackets(size_t count, milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Sink sink_;
    std::vector<Bytes> packets_;
};

// Everything that crossed the link from the card to the module.
class LinkRecorder {
public:
    sim::LinkTap Tap();
    Bytes ToModule() const;
    bool WaitForBytesToModule(size_t count, milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bytes toModule_;
};

// A page of address space that can be neither read nor written.
class UnmappedPage {
public:
    UnmappedPage();
    ~UnmappedPage();
    UnmappedPage(const UnmappedPage&) = delete;
    UnmappedPage& operator=(const UnmappedPage&) = delete;
    uint8_t* Address() const { return page_; }

private:
    uint8_t* page_;
};

struct PortOptions {
    uint8_t cardType = sim::kEricssonCardType;
    bool paced = true;
    // The module's line noise after reset; the driver's resynchronisation
    // drops it, but tests that count received bytes keep it out.
    bool junkAfterReset = false;
    // Open resets the card, and the first write afterwards waits out the
    // settle time; only the cases about settling keep that wait.
    bool settleBeforeFirstWrite = false;
    bool tracing = false;  // debugMask bit 0
};

class OpenSerialPort : public test_common::DeviceEntryPoints {
protected:
    void SetUp() override { OpenPort(PortOptions{}); }
    void TearDown() override;

    // Builds the world and opens the device. Called by SetUp, or by a
    // fixture of its own with other options.
    void OpenPort(const PortOptions& options);
    void ClosePort();
    void ReopenPort();

    // Shorthands over the control codes; each expects success.
    void SetTimeouts(const plat::COMMTIMEOUTS& timeouts);
    plat::COMMTIMEOUTS GetTimeouts();
    void SetWaitMask(uint32_t mask);
    plat::SERIAL_DEV_STATUS CommStatus();
    plat::DCB GetDcb();
    void Purge(uint32_t flags);
    // A control code that answers with one record; expects success and the
    // record's size as the count returned.
    template <typename Record>
    Record GetRecord(uint32_t code);

    // The module sends these bytes to the card.
    void SendFromModule(const Bytes& bytes);
    // Waits until the receive queue holds at least `count` bytes.
    bool WaitForReceiveQueue(uint32_t count, milliseconds timeout = milliseconds(5000));
    bool WaitForSendQueueEmpty(milliseconds timeout = milliseconds(10000));

    // The driver's own record, for what no request shows.
    DeviceContext* Context() const { return reinterpret_cast<DeviceContext*>(open_); }
    uint32_t PendingEvents() const;

    PortOptions options_;
    RecordingController* controller_ = nullptr;
    LinkRecorder link_;
};

// Runs `work` on a thread of its own and tells whether it finished within
// the time-out (it is joined either way before this returns, so a hang
// shows as a failed expectation followed by the test's own time-out).
template <typename Work>
bool FinishesWithin(milliseconds timeout, Work work);

// Looks at `done` every 2 ms until it holds (true) or the time-out passes.
template <typename Predicate>
bool PollUntil(milliseconds timeout, Predicate done);

double MillisecondsSince(Clock::time_point start);

}  // namespace serial_test

#include "tests/serial/serial_port_world_inl.h"
