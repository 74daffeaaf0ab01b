// The race check of the deterministic backend: which orders it knows, what
// a report says, and a guarded word held to its lock or its rule. The accesses are reported to it through the hooks the
// instrumented core calls (plain tree only), here called by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"

extern "C" {
void __tsan_read4(void* address);
void __tsan_write4(void* address);
}

namespace {

struct Shared {
    uint32_t value = 0;
    int32_t flag = 0;
    int32_t otherFlag = 0;
};

__attribute__((noinline)) void WriteShared(Shared* shared, uint32_t value) {
    __tsan_write4(&shared->value);
    shared->value = value;
}

__attribute__((noinline)) uint32_t ReadShared(Shared* shared) {
    __tsan_read4(&shared->value);
    return shared->value;
}

template <typename Body>
plat::Handle Start(Body* body) {
    return plat::CreateThread(
        [](void* argument) -> uint32_t {
            (*static_cast<Body*>(argument))();
            return 0;
        },
        body, nullptr);
}

void Join(plat::Handle thread) {
    plat::WaitForSingleObject(thread, plat::INFINITE);
    plat::CloseHandle(thread);
}

// Two workers on one record: `first` and `second` are what each does.
template <typename First, typename Second>
void TwoWorkers(Shared* shared, First first, Second second) {
    plat::det::NameMemory(shared, sizeof *shared, "Shared");
    auto a = [&] { first(shared); };
    auto b = [&] { second(shared); };
    plat::Handle ta = Start(&a);
    plat::Handle tb = Start(&b);
    Join(ta);
    Join(tb);
}

void UnorderedWrites(Shared* s) {
    TwoWorkers(
        s, [](Shared* x) { WriteShared(x, 1); }, [](Shared* x) { WriteShared(x, 2); });
}

void WriteThenReadAfterASleep(Shared* s) {
    // Virtual time orders nothing: the read comes later, but nothing says so.
    TwoWorkers(
        s, [](Shared* x) { WriteShared(x, 1); },
        [](Shared* x) {
            plat::Sleep(10);
            ReadShared(x);
        });
}

void TwoReads(Shared* s) {
    TwoWorkers(
        s, [](Shared* x) { ReadShared(x); }, [](Shared* x) { ReadShared(x); });
}

void UnderOneSection(Shared* s) {
    plat::CriticalSection cs;
    plat::InitializeCriticalSection(&cs);
    auto locked = [&cs](uint32_t value) {
        return [&cs, value](Shared* x) {
            plat::EnterCriticalSection(&cs);
            WriteShared(x, ReadShared(x) + value);
            plat::LeaveCriticalSection(&cs);
        };
    };
    TwoWorkers(s, locked(1), locked(2));
    plat::DeleteCriticalSection(&cs);
}

void SetEventThenWait(Shared* s) {
    plat::Handle event = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    TwoWorkers(
        s,
        [event](Shared* x) {
            WriteShared(x, 1);
            plat::SetEvent(event);
        },
        [event](Shared* x) {
            plat::WaitForSingleObject(event, plat::INFINITE);
            ReadShared(x);
        });
    plat::CloseHandle(event);
}

void WaitThatTimesOut(Shared* s) {
    // The event is set only after the waiter gave up: its read is unordered.
    plat::Handle event = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    TwoWorkers(
        s,
        [event](Shared* x) {
            WriteShared(x, 1);
            plat::Sleep(50);
            plat::SetEvent(event);
        },
        [event](Shared* x) {
            plat::WaitForSingleObject(event, 10);
            ReadShared(x);
        });
    plat::CloseHandle(event);
}

void ThreadStartAndEnd(Shared* s) {
    plat::det::NameMemory(s, sizeof *s, "Shared");
    WriteShared(s, 1);
    auto child = [s] { WriteShared(s, ReadShared(s) + 1); };
    Join(Start(&child));
    WriteShared(s, ReadShared(s) + 1);
}

// The first worker sets `otherFlag`, writes, then sets `flag`; the second
// polls `Polled` and reads: ordered after the write only through `flag`.
template <int32_t Shared::*Polled>
void Interlocked(Shared* s) {
    TwoWorkers(
        s,
        [](Shared* x) {
            plat::InterlockedExchange(&x->otherFlag, 1);
            WriteShared(x, 1);
            plat::InterlockedExchange(&x->flag, 1);
        },
        [](Shared* x) {
            while (plat::InterlockedCompareExchange(&(x->*Polled), 0, 0) == 0) plat::Sleep(1);
            ReadShared(x);
        });
}

// A word the record says changes only under `cs`, changed by a task that
// holds it or not.
template <bool Held>
void GuardedWord(Shared* s) {
    plat::CriticalSection cs;
    plat::InitializeCriticalSection(&cs);
    plat::det::GuardMemory(&s->flag, sizeof s->flag, "Shared::flag", &cs, "its lock");
    auto change = [&] {
        if (Held) plat::EnterCriticalSection(&cs);
        plat::InterlockedExchange(&s->flag, 1);
        plat::InterlockedCompareExchange(&s->flag, 0, 0);  // a load: no change
        if (Held) plat::LeaveCriticalSection(&cs);
    };
    Join(Start(&change));
    plat::DeleteCriticalSection(&cs);
}

// A word held to a rule of the record's own (here: a count of the paths
// that hold it), changed while the rule holds or not.
template <bool Held>
void WordUnderARule(Shared* s) {
    uint32_t holders = 0;
    plat::det::GuardMemoryByRule(
        &s->flag, sizeof s->flag, "Shared::flag", [&] { return holders != 0; }, "its rule");
    auto change = [&] {
        if (Held) ++holders;
        plat::InterlockedExchange(&s->flag, 1);
        plat::InterlockedCompareExchange(&s->flag, 0, 0);  // a load: no change
        if (Held) --holders;
    };
    Join(Start(&change));
}

// Both accesses, by the functions that made them, and the memory by its name.
constexpr const char* kRaceReport =
    "a data race on Shared\\+0x0:\n    (write|read) by task [0-9]+ in [^\n]*(Write|Read)Shared"
    "[^\n]*\n    (write|read) by task [0-9]+ in [^\n]*(Write|Read)Shared";
constexpr const char* kGuardReport = "a write to Shared::flag without its lock held:\n    by task [0-9]+ in ";
constexpr const char* kRuleReport = "a write to Shared::flag without its rule held:\n    by task [0-9]+ in ";

struct Row {
    const char* name;
    void (*body)(Shared*);
    const char* report;  // what the run fails with; null: it does not
};

class RaceCheck : public ::testing::TestWithParam<Row> {};

void RunRow(const Row& row) {
    plat::det::RunOptions options;
    options.seed = 7;
    plat::det::Run(options, [&] {
        Shared shared;
        row.body(&shared);
    });
}

TEST_P(RaceCheck, ReportsExactlyTheUnorderedPairs) {
    const Row& row = GetParam();
    if (row.report != nullptr) {
        EXPECT_DEATH(RunRow(row), row.report);
    } else {
        EXPECT_EXIT(
            {
                RunRow(row);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RaceCheck,
    ::testing::Values(Row{"UnorderedWrites", UnorderedWrites, kRaceReport},
                      Row{"WriteThenReadAfterASleep", WriteThenReadAfterASleep, kRaceReport},
                      Row{"TwoReads", TwoReads, nullptr}, Row{"UnderOneSection", UnderOneSection, nullptr},
                      Row{"SetEventThenWait", SetEventThenWait, nullptr},
                      Row{"WaitThatTimesOut", WaitThatTimesOut, kRaceReport},
                      Row{"ThreadStartAndEnd", ThreadStartAndEnd, nullptr},
                      Row{"InterlockedOnTheWord", Interlocked<&Shared::flag>, nullptr},
                      Row{"InterlockedOnAnotherWord", Interlocked<&Shared::otherFlag>, kRaceReport},
                      Row{"GuardedWordUnderItsLock", GuardedWord<true>, nullptr},
                      Row{"GuardedWordWithoutItsLock", GuardedWord<false>, kGuardReport},
                      Row{"WordUnderItsRule", WordUnderARule<true>, nullptr},
                      Row{"WordOutsideItsRule", WordUnderARule<false>, kRuleReport}),
    [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
