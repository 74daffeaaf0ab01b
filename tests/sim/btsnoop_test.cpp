#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/btsnoop.h"
#include "sim/builtin_controller.h"
#include "sim/hci.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kReset = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Bytes kAcl = {0x02, 0x01, 0x20, 0x05, 0x00, 0x01, 0x00, 0x40, 0x00, 0x7A};

uint32_t Be32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

uint64_t Be64(const Bytes& b, size_t at) { return (uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4); }

struct Record {
    uint32_t flags;
    uint64_t timestamp;
    Bytes packet;
};

// A capture file of the test's own, removed afterwards.
class CaptureFileWorld : public ::testing::Test {
protected:
    CaptureFileWorld() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = ::testing::TempDir() + "btcard-" + info->name() + "-" + std::to_string(::getpid()) + ".btsnoop";
    }
    ~CaptureFileWorld() override { std::remove(path.c_str()); }

    Bytes ReadFile() const {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<Record> ReadRecords() const {
        const Bytes file = ReadFile();
        std::vector<Record> records;
        size_t at = 16;
        while (at + 24 <= file.size()) {
            const uint32_t included = Be32(file, at + 4);
            Record r{Be32(file, at + 8), Be64(file, at + 16),
                     Bytes(file.begin() + static_cast<long>(at + 24),
                           file.begin() + static_cast<long>(at + 24 + included))};
            records.push_back(r);
            at += 24 + included;
        }
        return records;
    }

    // What btmon makes of the capture, with dates in UTC.
    std::string Btmon() const {
        const std::string command = "TZ=UTC btmon -T -r '" + path + "' 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
                out.append(buffer, n);
            }
            ::pclose(pipe);
        }
        return out;
    }

    static bool BtmonInstalled() { return std::system("command -v btmon >/dev/null 2>&1") == 0; }

    std::string path;
};

TEST_F(CaptureFileWorld, WritesTheHeaderOfAnH4Capture) {
    {
        BtsnoopWriter writer(path);
        ASSERT_TRUE(writer.IsOpen());
    }
    const Bytes file = ReadFile();
    ASSERT_EQ(file.size(), 16u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'b', 't', 's', 'n', 'o', 'o', 'p', 0}));
    EXPECT_EQ(Be32(file, 8), 1u);
    EXPECT_EQ(Be32(file, 12), 1002u);
}

TEST_F(CaptureFileWorld, CutsEachDirectionIntoPacketsWithDirectionAndKindFlags) {
    const uint64_t t = 1700000000000000ull;  // microseconds since the Unix epoch
    {
        BtsnoopWriter writer(path);
        // Split across calls and interleaved, as bytes cross a link.
        writer.AddBytes(true, kReset.data(), 2, t);
        writer.AddBytes(false, kResetComplete.data(), 3, t + 1);
        writer.AddBytes(true, kReset.data() + 2, 2, t + 2);
        writer.AddBytes(false, kResetComplete.data() + 3, 4, t + 3);
        writer.AddBytes(true, kAcl.data(), kAcl.size(), t + 4);
        writer.AddBytes(false, kAcl.data(), kAcl.size(), t + 5);
        EXPECT_EQ(writer.PacketsWritten(), 4u);
    }
    const auto records = ReadRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].packet, kReset);
    EXPECT_EQ(records[0].flags, 0x02u);  // sent by the host, command
    EXPECT_EQ(records[0].timestamp, t + 2 + BtsnoopWriter::kEpochOffset);
    EXPECT_EQ(records[1].packet, kResetComplete);
    EXPECT_EQ(records[1].flags, 0x03u);  // received by the host, event
    EXPECT_EQ(records[2].packet, kAcl);
    EXPECT_EQ(records[2].flags, 0x00u);  // sent, data
    EXPECT_EQ(records[3].flags, 0x01u);  // received, data
}

TEST_F(CaptureFileWorld, RecordsBytesThatBeginNoPacketAsTheyCame) {
    const Bytes noisy = {0x00, 0xFF, 0x7F, 0x80, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    {
        BtsnoopWriter writer(path);
        writer.AddBytes(false, noisy.data(), noisy.size());
        EXPECT_EQ(writer.GarbageBytes(false), 4u);
        EXPECT_EQ(writer.GarbageBytes(true), 0u);
    }
    const auto records = ReadRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].packet, (Bytes{0x00, 0xFF, 0x7F, 0x80}));
    EXPECT_EQ(records[0].flags, 0x01u);  // received, no command or event
    EXPECT_EQ(records[1].packet, kResetComplete);
}

TEST_F(CaptureFileWorld, RecordsAPacketCutShortWhenTheCaptureEnds) {
    {
        BtsnoopWriter writer(path);
        writer.AddBytes(false, kResetComplete.data(), 5);
    }
    const auto records = ReadRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packet, Bytes(kResetComplete.begin(), kResetComplete.begin() + 5));
}

