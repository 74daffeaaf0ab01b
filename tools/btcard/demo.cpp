#include "tools/btcard/demo.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/hci.h"
#include "tools/btcard/hci_host.h"
#include "tools/btcard/hex_text.h"
#include "tools/btcard/modelled_device.h"
#include "tools/btcard/overrun_causes.h"
#include "tools/btcard/port_requests.h"
#include "tools/btcard/session_report.h"
#include "tools/btcard/stack_priority.h"
#include "tools/btcard/stop_signals.h"
#include "tools/btcard/traffic_log.h"

namespace btcard {

namespace {

using std::chrono::milliseconds;
namespace hci = sim::hci;

constexpr milliseconds kCommandTimeout{2000};
constexpr int kRoundTripCommands = 32;

// Bytes seen on the card's link while a step watches it.
class LinkWatch {
public:
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        toModule_.clear();
        fromModule_.clear();
        armed_ = true;
    }
    void Disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }
    void Add(bool toModule, const uint8_t* bytes, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!armed_) return;
        std::vector<uint8_t>& into = toModule ? toModule_ : fromModule_;
        into.insert(into.end(), bytes, bytes + n);
    }
    std::vector<uint8_t> ToModule() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return toModule_;
    }
    std::vector<uint8_t> FromModule() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fromModule_;
    }

private:
    mutable std::mutex mutex_;
    bool armed_ = false;
    std::vector<uint8_t> toModule_;
    std::vector<uint8_t> fromModule_;
};

// Packets the host saw while a step watches them.
class PacketWatch {
public:
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.clear();
        armed_ = true;
    }
    void Disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }
    void Add(const std::vector<uint8_t>& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_) packets_.push_back(packet);
    }
    std::vector<std::vector<uint8_t>> Packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }

private:
    mutable std::mutex mutex_;
    bool armed_ = false;
    std::vector<std::vector<uint8_t>> packets_;
};

// Where `pattern` starts in `bytes`, or -1; a 0x100 in the pattern matches
// any byte.
long Find(const std::vector<uint8_t>& bytes, const std::vector<int>& pattern) {
    if (bytes.size() < pattern.size()) return -1;
    for (size_t i = 0; i + pattern.size() <= bytes.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < pattern.size() && match; ++j) {
            match = pattern[j] == 0x100 || bytes[i + j] == pattern[j];
        }
        if (match) return static_cast<long>(i);
    }
    return -1;
}

std::string HciVersionName(uint8_t version) {
    static const char* const kNames[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0",
                                         "4.1",  "4.2", "5.0", "5.1", "5.2", "5.3", "5.4"};
    if (version < sizeof kNames / sizeof kNames[0]) return kNames[version];
    return "0x" + HexByte(version);
}

std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
    if (rank == 0) rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The loopback's test data: a fixed pseudo-random sequence, so that a byte
// out of place shows.
std::vector<uint8_t> TestPattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = 0x2545F491u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }
    return bytes;
}

// What the summary says, for the JSON form too.
struct DemoSummary {
    uint64_t bytesToCard = 0;
    uint64_t bytesFromCard = 0;
    uint32_t lineRate = 0;
    bool transferred = false;
    double goodputBytesPerSecond = 0;
    double lineShare = 0;
    double roundTripMedianMs = 0;
    double roundTripP99Ms = 0;
    size_t commands = 0;
    bool haveStatistics = false;
    DriverStatistics statistics;
    std::vector<sim::OverrunRecord> overruns;  // the card model's, with who was late
};

// A stop signal arrived: the session ends after the step under way.
bool Stopping() { return StopSignal() != 0; }

class DemoSession {
public:
    DemoSession(const DemoOptions& options, ModelledDevice& device, SessionReport& report, TrafficLog* log)
        : options_(options), device_(device), report_(report), log_(log), port_(device.Port()), host_(port_) {
        host_.SetTrafficLog(log);
    }

    const DemoSummary& Summary() const { return summary_; }

