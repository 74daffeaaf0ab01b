#include "tests/storm/storm_lane.h"

#include <algorithm>
#include <cstring>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "engine/interrupt_exclusion.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "sim/h4.h"
#include "sim/module_factory.h"
#include "sim/socket.h"
#include "support/ring_buffer.h"

namespace storm {

namespace {

// Time a call may take: its own time-outs and a wide margin.
constexpr double kReadBudget = 2.0;
constexpr double kWriteBudget = 5.0;
constexpr double kWaitBudget = 6.0;
constexpr double kControlBudget = 5.0;
constexpr double kReopenBudget = 8.0;

// A lost packet belongs to a disruption when it was handed on from this long
// before the disruption began to this long after it ended: the bytes queued
// ahead of the loss point (module queue, card, rings) at the lowest rate the
// storm switches to.
constexpr double kBefore = 1.0;
constexpr double kAfter = 0.5;
// Packets handed on this close to the end may still be on their way.
constexpr double kEndOfRunTail = 1.5;

constexpr plat::COMMTIMEOUTS kTimeouts = {5, 0, 100, 0, 2000};
constexpr uint32_t kWaitMask = plat::EV_RXCHAR | plat::EV_RXFLAG | plat::EV_TXEMPTY | plat::EV_DSR | plat::EV_ERR;
constexpr size_t kNoticePrefix = 15;  // "Card is removed"

}  // namespace

bool Lane::Gate::Enter(bool waiter, uint64_t* generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !closed_ || stopping_; });
    if (stopping_) return false;
    ++(waiter ? waitersInside_ : inside_);
    *generation = generation_;
    return true;
}

void Lane::Gate::Leave(bool waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    --(waiter ? waitersInside_ : inside_);
    changed_.notify_all();
}

void Lane::Gate::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void Lane::Gate::WaitForCallers(bool waiters) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiters ? waitersInside_ == 0 : inside_ == 0; });
}

void Lane::Gate::Reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    closed_ = false;
    changed_.notify_all();
}

void Lane::Gate::StopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

Lane::Lane(sim::World& world, Watchdog& watchdog, const LaneSettings& settings)
    : world_(world), watchdog_(watchdog), settings_(settings), random_(settings.seed) {}

Lane::~Lane() { Stop(); }

std::string Lane::Name() const {
    return settings_.cardType == sim::kEricssonCardType ? "Ericsson card" : "Tervalo card";
}

uint32_t Lane::TopRate() const { return settings_.cardType == sim::kEricssonCardType ? 460800u : 921600u; }

std::vector<uint32_t> Lane::Rates() const {
    if (settings_.cardType == sim::kEricssonCardType) return {57600, 115200, 230400, 460800};
    return {115200, 921600};
}

DeviceContext* Lane::Ctx() const { return reinterpret_cast<DeviceContext*>(device_->Handle()); }

double Lane::Uniform(double low, double high) {
    std::lock_guard<std::mutex> lock(randomLock_);
    return std::uniform_real_distribution<double>(low, high)(random_);
}

void Lane::SleepFor(double seconds) {
    std::unique_lock<std::mutex> lock(sleepLock_);
    sleepWake_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_.load(); });
}

plat::BOOL Lane::Control(Watchdog::Slot* slot, const char* name, double budget, uint32_t code, const void* in,
                         uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned) {
    uint32_t ignored = 0;
    const uintptr_t open = open_.load();
    return Watchdog::Time(slot, name, budget, [&] {
        return device_->IOControl(open, code, in, inLength, out, outLength, returned != nullptr ? returned : &ignored);
    });
}

