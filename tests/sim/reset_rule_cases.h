// The reset rule's table: the driver's reset sequence with one step changed,
// and whether the module still answers HCI_Reset after it. The card model's
// tests run it in real time (card_rules_test.cpp) and in virtual time
// (virtual_time/reset_rule_test.cpp), with the module's settle time and the
// command and answer they share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>

#include "sim/card.h"
#include "sim/register_trace.h"
#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {

inline const Bytes kReset = {0x01, 0x03, 0x0C, 0x00};
inline const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
// The module's settle time: longer than the reset sequence's 300 ms latch,
// so a command sent right after the sequence finds the module not yet
// settled.
constexpr uint32_t kSettleMs = 600;

inline bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

struct ResetRuleCase {
    const char* name;
    uint8_t typeCode;
    ResetSteps steps;
    bool waitSettle;          // the command goes out after the module's settle time
    bool answered;            // the Command Complete comes back intact
    ViolationKind violation;  // counted when not answered (ignored when answered)
    bool counted;             // whether a violation is counted at all
};
// Printed by its name, so the test names stay the same from build to build.
inline void PrintTo(const ResetRuleCase& c, std::ostream* os) { *os << c.name; }

// The driver's steps with one changed.
template <typename Change>
ResetSteps ChangedSteps(Change change) {
    ResetSteps steps;
    change(steps);
    return steps;
}

inline ResetRuleCase ResetCase(const char* name, uint8_t type, ResetSteps steps, bool waitSettle, bool answered,
                               ViolationKind violation = ViolationKind::ResetPulseTooShort, bool counted = false) {
    return ResetRuleCase{name, type, steps, waitSettle, answered, violation, counted};
}

inline const ResetSteps kShortPulse = ChangedSteps([](ResetSteps& s) { s.pulse = 0ms; });
inline const ResetSteps kNoLatchBeforeReset = ChangedSteps([](ResetSteps& s) { s.latchBeforeReset = false; });
inline const ResetSteps kShortLatch = ChangedSteps([](ResetSteps& s) { s.latchHold = 20ms; });
inline const ResetSteps kNoBufferRelease = ChangedSteps([](ResetSteps& s) { s.releaseBuffers = false; });
inline const ResetSteps kNoInitialConfiguration = ChangedSteps([](ResetSteps& s) { s.initialConfiguration = false; });

inline const ResetRuleCase kResetRuleCases[] = {
    ResetCase("EricssonAsTheDriverDoesIt", kEricssonCardType, ResetSteps{}, true, true),
    ResetCase("TervaloAsTheDriverDoesIt", kTervaloCardType, ResetSteps{}, true, true),
    ResetCase("EricssonPulseTooShort", kEricssonCardType, kShortPulse, true, false, ViolationKind::ResetPulseTooShort,
              true),
    ResetCase("TervaloPulseTooShort", kTervaloCardType, kShortPulse, true, false, ViolationKind::ResetPulseTooShort,
              true),
    ResetCase("EricssonLatchNotHeldThroughReset", kEricssonCardType, kNoLatchBeforeReset, true, false,
              ViolationKind::RateLatchNotHeldThroughReset, true),
    ResetCase("TervaloLatchNotHeldThroughReset", kTervaloCardType, kNoLatchBeforeReset, true, false,
              ViolationKind::RateLatchNotHeldThroughReset, true),
    ResetCase("EricssonLatchReleasedEarly", kEricssonCardType, kShortLatch, true, false,
              ViolationKind::RateLatchReleasedEarly, true),
    ResetCase("TervaloLatchReleasedEarly", kTervaloCardType, kShortLatch, true, false,
              ViolationKind::RateLatchReleasedEarly, true),
    ResetCase("EricssonBuffersNotReleased", kEricssonCardType, kNoBufferRelease, true, false),
    ResetCase("TervaloBuffersNotReleased", kTervaloCardType, kNoBufferRelease, true, false),
    ResetCase("EricssonNoInitialConfiguration", kEricssonCardType, kNoInitialConfiguration, true, false),
    ResetCase("TervaloNoInitialConfiguration", kTervaloCardType, kNoInitialConfiguration, true, false),
    ResetCase("EricssonCommandBeforeTheModuleSettled", kEricssonCardType, ResetSteps{}, false, false),
    ResetCase("TervaloCommandBeforeTheModuleSettled", kTervaloCardType, ResetSteps{}, false, false),
};

inline const char* ResetRuleCaseName(const ::testing::TestParamInfo<ResetRuleCase>& row) { return row.param.name; }

}  // namespace cardtest
}  // namespace sim