    void Run() {
        // The tap may still run once after it is taken away: it holds the
        // watch it fills.
        std::shared_ptr<LinkWatch> link = link_;
        device_.SetLinkTap(
            [link](bool toModule, const uint8_t* bytes, size_t n, uint64_t) { link->Add(toModule, bytes, n); });
        host_.SetPacketObserver([this](const std::vector<uint8_t>& packet) { packets_.Add(packet); });
        if (!host_.Start()) {
            report_.Step(false, "reader", "the driver refused the time-outs or the wait mask");
            return;
        }
        // A write of no bytes waits out the card's settle time after the
        // reset of the open, so the first command's round trip is the
        // line's and not the card's start-up.
        auto settleStart = std::chrono::steady_clock::now();
        bool settled = port_.Write(nullptr, 0) == 0;
        double settleMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - settleStart).count();
        report_.Step(settled, "KVZ_Open",
                     settled ? "device open, card settled after its reset (" + Ms(settleMs) + ")"
                             : "the driver refused an empty write");

        if (!Stopping() && ResetStep() && !Stopping() && VersionStep() && !Stopping() && AddressStep() && !Stopping() &&
            BufferSizeStep() && !Stopping()) {
            RateStep();
            if (!Stopping()) RoundTripStep();
            if (!Stopping() && device_.Options().controller == ControllerChoice::Builtin) LoopbackSteps();
        }
        if (!Stopping()) DriverViewSteps();
        host_.Stop();
        device_.SetLinkTap(nullptr);
        Summarise();
    }