bool Lane::Start(std::string* error) {
    sim::ModuleOptions moduleOptions;
    // Without the driver's settle wait the module must settle at once too.
    if (!settings_.keepSettle) moduleOptions.knobs.settleMs = 0;
    auto controller = std::make_unique<StormController>(&fromHost_, &toHost_);
    controller_ = controller.get();
    auto module = sim::MakeModule(settings_.cardType, moduleOptions, std::move(controller));
    if (module == nullptr) {
        *error = "no module";
        return false;
    }
    module_ = module.get();
    sim::CardOptions cardOptions;
    cardOptions.typeCode = settings_.cardType;
    cardOptions.pacing = sim::LinkPacing::Paced;
    // The host's scheduler cannot promise the interrupt thread the processor
    // within the half millisecond two receive buffers and the FIFO last at
    // 921600 (less still under a sanitizer): a full card holds the module
    // off rather than lose bytes, so that every loss the storm sees is one
    // the driver caused or counted.
    cardOptions.holdModuleWhenFull = settings_.holdModuleWhenFull;
    card_ = &world_.InsertCard(settings_.socket, std::move(module), cardOptions);
    sim::DeviceKeys keys;
    keys.socket = settings_.socket;
    device_ = world_.Devices().ActivateDevice(keys, error);
    if (device_ == nullptr) return false;
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " start");
    if (!OpenSession(slot)) {
        *error = "the device did not open at its top rate";
        return false;
    }
    controller_->SetPace(TopRate() / 10 + TopRate() / 200);
    controller_->Start(module_);
    threads_.emplace_back([this] { Reader(); });
    threads_.emplace_back([this] { Writer(); });
    threads_.emplace_back([this] { Waiter(); });
    threads_.emplace_back([this] { Poller(); });
    if (settings_.purgePeriod > 0) threads_.emplace_back([this] { Purger(); });
    if (settings_.ratePeriod > 0) threads_.emplace_back([this] { Rater(); });
    if (settings_.removalPeriod > 0) threads_.emplace_back([this] { Carder(); });
    return true;
}

// Opens the device and brings it to the storm's settings. The gate is closed
// (or the threads not yet started).
bool Lane::OpenSession(Watchdog::Slot* slot) {
    const uintptr_t open = Watchdog::Time(slot, "KVZ_Open", kReopenBudget, [&] { return device_->Open(); });
    if (open == 0) return false;
    open_.store(open);
    if (!settings_.keepSettle) Ctx()->settled = 1;
    Control(slot, "SET_TIMEOUTS", kControlBudget, plat::IOCTL_SERIAL_SET_TIMEOUTS, &kTimeouts, sizeof kTimeouts,
            nullptr, 0);
    const uint32_t mask = kWaitMask;
    Control(slot, "SET_WAIT_MASK", kControlBudget, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
    return SwitchRate(slot, TopRate(), false);
}

// True when the card and its module both run at `rate` afterwards.
bool Lane::SwitchRate(Watchdog::Slot* slot, uint32_t rate, bool byDcb) {
    if (byDcb) {
        plat::DCB dcb{};
        Control(slot, "GET_DCB", kControlBudget, plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb);
        dcb.BaudRate = rate;
        Control(slot, "SET_DCB", kControlBudget, plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0);
    } else {
        Control(slot, "OSKRA_SET_BAUDRATE", kControlBudget, IOCTL_OSKRA_SET_BAUDRATE, &rate, sizeof rate, nullptr, 0);
    }
    const sim::CardState state = card_->State();
    return state.cardRate == rate && state.moduleRate == rate;
}

void Lane::CheckRings() {
    DeviceContext* ctx = Ctx();
    uint32_t receive = 0, send = 0;
    {
        InterruptExclusionScope inside(ctx);
        receive = ctx->receiveBuffer->count() + ctx->receiveBuffer->free_space();
        send = ctx->sendBuffer->count() + ctx->sendBuffer->free_space();
    }
    if (receive != kReceiveRingSize || send != kSendRingSize) ringsGrew_ = true;
}

bool Lane::SampleCardCounters() {
    const uint64_t lost = card_->Counters().bytesLost;
    std::lock_guard<std::mutex> lock(cardCountersLock_);
    // Counters start again when the card powers on.
    const uint64_t added = lost >= lastCardBytesLost_ ? lost - lastCardBytesLost_ : lost;
    cardBytesLost_ += added;
    lastCardBytesLost_ = lost;
    return added != 0;
}

void Lane::Reader() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " reader");
    sim::H4Reassembler parser;
    uint64_t session = 0;
    std::vector<uint8_t> buffer(4096);
    std::string tail;  // the last bytes read, to find the removal notice across reads
    while (!stop_.load()) {
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) break;
        const uintptr_t open = open_.load();
        const uint32_t got = Watchdog::Time(slot, "KVZ_Read", kReadBudget, [&] {
            return device_->Read(open, buffer.data(), static_cast<uint32_t>(buffer.size()));
        });
        gate_.Leave(false);
        if (generation != session) {
            parser.Reset();
            tail.clear();
            session = generation;
        }
        if (got > buffer.size()) {
            ++rxMisordered_;
            continue;
        }
        bytesRead_ += got;
        tail.append(reinterpret_cast<const char*>(buffer.data()), got);
        const size_t at = tail.find(std::string(kRemovalNotice, kNoticePrefix));
        if (at != std::string::npos) {
            ++notices_;
            tail.erase(0, at + kNoticePrefix);
        }
        if (tail.size() > kNoticePrefix) tail.erase(0, tail.size() - kNoticePrefix);
        parser.Feed(buffer.data(), got, [&](const std::vector<uint8_t>& packet) {
            if (packet[0] != 0x02) return;
            uint32_t seq = 0;
            if (!CheckPacket(packet.data(), packet.size(), kModuleToHostHandle, &seq)) {
                ++rxDamaged_;
                return;
            }
            const PacketLog::Arrival arrival = toHost_.Arrived(seq);
            if (arrival == PacketLog::Arrival::Duplicate || arrival == PacketLog::Arrival::OutOfOrder) ++rxMisordered_;
            if (arrival == PacketLog::Arrival::NeverSent) ++rxDamaged_;
        });
    }
}

