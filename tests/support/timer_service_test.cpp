#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/timer_service.h"
#include "tests/support/allocation_faults.h"

// Lets a test run the scans itself and look at the armed timers. It holds
// the service rather than deriving from it: the driver is built without
// run-time type information, so a class of the tests cannot derive from
// one of its polymorphic classes.
class InspectedTimerService {
public:
    explicit InspectedTimerService(TimerClient* client) : service_(client) {}

    void Start() { service_.Start(); }
    uint16_t AddTimer(uint16_t timerId, uint32_t period, uint32_t repeat, uint32_t userValue) {
        return service_.AddTimer(timerId, period, repeat, userValue);
    }
    uint32_t ScanTimers() { return service_.ScanTimers(); }

    uint16_t ArmedCount() {
        plat::EnterCriticalSection(&service_.lock);
        const uint16_t n = service_.timers.count();
        plat::LeaveCriticalSection(&service_.lock);
        return n;
    }
    TimerRecord RecordOf(uint16_t handle) {
        plat::EnterCriticalSection(&service_.lock);
        const TimerRecord record = *(*service_.timers.find(handle)).record;
        plat::LeaveCriticalSection(&service_.lock);
        return record;
    }
    void SetDueTick(uint16_t handle, uint32_t dueTick) {
        plat::EnterCriticalSection(&service_.lock);
        (*service_.timers.find(handle)).record->dueTick = dueTick;
        plat::LeaveCriticalSection(&service_.lock);
    }
    uint32_t ThreadId() const { return service_.threadId; }
    plat::Handle ThreadHandle() const { return service_.threadHandle; }

private:
    TimerService service_;
};

namespace {

struct Call {
    uint16_t timerId;
    uint32_t userValue;
    uint32_t threadId;
};

// Records every OnTimer and runs an optional action in it.
class RecordingClient final : public TimerClient {
public:
    void OnTimer(uint16_t timerId, uint32_t userValue) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            calls_.push_back(Call{timerId, userValue, plat::GetCurrentThreadId()});
        }
        changed_.notify_all();
        if (action) {
            action(timerId, userValue);
        }
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    // True once `n` calls were made; false when `milliseconds` pass first.
    bool WaitForCalls(size_t n, int milliseconds) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return calls_.size() >= n; });
    }

    std::function<void(uint16_t timerId, uint32_t userValue)> action;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// Generous bound for anything the timer thread is expected to do.
constexpr int kPromptlyMs = 5000;
// How long a test watches for something that must not happen.
constexpr int kQuietMs = 200;

// ---- Scans run by the test, on a service without a thread. ----

// The tick count the test moves by hand; each row starts at a different
// point, one of them just below 2^32 so that arming and firing fall on
// either side of the wrap.
class ScannedTimers : public ::testing::TestWithParam<uint32_t> {
protected:
    // Moves the tick to `offset` ms after the row's start.
    void At(uint32_t offset) { plat::host::SetTickCount(GetParam() + offset); }
    // Moves the tick `ms` on from where it is now (the tick runs on in real
    // time between two moves: a slow host may have carried it past a fixed
    // offset already).
    void Later(uint32_t ms) { plat::host::SetTickCount(plat::GetTickCount() + ms); }

    RecordingClient client;
    InspectedTimerService service{&client};
};

INSTANTIATE_TEST_SUITE_P(TickStarts, ScannedTimers, ::testing::Values(1000000u, 0xFFFFFFFFu - 40u),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return row.param > 0x80000000u ? std::string("AcrossTheWrap") : std::string("Ordinary");
                         });

TEST_P(ScannedTimers, ScanWithNoTimerArmedWaitsForever) {
    At(0);
    EXPECT_EQ(service.ScanTimers(), plat::INFINITE);
    EXPECT_TRUE(client.Calls().empty());
}

