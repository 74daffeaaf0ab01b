// One device under the storm: its card in a socket of the shared world, the
// driver's device on it, the traffic in both directions and the threads
// that disturb it, and the accounting at the end.
//
// Threads, each making its calls through the device's entry points:
//   reader   KVZ_Read, checks every packet from the module
//   writer   KVZ_Write of storm packets toward the module
//   waiter   IOCTL_SERIAL_WAIT_ON_MASK for ever
//   poller   status, modem status, statistics, DCB and time-outs
//   purger   a purge of one kind or another now and then
//   rater    switches the line rate away from the top and back
//   carder   pulls the card, puts it back, closes and opens the device
// The calls of the first six go through a session gate that the carder
// closes while it reopens the device; the waiter may still be inside then
// (the close releases it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/device_manager.h"
#include "sim/world.h"
#include "tests/storm/storm_traffic.h"
#include "tests/storm/storm_watchdog.h"

struct DeviceContext;

namespace storm {

struct LaneSettings {
    uint8_t cardType = sim::kEricssonCardType;
    uint8_t socket = 0;
    uint32_t seed = 1;
    double removalPeriod = 2.0;  // seconds between pulls; 0: never
    double purgePeriod = 1.5;    // mean seconds between purges; 0: never
    double ratePeriod = 3.0;     // mean seconds between line-rate switches; 0: never
    // Keep the 1.5 s the driver waits after a card reset before the first
    // write; off, the storm marks the device settled after each open so that
    // traffic flows between pulls 2 s apart.
    bool keepSettle = false;
    // A full card holds its module off instead of losing bytes (see Start).
    bool holdModuleWhenFull = true;
};

class Lane {
public:
    Lane(sim::World& world, Watchdog& watchdog, const LaneSettings& settings);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    bool Start(std::string* error);
    void Stop();
    // Prints the figures; true when every byte is accounted for and nothing
    // broke a rule.
    bool Report(std::ostream& out);

    std::string Name() const;

private:
    class Gate {
    public:
        // False once the storm stops. *generation: the session's number.
        bool Enter(bool waiter, uint64_t* generation);
        void Leave(bool waiter);
        void Close();
        void WaitForCallers(bool waiters);
        void Reopen();
        void StopAll();

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool closed_ = false;
        bool stopping_ = false;
        int inside_ = 0;
        int waitersInside_ = 0;
        uint64_t generation_ = 0;
    };

    uint32_t TopRate() const;
    std::vector<uint32_t> Rates() const;
    DeviceContext* Ctx() const;
    plat::BOOL Control(Watchdog::Slot* slot, const char* name, double budget, uint32_t code, const void* in,
                       uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned = nullptr);
    bool OpenSession(Watchdog::Slot* slot);
    bool SwitchRate(Watchdog::Slot* slot, uint32_t rate, bool byDcb);
    // Adds the card's lost bytes since the last sample; true when some were.
    bool SampleCardCounters();
    // Notes whether a ring is bigger than it was made (carder, and at the end).
    void CheckRings();
    // Holds the writer and the module's sending until the line is quiet.
    void QuietLine(Watchdog::Slot* slot);
    // Ends the window of a switch that left card and module apart, once
    // they agree again.
    void CloseMismatchWindow();

    void Reader();
    void Writer();
    void Waiter();
    void Poller();
    void Purger();
    void Rater();
    void Carder();
    void SleepFor(double seconds);

    sim::World& world_;
    Watchdog& watchdog_;
    const LaneSettings settings_;
    std::mt19937 random_;
    std::mutex randomLock_;
    double Uniform(double low, double high);

    PacketLog toHost_;    // module to host
    PacketLog fromHost_;  // host to module
    Timeline timeline_;
    StormController* controller_ = nullptr;  // owned by the module
    sim::BluetoothModule* module_ = nullptr;
    sim::Card* card_ = nullptr;
    sim::Device* device_ = nullptr;
    std::atomic<uintptr_t> open_{0};
    Gate gate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> quiet_{false};  // the writer pauses (rater)
    static constexpr size_t kNoWindow = static_cast<size_t>(-1);
    std::mutex mismatchLock_;
    size_t mismatchWindow_ = kNoWindow;  // mismatchLock_
    std::vector<std::thread> threads_;
    std::mutex sleepLock_;
    std::condition_variable sleepWake_;

    // Figures.
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> bytesWritten_{0};
    std::atomic<uint64_t> rxDamaged_{0};
    std::atomic<uint64_t> rxMisordered_{0};
    std::atomic<uint64_t> notices_{0};
    std::atomic<uint64_t> removals_{0};
    std::atomic<uint64_t> reopenFailures_{0};
    std::atomic<uint64_t> purges_{0};
    std::atomic<uint64_t> rateSwitches_{0};
    std::atomic<uint64_t> rateSwitchesTaken_{0};
    std::atomic<uint64_t> rateMismatches_{0};
    std::atomic<uint64_t> writesFailed_{0};
    std::atomic<uint64_t> commEvents_{0};
    std::atomic<uint64_t> waitsFailed_{0};
    std::atomic<uint64_t> polls_{0};
    std::atomic<uint64_t> controlFailures_{0};
    std::atomic<uint64_t> driverDrops_{0};        // ringOverflowCount increments seen
    std::atomic<uint64_t> dropsOutsideWindows_{0};
    std::atomic<uint64_t> driverOverruns_{0};     // hwOverruns increments seen in the statistics
    std::mutex cardCountersLock_;
    uint64_t cardBytesLost_ = 0;
    uint64_t lastCardBytesLost_ = 0;
    uint64_t overrunSession_ = 0;   // poller: the session its last statistics came from
    uint32_t lastHwOverruns_ = 0;   // poller
    double stopTime_ = 0;
    std::atomic<bool> ringsGrew_{false};
};

}  // namespace storm