void Lane::Writer() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " writer");
    uint32_t seq = 0;
    while (!stop_.load()) {
        if (quiet_.load()) {
            SleepFor(0.001);
            continue;
        }
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) break;
        const Bytes packet = BuildPacket(kHostToModuleHandle, seq);
        const auto length = static_cast<uint32_t>(packet.size());
        fromHost_.Sent(seq, length, Now());
        const uintptr_t open = open_.load();
        const uint32_t result = Watchdog::Time(slot, "KVZ_Write", kWriteBudget,
                                               [&] { return device_->Write(open, packet.data(), length); });
        gate_.Leave(false);
        if (result == length) {
            bytesWritten_ += length;
        } else {
            // Refused at once during a switch (nothing queued), or ended
            // part-way by a time-out, a removal or a purge: what followed it
            // on the line may be damaged too.
            const double now = Now();
            fromHost_.MarkFailed(seq, now);
            timeline_.Add(Cause::FailedWrite, now, now);
            ++writesFailed_;
            SleepFor(0.02);
        }
        ++seq;
    }
}

void Lane::Waiter() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " waiter");
    while (!stop_.load()) {
        uint64_t generation = 0;
        if (!gate_.Enter(true, &generation)) break;
        uint32_t events = 0;
        uint32_t returned = 0;
        const plat::BOOL ok = Control(slot, "WAIT_ON_MASK", kWaitBudget, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0,
                                      &events, sizeof events, &returned);
        gate_.Leave(true);
        if (ok == plat::kTrue) {
            ++commEvents_;
        } else {
            ++waitsFailed_;
            SleepFor(0.002);
        }
    }
}