TEST_P(ScannedTimers, OneShotFiresOnceAfterItsPeriod) {
    At(0);
    service.AddTimer(1, 62, 0, 0);

    At(30);
    const uint32_t early = service.ScanTimers();
    EXPECT_TRUE(client.Calls().empty());
    EXPECT_GT(early, 0u);
    // The clock runs on between the moves of the tick (slowly on a loaded
    // machine under emulation); a wait of the whole period again would still
    // exceed this.
    EXPECT_LE(early, 62u - 30u + 20u);

    At(62 + 40);
    EXPECT_EQ(service.ScanTimers(), plat::INFINITE);
    ASSERT_EQ(client.Calls().size(), 1u);
    EXPECT_EQ(client.Calls()[0].timerId, 1u);
    EXPECT_EQ(client.Calls()[0].userValue, 0u);
    EXPECT_EQ(service.ArmedCount(), 0u);

    At(1000);
    service.ScanTimers();
    EXPECT_EQ(client.Calls().size(), 1u);
}

TEST_P(ScannedTimers, HeldUpPeriodicTimerFiresOnceAndRearmsAtScanTickPlusPeriod) {
    At(0);
    const uint16_t handle = service.AddTimer(5, 100, 1, 77);

    At(1000);  // ten periods late
    const uint32_t before = plat::GetTickCount();
    const uint32_t wait = service.ScanTimers();
    const uint32_t after = plat::GetTickCount();

    ASSERT_EQ(client.Calls().size(), 1u);
    EXPECT_EQ(client.Calls()[0].timerId, 5u);
    EXPECT_EQ(client.Calls()[0].userValue, 77u);
    EXPECT_EQ(wait, 100u);
    const uint32_t scanTick = service.RecordOf(handle).dueTick - 100u;
    EXPECT_LE(scanTick - before, after - before);
    EXPECT_EQ(service.ArmedCount(), 1u);

    At(1050);
    service.ScanTimers();
    EXPECT_EQ(client.Calls().size(), 1u);
    At(1200);
    service.ScanTimers();
    EXPECT_EQ(client.Calls().size(), 2u);
}

TEST_P(ScannedTimers, PeriodicTimerOnTimeKeepsItsCadence) {
    At(0);
    const uint16_t handle = service.AddTimer(2, 100, 1, 0);
    const uint32_t firstDue = service.RecordOf(handle).dueTick;

    At(150);
    service.ScanTimers();

    EXPECT_EQ(client.Calls().size(), 1u);
    EXPECT_EQ(service.RecordOf(handle).dueTick, firstDue + 100u);
}

TEST_P(ScannedTimers, TimersDueInOneScanAreNotifiedInTheOrderAddedAfterAllAreFound) {
    At(0);
    service.AddTimer(1, 50, 0, 10);
    service.AddTimer(2, 10, 0, 20);  // due first, added second
    std::vector<uint16_t> armedAtEachCall;
    client.action = [&](uint16_t, uint32_t) { armedAtEachCall.push_back(service.ArmedCount()); };

    At(100);
    service.ScanTimers();

    ASSERT_EQ(client.Calls().size(), 2u);
    EXPECT_EQ(client.Calls()[0].timerId, 1u);
    EXPECT_EQ(client.Calls()[0].userValue, 10u);
    EXPECT_EQ(client.Calls()[1].timerId, 2u);
    EXPECT_EQ(client.Calls()[1].userValue, 20u);
    EXPECT_EQ(armedAtEachCall, (std::vector<uint16_t>{0, 0}));
}

TEST_P(ScannedTimers, TimerArmedFromInsideOnTimerFiresInALaterScan) {
    client.action = [&](uint16_t, uint32_t) { service.AddTimer(1, 0, 0, 0); };
    At(0);
    service.AddTimer(1, 62, 0, 0);

    At(100);
    const uint32_t wait = service.ScanTimers();
    EXPECT_EQ(client.Calls().size(), 1u);
    EXPECT_EQ(service.ArmedCount(), 1u);
    EXPECT_EQ(wait, plat::INFINITE);  // computed before OnTimer armed the next

    Later(10);
    service.ScanTimers();
    EXPECT_EQ(client.Calls().size(), 2u);
}