TEST_F(CaptureFileWorld, TakesWholePacketsToo) {
    BtsnoopWriter writer(path);
    writer.AddPacket(false, kResetComplete.data(), kResetComplete.size(), 5);
    const auto records = ReadRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packet, kResetComplete);
    EXPECT_EQ(records[0].timestamp, 5 + BtsnoopWriter::kEpochOffset);
}

TEST_F(CaptureFileWorld, BothDirectionsMayBeFedFromTheirOwnThreads) {
    {
        BtsnoopWriter writer(path);
        auto feed = [&](bool fromHost, const Bytes& packet) {
            for (int i = 0; i < 200; ++i) {
                for (uint8_t b : packet) {
                    writer.AddBytes(fromHost, &b, 1);
                }
            }
        };
        std::thread host(feed, true, kReset);
        std::thread controller(feed, false, kResetComplete);
        host.join();
        controller.join();
        EXPECT_EQ(writer.PacketsWritten(), 400u);
    }
    for (const auto& r : ReadRecords()) {
        EXPECT_TRUE(r.packet == kReset || r.packet == kResetComplete);
    }
}

TEST_F(CaptureFileWorld, RefusesAPathItCannotCreate) {
    BtsnoopWriter writer("/nonexistent-dir/capture.btsnoop");
    EXPECT_FALSE(writer.IsOpen());
    writer.AddBytes(true, kReset.data(), kReset.size());
    EXPECT_EQ(writer.PacketsWritten(), 0u);
}

TEST_F(CaptureFileWorld, BtmonDecodesTheCapture) {
    if (!BtmonInstalled()) {
        GTEST_SKIP() << "btmon is not installed (Debian package bluez)";
    }
    const uint64_t t = 1700000000000000ull;  // 2023-11-14 22:13:20 UTC
    {
        BtsnoopWriter writer(path);
        // The built-in controller's answers, as a module would send them.
        BuiltinController controller;
        controller.SetSink([&](const Bytes& p) { writer.AddBytes(false, p.data(), p.size(), t); });
        for (const Bytes& command :
             {hci::Command(hci::kReset), hci::Command(hci::kReadBdAddr), hci::Command(hci::kReadLocalSupportedCommands),
              hci::Command(hci::kWriteLoopbackMode, {0x01}), kAcl}) {
            writer.AddBytes(true, command.data(), command.size(), t);
            controller.FromHost(command.data(), command.size());
        }
    }
    const std::string out = Btmon();
    for (const char* expected :
         {"< HCI Command: Reset (0x03|0x0003)", "> HCI Event: Command Complete (0x0e)", "Status: Success (0x00)",
          "Address: 00:DB:CA:12:34:56", "2023-11-14 22:13:20.000000",
          // The supported commands, as btmon names their bits.
          "Commands: 6 entries", "Reset (Octet 5 - Bit 7)", "Read Local Version Information (Octet 14 - Bit 3)",
          "Read Buffer Size (Octet 14 - Bit 7)", "Read BD ADDR (Octet 15 - Bit 1)",
          "Read Loopback Mode (Octet 16 - Bit 0)", "Write Loopback Mode (Octet 16 - Bit 1)",
          "> HCI Event: Connect Complete (0x03)", "< ACL Data TX: Handle 1", "> ACL Data RX: Handle 1",
          "Num handles: 1"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << "missing \"" << expected << "\" in:\n" << out;
    }
}

TEST_F(CaptureFileWorld, BtmonPrintsTheMonitorFormatsNotesInPlace) {
    if (!BtmonInstalled()) {
        GTEST_SKIP() << "btmon is not installed (Debian package bluez)";
    }
    const Bytes notice = {'C', 'a', 'r', 'd', 0x00};
    {
        BtsnoopWriter writer(path, CaptureFormat::Monitor);
        ASSERT_TRUE(writer.IsOpen());
        writer.AddBytes(true, kReset.data(), kReset.size());
        writer.AddNote("line rate 460800 bit/s");
        writer.AddBytes(false, kResetComplete.data(), kResetComplete.size());
        writer.AddBytes(false, notice.data(), notice.size());
        EXPECT_EQ(writer.PacketsWritten(), 2u);
    }
    const std::string out = Btmon();
    const size_t command = out.find("< HCI Command: Reset");
    const size_t note = out.find("= btcard: line rate 460800 bit/s");
    // btmon cuts the title line to its terminal's width.
    const size_t answer = out.find("> HCI Event: Command Comp");
    const size_t garbage = out.find("= btcard: host got 5 bytes outside");
    ASSERT_NE(command, std::string::npos) << out;
    ASSERT_NE(note, std::string::npos) << out;
    ASSERT_NE(answer, std::string::npos) << out;
    ASSERT_NE(garbage, std::string::npos) << out;
    EXPECT_LT(command, note);
    EXPECT_LT(note, answer);
    EXPECT_LT(answer, garbage);
}

}  // namespace
}  // namespace sim