void Lane::Poller() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " poller");
    uint16_t lastOverflows = Ctx()->ringOverflowCount.load();
    while (!stop_.load()) {
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) break;
        plat::SERIAL_DEV_STATUS status{};
        uint32_t modem = 0;
        OskraStatistics statistics{};
        plat::DCB dcb{};
        plat::COMMTIMEOUTS timeouts{};
        bool ok = Control(slot, "GET_COMMSTATUS", kControlBudget, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0,
                          &status, sizeof status) == plat::kTrue;
        ok &= Control(slot, "GET_MODEMSTATUS", kControlBudget, plat::IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem,
                      sizeof modem) == plat::kTrue;
        ok &= Control(slot, "OSKRA_GET_STATISTICS", kControlBudget, IOCTL_OSKRA_GET_STATISTICS, nullptr, 0,
                      &statistics, sizeof statistics) == plat::kTrue;
        ok &= Control(slot, "GET_DCB", kControlBudget, plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb) ==
              plat::kTrue;
        ok &= Control(slot, "GET_TIMEOUTS", kControlBudget, plat::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts,
                      sizeof timeouts) == plat::kTrue;
        gate_.Leave(false);
        if (!ok) ++controlFailures_;
        ++polls_;
        CloseMismatchWindow();
        // The card lost bytes (its receive buffers and FIFO were full: the
        // service came too late); the driver counts the overrun indication.
        if (SampleCardCounters()) timeline_.Add(Cause::CardOverrun, Now() - 0.01, Now());
        if (ok) {
            if (generation != overrunSession_) {
                overrunSession_ = generation;
                lastHwOverruns_ = 0;
            }
            if (statistics.hwOverruns > lastHwOverruns_) driverOverruns_ += statistics.hwOverruns - lastHwOverruns_;
            lastHwOverruns_ = statistics.hwOverruns;
        }
        const uint16_t overflows = Ctx()->ringOverflowCount.load();
        if (overflows != lastOverflows) {
            const auto added = static_cast<uint16_t>(overflows - lastOverflows);
            driverDrops_ += added;
            Cause cause;
            if (!timeline_.Attribute(Now(), 0.05, 0.05, {Cause::Removal, Cause::ReceivePurge}, &cause)) {
                dropsOutsideWindows_ += added;
            }
            lastOverflows = overflows;
        }
        SleepFor(0.005);
    }
}

void Lane::Purger() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " purger");
    const uint32_t kinds[] = {
        plat::PURGE_RXCLEAR,
        plat::PURGE_TXCLEAR,
        plat::PURGE_RXABORT | plat::PURGE_RXCLEAR,
        plat::PURGE_TXABORT | plat::PURGE_TXCLEAR,
        plat::PURGE_RXABORT | plat::PURGE_RXCLEAR | plat::PURGE_TXABORT | plat::PURGE_TXCLEAR,
    };
    while (!stop_.load()) {
        SleepFor(Uniform(0.5, 2 * settings_.purgePeriod - 0.5));
        if (stop_.load()) break;
        const uint32_t flags = kinds[static_cast<size_t>(Uniform(0, 4.999))];
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) break;
        const double start = Now();
        Control(slot, "PURGE", kControlBudget, plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0);
        const double end = Now();
        gate_.Leave(false);
        if (flags & (plat::PURGE_RXCLEAR | plat::PURGE_RXABORT)) timeline_.Add(Cause::ReceivePurge, start, end);
        if (flags & (plat::PURGE_TXCLEAR | plat::PURGE_TXABORT)) timeline_.Add(Cause::TransmitPurge, start, end);
        ++purges_;
    }
}

void Lane::Rater() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " rater");
    const std::vector<uint32_t> rates = Rates();
    bool byDcb = false;
    while (!stop_.load()) {
        SleepFor(Uniform(0.5, 2 * settings_.ratePeriod - 0.5));
        if (stop_.load()) break;
        const uint32_t away = rates[static_cast<size_t>(Uniform(0, static_cast<double>(rates.size()) - 1.001))];
        for (const uint32_t rate : {away, TopRate()}) {
            uint64_t generation = 0;
            if (!gate_.Enter(false, &generation)) return;
            const size_t window = timeline_.Open(Cause::RateSwitch);
            // The Ericsson card switches in band: the command must be alone
            // in the send queue and its answer alone in a receive buffer, so
            // the storm quiets the line first, as a stack would. The Tervalo
            // card switches under full traffic.
            const bool quiet = settings_.cardType == sim::kEricssonCardType;
            if (quiet) QuietLine(slot);
            const uint32_t before = card_->State().cardRate;
            const bool taken = SwitchRate(slot, rate, byDcb);
            if (quiet) {
                quiet_.store(false);
                controller_->Release();
            }
            byDcb = !byDcb;
            ++rateSwitches_;
            const sim::CardState state = card_->State();
            if (taken && before != rate) ++rateSwitchesTaken_;
            if (state.present && state.cardRate != state.moduleRate) {
                // Card and module apart (the module missed the command, for
                // instance inside a packet cut short before): every byte
                // between them is garbled until a later switch or reset
                // brings them together; the window stays open till then.
                ++rateMismatches_;
                std::lock_guard<std::mutex> lock(mismatchLock_);
                if (mismatchWindow_ == kNoWindow) {
                    mismatchWindow_ = window;
                } else {
                    timeline_.Close(window);
                }
            } else {
                timeline_.Close(window);
                CloseMismatchWindow();
            }
            gate_.Leave(false);
            if (rate == away) SleepFor(Uniform(0.2, 0.6));
        }
    }
}