TEST_P(ScannedTimers, FiringThatCannotBeNotedIsTakenByALaterScan) {
    At(0);
    service.AddTimer(1, 62, 0, 0);
    At(100);
    uint32_t wait = 0;
    {
        allocation_faults::Scope failNext(0);
        wait = service.ScanTimers();
    }
    EXPECT_TRUE(client.Calls().empty());
    EXPECT_EQ(service.ArmedCount(), 1u);
    EXPECT_EQ(wait, 10u);

    At(110);
    service.ScanTimers();
    EXPECT_EQ(client.Calls().size(), 1u);
    EXPECT_EQ(service.ArmedCount(), 0u);
}

TEST_P(ScannedTimers, OnTimerThatThrowsEndsTheScanAskingForAnotherAndKeepsNoLock) {
    client.action = [](uint16_t timerId, uint32_t) {
        if (timerId == 1) throw std::runtime_error("client failed");
    };
    At(0);
    service.AddTimer(1, 10, 0, 0);
    service.AddTimer(3, 10, 0, 0);
    service.AddTimer(4, 60000, 0, 0);
    At(50);
    // The scan looks again at once; the timer fired after the one that threw
    // is still told.
    EXPECT_EQ(service.ScanTimers(), 0u);
    ASSERT_EQ(client.Calls().size(), 2u);
    EXPECT_EQ(client.Calls()[1].timerId, 3u);

    // Another thread can arm a timer: the lock was given back.
    std::future<uint16_t> added = std::async(std::launch::async, [&] { return service.AddTimer(2, 10, 0, 0); });
    ASSERT_EQ(added.wait_for(std::chrono::milliseconds(kPromptlyMs)), std::future_status::ready);
    EXPECT_NE(added.get(), 0u);
    EXPECT_EQ(service.ArmedCount(), 2u);
}

// Runs `body` with the tick set to `tick` until the tick has not moved on
// while it ran, so that the scan inside saw exactly `tick`.
template <typename Body>
void WithTickHeldAt(uint32_t tick, Body body) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        plat::host::SetTickCount(tick);
        const bool done = body();
        if (plat::GetTickCount() == tick) {
            EXPECT_TRUE(done);
            return;
        }
    }
    FAIL() << "the tick never stayed put for one scan";
}

TEST_P(ScannedTimers, TimerDueExactlyAtTheScanTickDoesNotFireAndAsksForAnImmediateScan) {
    const uint32_t due = GetParam() + 62;
    WithTickHeldAt(due, [&] {
        RecordingClient quiet;
        InspectedTimerService fresh(&quiet);
        const uint16_t handle = fresh.AddTimer(1, 62, 0, 0);
        fresh.SetDueTick(handle, due);
        const uint32_t wait = fresh.ScanTimers();
        return wait == 0 && quiet.Calls().empty() && fresh.ArmedCount() == 1;
    });
}

TEST(TimerService, DeletingAServiceWithTimersArmedCallsNoOnTimer) {
    RecordingClient client;
    {
        InspectedTimerService service(&client);
        service.AddTimer(1, 0, 0, 0);
        service.AddTimer(2, 0, 1, 0);
        plat::Sleep(5);  // both are due by now
    }
    EXPECT_TRUE(client.Calls().empty());
}

TEST(TimerService, AddTimerReturnsZeroWhenNoRecordCanBeAllocated) {
    RecordingClient client;
    InspectedTimerService service(&client);
    {
        allocation_faults::Scope failRecord(0);
        EXPECT_EQ(service.AddTimer(1, 62, 0, 0), 0u);
    }
    {
        allocation_faults::Scope failListNode(1);
        EXPECT_EQ(service.AddTimer(1, 62, 0, 0), 0u);
    }
    EXPECT_EQ(service.ArmedCount(), 0u);
    EXPECT_NE(service.AddTimer(1, 62, 0, 0), 0u);
    EXPECT_EQ(service.ArmedCount(), 1u);
}

