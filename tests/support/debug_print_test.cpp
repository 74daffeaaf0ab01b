#include <gtest/gtest.h>

#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "support/debug_print.h"

namespace {

std::u16string Widened(const std::string& text) {
    std::u16string wide;
    for (char c : text) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// The debugger output captured message by message.
class CapturedDebugOutput : public ::testing::Test {
protected:
    void SetUp() override {
        savedMask = debugMask;
        plat::host::SetDebugSink([this](const std::u16string& text) {
            std::lock_guard<std::mutex> guard(messagesLock);
            messages.push_back(text);
        });
    }
    void TearDown() override {
        plat::host::SetDebugSink(nullptr);
        debugMask = savedMask;
    }

    std::vector<std::u16string> Messages() {
        std::lock_guard<std::mutex> guard(messagesLock);
        return messages;
    }

    uint32_t savedMask = 0;
    std::mutex messagesLock;
    std::vector<std::u16string> messages;
};

TEST_F(CapturedDebugOutput, MaskStartsWithPrintingOn) {
    EXPECT_EQ(savedMask, 7u);
    EXPECT_TRUE(DebugOutputOn());
}

struct MaskCase {
    uint32_t mask;
    bool printed;
};

class DebugMaskBitZero : public CapturedDebugOutput, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(DebugMaskBitZero, DecidesWhetherACallerPrints) {
    debugMask = GetParam().mask;
    // Every caller's convention.
    if (DebugOutputOn()) {
        DebugPrint("IOCTL_OSKRA_GET_VERSION");
    }
    EXPECT_EQ(DebugOutputOn(), GetParam().printed);
    EXPECT_EQ(Messages().size(), GetParam().printed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Masks, DebugMaskBitZero,
                         ::testing::Values(MaskCase{0, false}, MaskCase{1, true}, MaskCase{6, false}, MaskCase{7, true},
                                           MaskCase{0xFFFFFFFEu, false}, MaskCase{0xFFFFFFFFu, true}),
                         [](const ::testing::TestParamInfo<MaskCase>& row) {
                             return "Mask" + std::to_string(row.param.mask);
                         });

TEST_F(CapturedDebugOutput, MessageWithoutPlaceholdersIsSentUnchangedWithoutLineEnd) {
    const int length = DebugPrint("IOCTL_OSKRA_LED_CONTROL");
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0], u"IOCTL_OSKRA_LED_CONTROL");
    EXPECT_EQ(length, 23);
}

TEST_F(CapturedDebugOutput, PrintsDecimalAndLowerCaseHexadecimal) {
    DebugPrint("AmountInInQueue: %d, AmountInOutQueue: %d", 16384, -3);
    DebugPrint("Writing value: 0x%x to register: 0x%x", 0xABu, 0x1Fu);
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[0], u"AmountInInQueue: 16384, AmountInOutQueue: -3");
    EXPECT_EQ(Messages()[1], u"Writing value: 0xab to register: 0x1f");
}

TEST_F(CapturedDebugOutput, WidensEachByteWithoutSignExtension) {
    DebugPrint("caf\xe9 \x7f\xff");
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0], (std::u16string{u'c', u'a', u'f', 0x00E9, u' ', 0x007F, 0x00FF}));
}

TEST_F(CapturedDebugOutput, EmptyMessageIsSentAndCountsZero) {
    EXPECT_EQ(DebugPrint("%s", ""), 0);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0], u"");
}

class LongMessage : public CapturedDebugOutput, public ::testing::WithParamInterface<size_t> {};

TEST_P(LongMessage, IsSentWholeUpTo511CharactersAndCutThere) {
    std::string text;
    for (size_t i = 0; i < GetParam(); ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
    }
    const size_t sent = GetParam() < 511 ? GetParam() : 511;

    const int result = DebugPrint("%s", text.c_str());

    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0], Widened(text.substr(0, sent)));
    EXPECT_EQ(result, static_cast<int>(sent));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongMessage, ::testing::Values(510u, 511u, 512u, 513u, 600u, 5000u),
                         [](const ::testing::TestParamInfo<size_t>& row) {
                             return "Length" + std::to_string(row.param);
                         });

TEST_F(CapturedDebugOutput, FormattingErrorSendsNothingAndCountsZero) {
    // A wide character the "C" locale cannot convert makes formatting fail.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0x20AC), 0};
    EXPECT_EQ(DebugPrint("%ls", unconvertible), 0);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CapturedDebugOutput, CallsFromSeveralThreadsAtOnceEachSendTheirOwnMessage) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                DebugPrint("Bad LED number: %d", t * 1000 + i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::u16string> got = Messages();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> seen(kThreads * 1000, 0);
    for (const std::u16string& message : got) {
        const std::u16string prefix = u"Bad LED number: ";
        ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0);
        int value = 0;
        for (size_t i = prefix.size(); i < message.size(); ++i) {
            value = value * 10 + (message[i] - u'0');
        }
        ++seen.at(static_cast<size_t>(value));
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(seen[static_cast<size_t>(t * 1000 + i)], 1);
        }
    }
}

}  // namespace