void Lane::CloseMismatchWindow() {
    std::lock_guard<std::mutex> lock(mismatchLock_);
    if (mismatchWindow_ == kNoWindow) return;
    const sim::CardState state = card_->State();
    if (state.present && state.cardRate != state.moduleRate) return;
    timeline_.Close(mismatchWindow_);
    mismatchWindow_ = kNoWindow;
}

void Lane::QuietLine(Watchdog::Slot* slot) {
    quiet_.store(true);
    controller_->Hold();
    for (int i = 0; i < 500 && !stop_.load(); ++i) {
        plat::SERIAL_DEV_STATUS status{};
        Control(slot, "GET_COMMSTATUS", kControlBudget, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status,
                sizeof status);
        if (status.ComStat.cbOutQue == 0 && module_->BytesQueuedForCard() == 0 && card_->WaitForLinkIdle(
                                                                                        std::chrono::milliseconds(1))) {
            break;
        }
        SleepFor(0.001);
    }
}

void Lane::Carder() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " carder");
    sim::Socket& socket = world_.GetSocket(settings_.socket);
    while (!stop_.load()) {
        SleepFor(settings_.removalPeriod);
        if (stop_.load()) break;
        SampleCardCounters();
        const size_t window = timeline_.Open(Cause::Removal);
        Watchdog::Time(slot, "RemoveCard", kReopenBudget, [&] { return socket.RemoveCard(); });
        controller_->Hold();
        ++removals_;
        // The calls under way when the card went end by themselves (the
        // removal wakes the reader and ends a waiting write); new ones wait.
        gate_.Close();
        SleepFor(Uniform(0.05, 0.3));
        Watchdog::Time(slot, "ReinsertCard", kReopenBudget, [&] { return socket.ReinsertCard(); });
        Watchdog::Time(slot, "gate drain", kReopenBudget, [&] {
            gate_.WaitForCallers(false);
            return 0;
        });
        const uintptr_t open = open_.load();
        CheckRings();
        Watchdog::Time(slot, "KVZ_Close", kReopenBudget, [&] { return device_->Close(open); });
        Watchdog::Time(slot, "waiter drain", kReopenBudget, [&] {
            gate_.WaitForCallers(true);
            return 0;
        });
        if (!OpenSession(slot)) ++reopenFailures_;
        CloseMismatchWindow();
        controller_->Release();
        timeline_.Close(window);
        gate_.Reopen();
    }
}

void Lane::Stop() {
    if (threads_.empty()) return;
    stopTime_ = Now();
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(sleepLock_);
        sleepWake_.notify_all();
    }
    gate_.StopAll();
    // A waiter still in its wait is let go by a change of mask.
    const uint32_t none = 0;
    uint32_t returned = 0;
    for (int i = 0; i < 50; ++i) {
        device_->IOControl(open_.load(), plat::IOCTL_SERIAL_SET_WAIT_MASK, &none, sizeof none, nullptr, 0, &returned);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    controller_->Stop();
    SampleCardCounters();
    CheckRings();
    device_->Close(open_.load());
    world_.Devices().DeactivateDevice(device_);
}