// ---- Handles. ----

class TimerHandles : public ::testing::Test {
protected:
    RecordingClient client;
    InspectedTimerService service{&client};
};

TEST_F(TimerHandles, RunOneTwoThreeFromTheStartOfTheProcess) {
    lastTimerHandle = 0;
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 1u);
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 2u);
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 3u);
    EXPECT_EQ(lastTimerHandle.load(), 3u);
}

TEST_F(TimerHandles, SkipAHandleStillInUse) {
    lastTimerHandle = 0;
    ASSERT_EQ(service.AddTimer(1, 1000, 0, 0), 1u);
    lastTimerHandle = 0;
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 2u);
}

TEST_F(TimerHandles, WrapAfterFFFFToAnOrdinaryZero) {
    lastTimerHandle = 0xFFFE;
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 0xFFFFu);
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 0u);
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 1u);
    lastTimerHandle = 0xFFFE;
    EXPECT_EQ(service.AddTimer(1, 1000, 0, 0), 2u);  // 0xFFFF, 0 and 1 are live
}

TEST_F(TimerHandles, AreUniqueWithinOneServiceOnly) {
    lastTimerHandle = 0;
    ASSERT_EQ(service.AddTimer(1, 1000, 0, 0), 1u);
    InspectedTimerService other(&client);
    lastTimerHandle = 0;
    EXPECT_EQ(other.AddTimer(1, 1000, 0, 0), 1u);
}

TEST_F(TimerHandles, ServicesAddingOnSeveralThreadsDrawDistinctHandles) {
    lastTimerHandle = 0;
    InspectedTimerService other(&client);
    constexpr int kEach = 200;
    std::vector<uint16_t> first;
    std::vector<uint16_t> second;
    std::thread one([&] {
        for (int i = 0; i < kEach; ++i) first.push_back(service.AddTimer(1, 60000, 0, 0));
    });
    std::thread two([&] {
        for (int i = 0; i < kEach; ++i) second.push_back(other.AddTimer(1, 60000, 0, 0));
    });
    one.join();
    two.join();
    std::set<uint16_t> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all.size(), 2u * kEach);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2u * kEach);
}

// ---- The service with its thread. ----

// A started service, with the tick just below 2^32 so that its first timers
// fall due across the wrap.
class RunningTimerService : public ::testing::Test {
protected:
    void SetUp() override {
        plat::host::SetTickCount(0xFFFFFFFFu - 30u);
        service.reset(new InspectedTimerService(&client));
        service->Start();
    }
    void TearDown() override { service.reset(); }

    RecordingClient client;
    std::unique_ptr<InspectedTimerService> service;
};

TEST_F(RunningTimerService, StartReturnsWithTheThreadUp) {
    EXPECT_NE(service->ThreadId(), 0u);
    EXPECT_NE(service->ThreadHandle(), nullptr);
}

TEST_F(RunningTimerService, OneShotFiresOnceOnTheTimerThread) {
    service->AddTimer(1, 62, 0, 0);

    ASSERT_TRUE(client.WaitForCalls(1, kPromptlyMs));
    const Call call = client.Calls()[0];
    EXPECT_EQ(call.timerId, 1u);
    EXPECT_EQ(call.userValue, 0u);
    EXPECT_EQ(call.threadId, service->ThreadId());
    EXPECT_EQ(service->ArmedCount(), 0u);
    EXPECT_FALSE(client.WaitForCalls(2, kQuietMs));
}

TEST_F(RunningTimerService, OnTimerArmingTheNextTimerOnTheTimerThreadKeepsItGoing) {
    client.action = [this](uint16_t, uint32_t) {
        if (client.Calls().size() < 3) {
            service->AddTimer(1, 20, 0, 0);
        }
    };
    service->AddTimer(1, 20, 0, 0);

    ASSERT_TRUE(client.WaitForCalls(3, kPromptlyMs));
    EXPECT_FALSE(client.WaitForCalls(4, kQuietMs));
}