private:
    // Sends a command and checks its status; false (a failed step) when it
    // got no answer or a status other than success.
    bool CommandStep(const std::string& name, uint16_t opcode, const std::vector<uint8_t>& parameters,
                     CommandResult* result, size_t returnLength) {
        *result = host_.Command(opcode, parameters, kCommandTimeout);
        if (!result->answered) {
            report_.Step(false, name, result->error);
            return false;
        }
        roundTrips_.push_back(result->roundTripMs);
        if (!result->complete || result->status != hci::kSuccess) {
            report_.Step(false, name, "status 0x" + HexByte(result->status));
            return false;
        }
        if (result->returnParameters.size() < returnLength) {
            report_.Step(false, name,
                         "answer too short (" + std::to_string(result->returnParameters.size()) + " bytes)");
            return false;
        }
        return true;
    }

    bool ResetStep() {
        CommandResult result;
        if (!CommandStep("HCI_Reset", hci::kReset, {}, &result, 1)) return false;
        report_.Step(true, "HCI_Reset", "status 0x00, " + Ms(result.roundTripMs));
        return true;
    }

    bool VersionStep() {
        CommandResult result;
        if (!CommandStep("Read_Local_Version_Information", hci::kReadLocalVersionInformation, {}, &result, 9))
            return false;
        const auto& r = result.returnParameters;
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      "HCI %s (revision 0x%04x), LMP %s (subversion 0x%04x), "
                      "manufacturer 0x%04x, %s",
                      HciVersionName(r[1]).c_str(), r[2] | r[3] << 8, HciVersionName(r[4]).c_str(), r[7] | r[8] << 8,
                      r[5] | r[6] << 8, Ms(result.roundTripMs).c_str());
        report_.Step(true, "Read_Local_Version_Information", detail);
        return true;
    }

    bool AddressStep() {
        CommandResult result;
        if (!CommandStep("Read_BD_ADDR", hci::kReadBdAddr, {}, &result, 7)) return false;
        sim::BdAddr address;
        std::copy(result.returnParameters.begin() + 1, result.returnParameters.begin() + 7, address.begin());
        address_ = BdAddrText(address);
        std::string expected = options_.faults.expectedBdAddr;
        if (expected.empty() && device_.Options().controller == ControllerChoice::Builtin) {
            expected = BdAddrText(device_.BuiltinAddress());
        }
        bool ok = expected.empty() ? address != sim::BdAddr{} : SameText(address_, expected);
        std::string detail = address_;
        if (!ok) detail += expected.empty() ? ", an empty address" : ", expected " + expected;
        report_.Step(ok, "Read_BD_ADDR", detail + ", " + Ms(result.roundTripMs));
        return true;
    }

    bool BufferSizeStep() {
        CommandResult result;
        if (!CommandStep("Read_Buffer_Size", hci::kReadBufferSize, {}, &result, 8)) return false;
        const auto& r = result.returnParameters;
        aclLength_ = static_cast<uint16_t>(r[1] | r[2] << 8);
        aclPackets_ = static_cast<uint16_t>(r[4] | r[5] << 8);
        unsigned scoLength = r[3];
        unsigned scoPackets = static_cast<unsigned>(r[6] | r[7] << 8);
        bool ok = aclLength_ > 0 && aclPackets_ > 0;
        report_.Step(ok, "Read_Buffer_Size",
                     "ACL " + std::to_string(aclLength_) + " bytes x " + std::to_string(aclPackets_) + ", SCO " +
                         std::to_string(scoLength) + " bytes x " + std::to_string(scoPackets) + ", " +
                         Ms(result.roundTripMs));
        return ok;
    }

    // The host stack's way of changing the line rate: a new DCB. On the
    // Ericsson card the driver tells the module with a vendor command of its
    // own and swallows the answer; the card's link shows both.
    void RateStep() {
        uint32_t rate = device_.Options().rate;
        uint32_t from = DefaultRate(device_.Options().card);
        link_->Arm();
        packets_.Arm();
        auto start = std::chrono::steady_clock::now();
        bool accepted = SetLineRateByDcb(port_, rate);
        double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The answer may still be on its way to the card when the switch
        // gives up: give the link a moment before looking.
        std::this_thread::sleep_for(milliseconds(20));
        link_->Disarm();
        packets_.Disarm();
        sim::CardState card = device_.CardState();
        bool ratesAgree = card.cardRate == rate && card.moduleRate == rate;
        std::string name = "line rate " + std::to_string(from) + " -> " + std::to_string(rate);
        std::string detail = std::string("IOCTL_SERIAL_SET_DCB ") + (accepted ? "accepted" : "refused") + " in " +
                             Ms(took) + "; card UART " + std::to_string(card.cardRate) + ", module UART " +
                             std::to_string(card.moduleRate);
        report_.Step(accepted && ratesAgree, name, detail);
        lineRate_ = ratesAgree ? rate : card.cardRate;
        Note("line rate " + std::to_string(lineRate_) + " bit/s");

        std::vector<uint8_t> sent = link_->ToModule();
        std::vector<uint8_t> answered = link_->FromModule();
        std::vector<std::vector<uint8_t>> seen = packets_.Packets();
        if (device_.Options().card == CardKind::Ericsson) {
            long command = Find(sent, {0x01, 0x09, 0xFC, 0x01, 0x100});
            long answer = Find(answered, {0x04, 0x0E, 0x04, 0x100, 0x09, 0xFC, 0x100});
            std::string commandText = command < 0 ? "driver sent no vendor command"
                                                  : "driver sent " + HexBytes(sent.data() + command, 5);
            std::string answerText = answer < 0 ? "module gave no answer"
                                                : "module answered " + HexBytes(answered.data() + answer, 7);
            bool answerOk = answer >= 0 && answered[static_cast<size_t>(answer) + 6] == hci::kSuccess;
            bool stackSawNothing = seen.empty();
            std::string detail2 = commandText + ", " + answerText + "; " +
                                  (stackSawNothing ? "the stack saw neither"
                                                   : "the stack saw " + HexBytes(seen[0].data(), seen[0].size()) +
                                                         (seen.size() > 1 ? " and more" : ""));
            report_.Step(command >= 0 && answerOk && stackSawNothing, "card link: vendor command 0xFC09", detail2);
        } else {
            // The Tervalo card switches by its rate code and latch alone: no
            // command may go to the module, and the stack sees nothing. A byte
            // still finishing on the wire from before the switch is no command.
            bool noCommand = Find(sent, {0x01, 0x09, 0xFC}) < 0;
            bool quiet = noCommand && seen.empty();
            std::string crossed = sent.empty() && answered.empty()
                                      ? "nothing crossed the link"
                                      : std::to_string(sent.size() + answered.size()) +
                                            " stray bytes crossed the link, no command among them";
            report_.Step(quiet, "card link: rate latch",
                         quiet ? "LINE_CTRL rate code and latch pulse; " + crossed
                               : (noCommand ? "the stack saw a packet during the switch"
                                            : "a vendor command went to the module"));
        }
    }

    void RoundTripStep() {
        std::vector<double> trips;
        std::string failure;
        for (int i = 0; i < kRoundTripCommands && failure.empty(); ++i) {
            CommandResult result = host_.Command(hci::kReadLocalVersionInformation, {}, kCommandTimeout);
            if (!result.answered) {
                failure = result.error;
            } else if (result.status != hci::kSuccess) {
                failure = "status 0x" + HexByte(result.status);
            } else {
                trips.push_back(result.roundTripMs);
                roundTrips_.push_back(result.roundTripMs);
            }
        }
        std::string name = std::to_string(kRoundTripCommands) + " commands at " + std::to_string(lineRate_);
        if (!failure.empty()) {
            report_.Step(false, name, "command " + std::to_string(trips.size() + 1) + ": " + failure);
            return;
        }
        report_.Step(true, name,
                     "Read_Local_Version_Information round trip median " + Ms(Median(trips)) + ", p99 " +
                         Ms(Percentile(trips, 0.99)));
    }

    void LoopbackSteps() {
        CommandResult result;
        if (!CommandStep("Write_Loopback_Mode local", hci::kWriteLoopbackMode, {hci::kLocalLoopback}, &result, 1)) {
            return;
        }
        std::vector<uint8_t> connection;
        if (!host_.WaitEvent(hci::kConnectionCompleteEvent, &connection, kCommandTimeout) || connection.size() < 6 ||
            connection[3] != hci::kSuccess) {
            report_.Step(false, "Write_Loopback_Mode local", "no Connection Complete for the loopback");
            return;
        }
        uint16_t handle = static_cast<uint16_t>((connection[4] | connection[5] << 8) & 0x0FFF);
        report_.Step(true, "Write_Loopback_Mode local",
                     "loopback connection handle 0x" + HexWord(handle) + ", " + Ms(result.roundTripMs));

        TransferStep(handle);
        if (Stopping()) return;
        if (!transferOk_) {
            // The stream may be out of step: what follows would fail only
            // because of it. Start the card afresh instead.
            RecoveryStep();
            return;
        }

        if (CommandStep("Write_Loopback_Mode off", hci::kWriteLoopbackMode, {hci::kNoLoopback}, &result, 1)) {
            report_.Step(true, "Write_Loopback_Mode off", "status 0x00, " + Ms(result.roundTripMs));
        }
    }

    // Sends the test data as ACL packets no longer than the controller's
    // buffers, never more at once than it has buffers for (its credits come
    // back with Number_Of_Completed_Packets), and checks every byte as it
    // comes back. The transfer stops at the first fault it sees: an overrun
    // the driver counts, a byte that comes back changed, bytes outside
    // packets (the host's H4 stream out of step): waiting out the deadline
    // after one of those only hides what happened.
    void TransferStep(uint16_t handle) {
        const size_t total = options_.transferBytes;
        std::string name = "ACL loopback " + std::to_string(total) + " bytes";
        std::vector<uint8_t> data = TestPattern(total);
        // Line time for the data both ways plus headers, three times over,
        // and some seconds for a slow machine.
        double lineSeconds = static_cast<double>(total + total / 64 + 64) * 10.0 / lineRate_;
        if (lineSeconds > 10) {
            char estimate[96];
            std::snprintf(estimate, sizeof estimate, "about %.0f s at %u bit/s (the line's time each way)", lineSeconds,
                          lineRate_);
            report_.Note(name, estimate);
        }
        auto deadline = std::chrono::steady_clock::now() + milliseconds(static_cast<int64_t>(lineSeconds * 3000)) +
                        milliseconds(10000);

        DriverStatistics before;
        bool haveBefore = GetStatistics(port_, &before);
        uint64_t garbageBefore = host_.GarbageBytes();

        // The first fault seen, by either thread; it ends both.
        std::mutex faultMutex;
        std::string fault;
        std::atomic<bool> faulted{false};
        auto fail = [&](const std::string& why) {
            std::lock_guard<std::mutex> lock(faultMutex);
            if (fault.empty()) fault = why;
            faulted = true;
        };

        std::atomic<size_t> received{0};
        std::thread receiver([&] {
            std::vector<uint8_t> payload;
            size_t back = 0;
            while (back < total && !faulted && !Stopping()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    fail("only " + std::to_string(back) + " of " + std::to_string(total) + " bytes came back in time");
                    break;
                }
                if (!host_.TakeAcl(&payload, milliseconds(20))) {
                    if (host_.CardLost()) fail("the card was lost");
                    continue;
                }
                size_t length = std::min(payload.size(), total - back);
                auto mismatch = std::mismatch(payload.begin(), payload.begin() + static_cast<long>(length),
                                              data.begin() + static_cast<long>(back));
                if (mismatch.first != payload.begin() + static_cast<long>(length) || payload.size() > length) {
                    fail("byte " + std::to_string(back + static_cast<size_t>(mismatch.first - payload.begin())) +
                         " came back changed");
                    break;
                }
                back += length;
                received = back;
            }
        });

        // The watch: the driver's overrun count and the host's stream.
        auto lastLook = std::chrono::steady_clock::now();
        auto look = [&] {
            auto now = std::chrono::steady_clock::now();
            if (now - lastLook < milliseconds(5)) return;
            lastLook = now;
            DriverStatistics statistics;
            if (haveBefore && GetStatistics(port_, &statistics) && statistics.hwOverruns > before.hwOverruns) {
                fail("the card overran " + std::to_string(statistics.hwOverruns - before.hwOverruns) +
                     " time(s): bytes from the module were lost");
            }
            uint64_t garbage = host_.GarbageBytes() - garbageBefore;
            if (garbage > 0) {
                fail("bytes were lost on the line: " + std::to_string(garbage) +
                     " bytes came outside packets, H4 cannot resynchronise");
            }
        };

        auto start = std::chrono::steady_clock::now();
        uint32_t credits = aclPackets_;
        size_t sent = 0;
        bool overrunInjected = false;
        auto lastProgress = start;
        auto progress = [&] {
            auto now = std::chrono::steady_clock::now();
            if (now - lastProgress < milliseconds(100)) return;
            lastProgress = now;
            report_.Progress(name, sent + received.load(), 2 * total,
                             std::chrono::duration<double>(now - start).count());
        };
        while (sent < total && !faulted && !Stopping()) {
            if (options_.faults.overrunDuringTransfer && !overrunInjected && sent >= total / 4) {
                device_.InjectOverrun();
                overrunInjected = true;
            }
            if (credits == 0) {
                credits += host_.TakeCompletedPackets(handle, milliseconds(10));
                if (credits == 0 && std::chrono::steady_clock::now() > deadline) {
                    fail("the controller gave back no buffer credits in time");
                }
            } else {
                size_t chunk = std::min<size_t>(aclLength_, total - sent);
                if (!host_.SendAcl(handle, data.data() + sent, chunk)) {
                    fail("the driver refused a write");
                } else {
                    sent += chunk;
                    --credits;
                }
            }
            look();
            progress();
        }
        while (received.load() < total && !faulted && !Stopping()) {
            std::this_thread::sleep_for(milliseconds(5));
            look();
            progress();
        }
        faulted = true;  // the receiver's end, whatever the reason
        receiver.join();
        report_.EndProgress();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        transferBytes_ = total;
        transferSeconds_ = seconds;

        std::string error;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            error = fault;
        }
        if (error.empty() && received.load() < total) error = "stopped by a signal";
        // A changed byte is often the first sign of an overrun the driver
        // counts a moment later: name the cause when there is one.
        DriverStatistics after;
        if (!error.empty() && haveBefore && GetStatistics(port_, &after) && after.hwOverruns > before.hwOverruns &&
            error.find("overran") == std::string::npos) {
            error = "the card overran " + std::to_string(after.hwOverruns - before.hwOverruns) +
                    " time(s): bytes from the module were lost (" + error + ")";
        } else if (error.find("came back changed") != std::string::npos) {
            error = "bytes were lost on the line (" + error + ")";
        }
        if (!error.empty()) {
            Note("transfer stopped: " + error);
            char where[96];
            std::snprintf(where, sizeof where, "; stopped after %.2f s, %zu out, %zu back", seconds, sent,
                          received.load());
            error += where;
        }
        char detail[128];
        std::snprintf(detail, sizeof detail, "%zu out, %zu back intact in %.2f s", sent, received.load(), seconds);
        transferOk_ = error.empty();
        report_.Step(transferOk_, name, transferOk_ ? detail : error);
    }

    // After a broken transfer: the card reset (which leaves the loopback)
    // and the host's stream started afresh, proven by a command.
    void RecoveryStep() {
        bool reset = ResetCard(port_);
        uint32_t low = DefaultRate(device_.Options().card);
        bool rate = reset && SetLineRateByDcb(port_, low) && (lineRate_ == low || SetLineRateByDcb(port_, lineRate_));
        // The card settles after its reset before it takes a write.
        if (rate) port_.Write(nullptr, 0);
        host_.Resynchronise();
        Note("card reset after the broken transfer");
        CommandResult result;
        if (!rate) {
            report_.Step(false, "recovery", "the card reset or the line rate after it was refused");
        } else if (CommandStep("recovery", hci::kReset, {}, &result, 1)) {
            report_.Step(true, "recovery",
                         "card reset to start H4 afresh; HCI_Reset status 0x00, " + Ms(result.roundTripMs));
        }
    }

    void DriverViewSteps() {
        DriverVersion version;
        bool versionOk = GetVersion(port_, &version);
        uint32_t expectedType = CardTypeCode(device_.Options().card);
        bool versionRight = versionOk && version.version == kOskraDriverVersion && version.hwIdentifier == expectedType;
        char detail[128];
        if (versionOk) {
            std::snprintf(detail, sizeof detail, "IOCTL_OSKRA_GET_VERSION: driver %u.%u.%u, card type %u (%s)",
                          version.version >> 16, (version.version >> 8) & 0xFF, version.version & 0xFF,
                          version.hwIdentifier,
                          version.hwIdentifier == 2   ? "Ericsson"
                          : version.hwIdentifier == 3 ? "Tervalo"
                                                      : "unknown");
        } else {
            std::snprintf(detail, sizeof detail, "IOCTL_OSKRA_GET_VERSION refused");
        }
        report_.Step(versionRight, "driver version", detail);

        bool statsOk = GetStatistics(port_, &statistics_);
        haveStatistics_ = statsOk;
        if (statsOk) {
            std::snprintf(detail, sizeof detail,
                          "IOCTL_OSKRA_GET_STATISTICS: overruns %u, bytes dropped %u, flow stops %u, card %s",
                          statistics_.hwOverruns, statistics_.bytesDropped, statistics_.flowStops,
                          statistics_.cardAbsent ? "absent" : "present");
        } else {
            std::snprintf(detail, sizeof detail, "IOCTL_OSKRA_GET_STATISTICS refused");
        }
        report_.Step(statsOk && statistics_.cardAbsent == 0, "driver statistics", detail);
    }

    void Note(const std::string& text) {
        if (log_ != nullptr) log_->AddNote(text);
    }

    void Summarise() {
        summary_.bytesToCard = host_.BytesWritten();
        summary_.bytesFromCard = host_.BytesRead();
        summary_.lineRate = lineRate_;
        summary_.transferred = transferSeconds_ > 0 && transferOk_ && lineRate_ > 0;
        if (summary_.transferred) {
            summary_.goodputBytesPerSecond = static_cast<double>(transferBytes_) / transferSeconds_;
            summary_.lineShare = summary_.goodputBytesPerSecond / (lineRate_ / 10.0);
        }
        summary_.roundTripMedianMs = Median(roundTrips_);
        summary_.roundTripP99Ms = Percentile(roundTrips_, 0.99);
        summary_.commands = roundTrips_.size();
        summary_.overruns = device_.Overruns();
        summary_.haveStatistics = haveStatistics_;
        summary_.statistics = statistics_;

        report_.Heading("summary");
        report_.Summary("bytes", std::to_string(host_.BytesWritten()) + " to the card, " +
                                     std::to_string(host_.BytesRead()) + " from the card");
        char text[200];
        if (transferSeconds_ > 0 && transferOk_ && lineRate_ > 0) {
            double goodput = static_cast<double>(transferBytes_) / transferSeconds_;
            double lineBytes = lineRate_ / 10.0;
            std::snprintf(text, sizeof text, "%.1f kB/s each way, %.0f%% of the line's %.1f kB/s (%u bit/s)",
                          goodput / 1000, 100 * goodput / lineBytes, lineBytes / 1000, lineRate_);
            report_.Summary("goodput", text);
        } else if (device_.Options().controller == ControllerChoice::Btvirt) {
            report_.Summary("goodput", "no transfer (btvirt has no local loopback)");
        } else {
            report_.Summary("goodput", "no transfer completed");
        }
        std::snprintf(text, sizeof text, "median %s, p99 %s over %zu commands", Ms(Median(roundTrips_)).c_str(),
                      Ms(Percentile(roundTrips_, 0.99)).c_str(), roundTrips_.size());
        report_.Summary("command round trip", text);
        if (haveStatistics_) {
            std::snprintf(text, sizeof text, "overruns %u, bytes dropped %u, flow stops %u", statistics_.hwOverruns,
                          statistics_.bytesDropped, statistics_.flowStops);
            report_.Summary("driver counters", text);
        }
    }

    static bool SameText(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }

    const DemoOptions& options_;
    ModelledDevice& device_;
    SessionReport& report_;
    TrafficLog* const log_;
    SerialPort& port_;
    HciHost host_;
    std::shared_ptr<LinkWatch> link_ = std::make_shared<LinkWatch>();
    PacketWatch packets_;
    std::vector<double> roundTrips_;
    std::string address_;
    uint16_t aclLength_ = 0;
    uint16_t aclPackets_ = 0;
    uint32_t lineRate_ = 0;
    size_t transferBytes_ = 0;
    double transferSeconds_ = 0;
    bool transferOk_ = false;
    DriverStatistics statistics_;
    bool haveStatistics_ = false;
    DemoSummary summary_;
};

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void PrintJson(const DemoOptions& options, const SessionReport& report, const DemoSummary& summary,
               const std::string& btvirtSocket) {
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u", kOskraDriverVersion >> 16, (kOskraDriverVersion >> 8) & 0xFF,
                  kOskraDriverVersion & 0xFF);
    std::string out = "{\"version\": " + JsonText(version);
    out += ", \"card\": " + JsonText(CardName(options.card.card));
    if (options.card.controller == ControllerChoice::Builtin) {
        out += ", \"controller\": \"builtin\"";
    } else {
        out += ", \"controller\": \"btvirt\", \"controller_socket\": " + JsonText(btvirtSocket);
    }
    out += ", \"passed\": " + std::string(report.AllPassed() ? "true" : "false");
    out += ", \"steps\": [";
    bool first = true;
    for (const ReportedStep& step : report.Steps()) {
        out += first ? "" : ", ";
        first = false;
        out += "{\"name\": " + JsonText(step.name) + ", \"ok\": " + (step.ok ? "true" : "false") +
               ", \"detail\": " + JsonText(step.detail) + "}";
    }
    char numbers[640];
    std::snprintf(numbers, sizeof numbers,
                  "], \"bytes_to_card\": %llu, \"bytes_from_card\": %llu, \"line_rate\": %u, "
                  "\"transfer_bytes\": %u, \"goodput_bytes_per_second\": %.1f, \"goodput_share_of_line\": %.4f, "
                  "\"round_trip_median_ms\": %.3f, \"round_trip_p99_ms\": %.3f, \"commands\": %zu",
                  static_cast<unsigned long long>(summary.bytesToCard),
                  static_cast<unsigned long long>(summary.bytesFromCard), summary.lineRate,
                  summary.transferred ? options.transferBytes : 0u, summary.goodputBytesPerSecond, summary.lineShare,
                  summary.roundTripMedianMs, summary.roundTripP99Ms, summary.commands);
    out += numbers;
    if (summary.haveStatistics) {
        std::snprintf(numbers, sizeof numbers, ", \"overruns\": %u, \"bytes_dropped\": %u, \"flow_stops\": %u",
                      summary.statistics.hwOverruns, summary.statistics.bytesDropped, summary.statistics.flowStops);
        out += numbers;
    }
    out += ", \"overrun_causes\": " + OverrunCausesJson(summary.overruns);
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int RunDemo(const DemoOptions& options) {
    // A stop signal, or standard output closed under the demo (`| head`),
    // closes the device and stops a btvirt the demo started.
    if (!InstallStopSignals(true)) {
        std::fprintf(stderr, "btcard: cannot set up signal handling\n");
        return kExitFailed;
    }
    SessionReport report(stdout, !options.json);
    std::string error;
    DeviceFaults faults;
    faults.moduleIgnoresRateCommand = options.faults.moduleIgnoresRateCommand;
    std::unique_ptr<ModelledDevice> device = ModelledDevice::Create(options.card, faults, &error);
    if (!device) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    // The demo's commands and writes come from this thread from here on (the
    // device and its threads exist: none of them inherits the priority).
    RunAsStackThread();
    std::unique_ptr<TrafficLog> log = TrafficLog::Open(options.capture, options.card.verbose, &error);
    if (!log) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    // The session is shown live to a reader of the monitor: it waits for one.
    if (MonitorPty* monitor = log->Monitor()) {
        std::fprintf(stderr, "btcard: monitor on %s: waiting for its reader (btmon -d %s)\n", monitor->Path().c_str(),
                     monitor->Path().c_str());
        if (!monitor->WaitForReader(StopDescriptor())) {
            device.reset();
            log.reset();
            std::fprintf(stderr, "btcard: stopped by signal %d\n", StopSignal());
            EndByStopSignal();
        }
    }
    report.Title("btcard demo: " + std::string(CardName(options.card.card)) + " card (type " +
                 std::to_string(CardTypeCode(options.card.card)) + "), " + device->ControllerDescription() +
                 ", line rate " + std::to_string(options.card.rate) + " bit/s");
    report.Step(true, "KVZ_Init", "BTCARD.DLL loaded by the device manager, device activated");
    DemoSummary summary;
    if (!device->Open()) {
        report.Step(false, "KVZ_Open", "the driver refused to open the device");
    } else {
        DemoSession session(options, *device, report, log.get());
        session.Run();
        summary = session.Summary();
        device->Close();
    }
    if (Stopping()) {
        // Everything the demo started goes before the signal ends it.
        std::string controller = device->ControllerDescription();
        device.reset();
        log.reset();
        if (StopSignal() != SIGPIPE)
            std::fprintf(stderr, "btcard: stopped by signal %d; device closed\n", StopSignal());
        EndByStopSignal();
    }
    if (options.json) {
        PrintJson(options, report, summary, device->ControllerSocket());
        return report.AllPassed() ? kExitSuccess : kExitFailed;
    }
    if (report.AllPassed()) {
        std::printf("result: all %d steps checked out\n", report.StepCount());
        return kExitSuccess;
    }
    std::printf("result: %zu of %d steps failed:\n", report.Failures().size(), report.StepCount());
    for (const auto& failure : report.Failures()) std::printf("  %s\n", failure.c_str());
    return kExitFailed;
}

}  // namespace btcard