bool Lane::Report(std::ostream& out) {
    timeline_.Add(Cause::EndOfRun, stopTime_ - kEndOfRunTail, 1e18);
    struct Tally {
        uint64_t packets = 0, bytes = 0, arrived = 0, arrivedBytes = 0;
        uint64_t lostBytes[static_cast<int>(Cause::Count)] = {};
        uint64_t unaccountedPackets = 0, unaccountedBytes = 0;
        double firstUnaccounted = -1;
    };
    auto tally = [&](const PacketLog& log, const std::vector<Cause>& causes) {
        Tally t;
        for (const PacketLog::Entry& e : log.Entries()) {
            if (e.sent < 0) continue;
            ++t.packets;
            t.bytes += e.bytes;
            if (e.arrivals > 0) {
                ++t.arrived;
                t.arrivedBytes += e.bytes;
                continue;
            }
            Cause cause;
            if (e.writeFailed) {
                t.lostBytes[static_cast<int>(Cause::FailedWrite)] += e.bytes;
            } else if (timeline_.Attribute(e.sent, kBefore, kAfter, causes, &cause)) {
                t.lostBytes[static_cast<int>(cause)] += e.bytes;
            } else {
                ++t.unaccountedPackets;
                t.unaccountedBytes += e.bytes;
                if (t.firstUnaccounted < 0) t.firstUnaccounted = e.sent;
            }
        }
        return t;
    };
    const Tally rx = tally(toHost_, {Cause::Removal, Cause::ReceivePurge, Cause::RateSwitch, Cause::CardOverrun,
                                     Cause::EndOfRun});
    const Tally tx = tally(fromHost_, {Cause::Removal, Cause::TransmitPurge, Cause::RateSwitch, Cause::FailedWrite,
                                       Cause::EndOfRun});
    uint64_t cardLost = 0;
    {
        std::lock_guard<std::mutex> lock(cardCountersLock_);
        cardLost = cardBytesLost_;
    }
    auto print = [&](const char* direction, const Tally& t) {
        out << "  " << direction << ": " << t.packets << " packets, " << t.bytes << " bytes sent; " << t.arrivedBytes
            << " bytes arrived intact";
        for (int c = 0; c < static_cast<int>(Cause::Count); ++c) {
            if (t.lostBytes[c] != 0) out << "; " << t.lostBytes[c] << " cut by " << CauseName(static_cast<Cause>(c));
        }
        out << "; unaccounted " << t.unaccountedBytes << " bytes (" << t.unaccountedPackets << " packets";
        if (t.firstUnaccounted >= 0) out << ", first sent at " << t.firstUnaccounted << " s";
        out << ")\n";
    };
    out << Name() << " (top rate " << TopRate() << "):\n";
    print("module to host", rx);
    print("host to module", tx);
    out << "  damaged packets: " << rxDamaged_ << " at the reader, " << controller_->DamagedFromHost()
        << " at the module; out of order or twice: " << rxMisordered_ << " and " << controller_->MisorderedFromHost()
        << "\n";
    out << "  pulls " << removals_ << " (removal notices read " << notices_ << ", failed reopens " << reopenFailures_
        << "), purges " << purges_ << ", line-rate switches " << rateSwitches_ << " (taken " << rateSwitchesTaken_
        << ", card and module apart afterwards " << rateMismatches_ << "), failed writes " << writesFailed_ << "\n";
    out << "  comm events " << commEvents_ << " (failed waits " << waitsFailed_ << "), status polls " << polls_
        << " (failed " << controlFailures_ << ")\n";
    out << "  rings grew: " << (ringsGrew_ ? "yes" : "no") << "; driver drops (ring overflows) " << driverDrops_ << ", outside a removal or purge "
        << dropsOutsideWindows_ << "; bytes the card lost to overruns " << cardLost << " (overruns the driver counted "
        << driverOverruns_ << ")\n";

    bool pass = true;
    auto fail = [&](const std::string& why) {
        out << "  FAIL: " << why << "\n";
        pass = false;
    };
    if (rx.unaccountedBytes != 0) fail("module-to-host bytes lost with no cause");
    if (tx.unaccountedBytes != 0) fail("host-to-module bytes lost with no cause");
    if (rxMisordered_ != 0 || controller_->MisorderedFromHost() != 0) fail("packets out of order or twice");
    if (dropsOutsideWindows_ != 0) fail("the driver dropped bytes while flow control held");
    if (cardLost != 0 && driverOverruns_ == 0) fail("the card lost bytes and the driver counted no overrun");
    if (ringsGrew_) fail("a ring grew");
    if (reopenFailures_ != 0) fail("the device did not reopen after the card came back");
    if (removals_ != 0 && notices_ == 0) fail("no removal notice reached the reader");
    if (rx.arrived == 0 || tx.arrived == 0) fail("no traffic got through");
    return pass;
}

}  // namespace storm