TEST_F(RunningTimerService, PeriodicTimerKeepsFiring) {
    service->AddTimer(3, 20, 1, 9);
    ASSERT_TRUE(client.WaitForCalls(3, kPromptlyMs));
    for (const Call& call : client.Calls()) {
        EXPECT_EQ(call.timerId, 3u);
        EXPECT_EQ(call.userValue, 9u);
    }
}

TEST_F(RunningTimerService, ExceptionFromOnTimerIsCaughtAndTheThreadGoesOn) {
    client.action = [](uint16_t timerId, uint32_t) {
        if (timerId == 1) {
            plat::RaiseException(0xE0000001u, 0, 0, nullptr);
        }
    };
    service->AddTimer(1, 10, 0, 0);
    ASSERT_TRUE(client.WaitForCalls(1, kPromptlyMs));

    service->AddTimer(2, 10, 0, 0);
    ASSERT_TRUE(client.WaitForCalls(2, kPromptlyMs));
    EXPECT_EQ(client.Calls()[1].timerId, 2u);
}

TEST_F(RunningTimerService, DeletingItWithTimersArmedCallsNoOnTimer) {
    service->AddTimer(1, 60000, 0, 0);
    service->AddTimer(2, 60000, 1, 0);
    service.reset();
    EXPECT_TRUE(client.Calls().empty());
}

TEST(TimerServiceStart, WithoutAThreadRaisesAndDeletingNeitherWaitsNorPosts) {
    RecordingClient client;
    auto service = std::make_unique<InspectedTimerService>(&client);
    plat::host::FailCreateThreadAfter(0);
    uint32_t code = 0;
    try {
        service->Start();
    } catch (const plat::StructuredException& raised) {
        code = raised.code;
    }
    plat::host::FailCreateThreadAfter(-1);
    EXPECT_EQ(code, 0xE000000Au);
    EXPECT_EQ(service->ThreadId(), 0u);
    EXPECT_EQ(service->ThreadHandle(), nullptr);

    // Timers added now stay armed and never fire.
    service->AddTimer(1, 1, 0, 0);
    EXPECT_FALSE(client.WaitForCalls(1, kQuietMs));
    EXPECT_EQ(service->ArmedCount(), 1u);

    const auto before = std::chrono::steady_clock::now();
    service.reset();
    // Far less than the 5000 ms that a stop waits for a thread.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_TRUE(client.Calls().empty());
}

// A scan that is slow but ends within the stop's wait is waited for: the
// thread leaves by itself and is not terminated. (A thread that does not
// leave in time is terminated where it stands; tests/platform proves that
// case on both backends.)
TEST(TimerServiceStop, ScanThatEndsWithinTheStopWaitIsWaitedFor) {
    RecordingClient client;
    plat::Handle entered = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
    plat::Handle release = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
    std::atomic<bool> returned{false};
    client.action = [&](uint16_t, uint32_t) {
        plat::SetEvent(entered);
        plat::WaitForSingleObject(release, plat::INFINITE);
        returned = true;
    };
    auto* service = new InspectedTimerService(&client);
    service->Start();
    service->AddTimer(1, 1, 0, 0);
    ASSERT_EQ(plat::WaitForSingleObject(entered, kPromptlyMs), plat::WAIT_OBJECT_0);

    std::future<void> deleted = std::async(std::launch::async, [service] { delete service; });
    EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(kQuietMs)), std::future_status::timeout);
    plat::SetEvent(release);
    ASSERT_EQ(deleted.wait_for(std::chrono::milliseconds(kPromptlyMs)), std::future_status::ready);
    EXPECT_TRUE(returned.load()) << "the scan was cut short";
    EXPECT_EQ(client.Calls().size(), 1u);
    plat::CloseHandle(entered);
    plat::CloseHandle(release);
}

}  // namespace
