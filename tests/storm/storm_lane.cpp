#include "tests/storm/storm_lane.h"

#include <algorithm>
#include <cstring>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "engine/interrupt_exclusion.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "sim/module_factory.h"
#include "sim/socket.h"
#include "support/ring_buffer.h"
#include "tools/stack_priority.h"

namespace storm {

namespace {

// Time a call may take: its own time-outs and a wide margin.
constexpr double kReadBudget = 2.0;
constexpr double kWriteBudget = 5.0;
constexpr double kWaitBudget = 6.0;
constexpr double kControlBudget = 5.0;
constexpr double kReopenBudget = 8.0;
// How long a pull may take to show its removal notice to the reader.
constexpr double kNoticeWait = 3.0;
// How long the Ericsson line-rate switch waits for a quiet line.
constexpr int kQuietTries = 3000;

constexpr plat::COMMTIMEOUTS kTimeouts = {5, 0, 100, 0, 2000};
constexpr uint32_t kWaitMask = plat::EV_RXCHAR | plat::EV_RXFLAG | plat::EV_TXEMPTY | plat::EV_DSR | plat::EV_ERR;
constexpr size_t kNoticePrefix = 15;  // "Card is removed"
// The most bytes one receive buffer hands over.
constexpr uint64_t kReceiveBufferBytes = 31;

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

Lane::Disturbance::Disturbance(Lane* lane) : lane_(lane), lock_(lane->disturbLock_) {
    lane_->disturbing_.fetch_add(1);
    lane_->disturbances_.fetch_add(1);
}

Lane::Disturbance::~Disturbance() {
    // The storm's own card resets (an open, a failed Ericsson switch) are
    // accounted by the disturbance that made them.
    lane_->knownResetTick_.store(lane_->ResetTick());
    lane_->disturbances_.fetch_add(1);
    lane_->disturbing_.fetch_sub(1);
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
    auto controller = std::make_unique<StormController>(&toHost_);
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
    // The driver's card reset sets the card's RTS stop level, so a full card
    // holds the module off rather than lose bytes and every loss the storm
    // sees is one the driver caused or counted. With card overruns asked
    // for, the module ignores RTS.
    cardOptions.moduleIgnoresRts = !settings_.holdModuleWhenFull;
    card_ = &world_.InsertCard(settings_.socket, std::move(module), cardOptions);
    // What the module receives is checked where it receives it, byte by
    // byte off the link, so that a cut packet costs only itself.
    card_->SetLinkTap([this](bool toModule, const uint8_t* bytes, size_t n, uint64_t) {
        if (toModule) OnLinkBytes(bytes, n);
    });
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
    // A stack whose bring-up fails closes the port and tries once more: on a
    // starved machine the module's answer to the Ericsson switch can miss
    // the driver's wait for it. Each such retry is counted and reported; a
    // second failure fails the storm.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt != 0) ++reopenRetries_;
        const uintptr_t open = Watchdog::Time(slot, "KVZ_Open", kReopenBudget, [&] { return device_->Open(); });
        if (open == 0) continue;
        open_.store(open);
        if (!settings_.keepSettle) Ctx()->settled = 1;
        Control(slot, "SET_TIMEOUTS", kControlBudget, plat::IOCTL_SERIAL_SET_TIMEOUTS, &kTimeouts, sizeof kTimeouts,
                nullptr, 0);
        const uint32_t mask = kWaitMask;
        Control(slot, "SET_WAIT_MASK", kControlBudget, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr,
                0);
        // As a stack brings the line up: the DCB with the top rate. A DCB
        // with the rate the driver has stored already leaves the card alone,
        // so the stored DCB must follow the card.
        if (SwitchRate(slot, TopRate(), true)) return true;
        if (attempt == 0) Watchdog::Time(slot, "KVZ_Close", kReopenBudget, [&] { return device_->Close(open); });
    }
    return false;
}

bool Lane::SwitchRate(Watchdog::Slot* slot, uint32_t rate, bool byDcb) {
    plat::BOOL ok = plat::kFalse;
    plat::DCB dcb{};
    if (byDcb) {
        if (Control(slot, "GET_DCB", kControlBudget, plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb) !=
            plat::kTrue) {
            return false;
        }
        // A DCB with the rate the driver has stored leaves the card alone:
        // when a vendor-code switch left the stored rate behind, this switch
        // goes by the vendor code.
        if (dcb.BaudRate == rate && card_->State().cardRate != rate) byDcb = false;
    }
    // At the stack's priority for the switch, as the stack's threads switch
    // the rate on the device.
    tools::AsStackThread asStack;
    if (byDcb) {
        // As a stack writes it: the DCB read back, software flow control
        // off (the driver refuses XON/XOFF, which its defaults carry), the
        // new rate.
        dcb.BaudRate = rate;
        dcb.flags &= ~(plat::DCB_fOutX | plat::DCB_fInX);
        ok = Control(slot, "SET_DCB", kControlBudget, plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0);
    } else {
        ok = Control(slot, "OSKRA_SET_BAUDRATE", kControlBudget, IOCTL_OSKRA_SET_BAUDRATE, &rate, sizeof rate, nullptr,
                     0);
    }
    const sim::CardState state = card_->State();
    return ok == plat::kTrue && state.cardRate == rate && state.moduleRate == rate;
}

bool Lane::CardAndModuleApart() const {
    const sim::CardState state = card_->State();
    return state.present && state.cardRate != state.moduleRate;
}

uint32_t Lane::ResetTick() const {
    DeviceContext* ctx = Ctx();
    InterruptExclusionScope inside(ctx);
    return ctx->resetTick;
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

// An injected drop stands for a packet the driver lost while nothing
// disturbed the line. A cut begins at the next packet expected, so a cut
// made while the dropped packet was still the next expected would take it
// in as the disturbance's: the drop is held back until a later packet
// arrives with no cut made in between, and otherwise given back and owed to
// a later packet.
void Lane::CountArrivals(PacketAccount& account, const std::vector<StreamScanner::Found>& found, Flow& flow) {
    for (const StreamScanner::Found& packet : found) {
        const uint64_t intact = intactPackets_.fetch_add(1) + 1;
        if (flow.heldDrop != kNoPacket) {
            if (account.CutCount() != flow.cutsAtDrop) {
                ReleaseHeldDrop(account, flow);
                flow.dropsOwed += 1;
            }
            flow.heldDrop = kNoPacket;
        }
        if (settings_.injectDropEvery != 0 && intact % settings_.injectDropEvery == 0) flow.dropsOwed += 1;
        if (flow.dropsOwed != 0) {
            flow.dropsOwed -= 1;
            flow.heldDrop = packet.seq;
            flow.heldLength = packet.length;
            flow.cutsAtDrop = account.CutCount();
            ++injectedDrops_;
            continue;
        }
        const PacketAccount::Arrival arrival = account.Arrived(packet.seq);
        if (arrival != PacketAccount::Arrival::First) {
            ++flow.misordered;
            continue;
        }
        flow.arrivedBytes += packet.length;
        if (disturbing_.load() == 0) flow.calmBytes += packet.length;
    }
}

void Lane::ReleaseHeldDrop(PacketAccount& account, Flow& flow) {
    if (flow.heldDrop == kNoPacket) return;
    account.Arrived(flow.heldDrop);
    flow.arrivedBytes += flow.heldLength;
    flow.heldDrop = kNoPacket;
    --injectedDrops_;
}

void Lane::OnLinkBytes(const uint8_t* bytes, size_t n) {
    std::vector<StreamScanner::Found> found;
    std::lock_guard<std::mutex> lock(linkLock_);
    moduleParser_.Feed(bytes, n, [](const std::vector<uint8_t>&) {});
    txScanner_.Feed(bytes, n, &found);
    CountArrivals(fromHost_, found, tx_);
}

void Lane::Reader() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " reader");
    uint64_t session = 0;
    std::vector<uint8_t> buffer(4096);
    std::vector<StreamScanner::Found> found;
    std::string tail;            // the last bytes read, to find the removal notice across reads
    bool awaitingFirst = false;  // no intact packet yet in this session
    while (!stop_.load()) {
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) break;
        std::unique_lock<std::mutex> lock(readerLock_);
        const uintptr_t open = open_.load();
        const uint32_t got = Watchdog::Time(slot, "KVZ_Read", kReadBudget, [&] {
            return device_->Read(open, buffer.data(), static_cast<uint32_t>(buffer.size()));
        });
        gate_.Leave(false);
        if (generation != session) {
            rxScanner_.Reset();
            tail.clear();
            session = generation;
            awaitingFirst = true;
        }
        if (got > buffer.size()) {
            ++rx_.misordered;
            continue;
        }
        bytesRead_ += got;
        found.clear();
        rxScanner_.Feed(buffer.data(), got, &found);
        if (awaitingFirst && !found.empty()) {
            // After the card reset of an open the driver drops the bytes
            // before the first packet indicator it sees: the packets the
            // module sent first in the new session and that never came
            // whole, up to the first one that did.
            awaitingFirst = false;
            const uint32_t first = rxSessionFirst_.load();
            if (first != kNoPacket && found.front().seq > first) {
                toHost_.Cut(Cause::BeforeFirstIndicator, first, found.front().seq - 1);
            }
        }
        CountArrivals(toHost_, found, rx_);
        tail.append(reinterpret_cast<const char*>(buffer.data()), got);
        const size_t at = tail.find(std::string(kRemovalNotice, kNoticePrefix));
        if (at != std::string::npos) {
            // Nothing follows the notice until the device is opened again:
            // every packet from the next one expected on was on the wire or
            // in the card when it went.
            std::lock_guard<std::mutex> notice(noticeLock_);
            ++notices_;
            rxNextAtNotice_ = toHost_.NextExpected();
            noticeSeen_.notify_all();
            tail.erase(0, at + kNoticePrefix);
        }
        if (tail.size() > kNoticePrefix) tail.erase(0, tail.size() - kNoticePrefix);
    }
}

void Lane::Writer() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " writer");
    uint32_t seq = 0;
    while (!stop_.load()) {
        // Busy first, then the look at quiet_: the rater sets them the other
        // way round, so one of the two always sees the other.
        writerBusy_.store(true);
        if (quiet_.load()) {
            writerBusy_.store(false);
            SleepFor(0.001);
            continue;
        }
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) {
            writerBusy_.store(false);
            break;
        }
        const Bytes packet = BuildPacket(kHostToModuleHandle, seq);
        const auto length = static_cast<uint32_t>(packet.size());
        fromHost_.Sent(seq);
        writing_.store(seq);
        const uintptr_t open = open_.load();
        const uint32_t result = Watchdog::Time(slot, "KVZ_Write", kWriteBudget,
                                               [&] { return device_->Write(open, packet.data(), length); });
        gate_.Leave(false);
        writerBusy_.store(false);
        if (result == length) {
            bytesWritten_ += length;
        } else {
            // Refused at once (nothing queued), or ended part-way by a
            // time-out, a removal or a purge: the packet is cut.
            fromHost_.Cut(Cause::FailedWrite, seq, seq);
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

// The floors count only the time no disturbance was under way from one
// sample to the next, at the rate the card's line ran.
void Lane::SampleFloors(uint64_t* lastDisturbances, double* last) {
    const double now = Now();
    const uint64_t disturbances = disturbances_.load();
    if (disturbing_.load() == 0 && disturbances == *lastDisturbances) {
        const double seconds = now - *last;
        calmSeconds_ += seconds;
        calmCapacity_ += seconds * card_->State().cardRate / 10.0;
    }
    *lastDisturbances = disturbances;
    *last = now;
}

void Lane::Poller() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " poller");
    uint16_t lastOverflows = Ctx()->ringOverflowCount.load();
    uint64_t lastDisturbances = disturbances_.load();
    uint64_t floorDisturbances = lastDisturbances;
    double lastSample = Now();
    uint32_t rxNextAtLastPoll = toHost_.NextExpected();
    uint32_t txNextAtLastPoll = fromHost_.NextExpected();
    knownResetTick_.store(ResetTick());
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
        ok &= Control(slot, "OSKRA_GET_STATISTICS", kControlBudget, IOCTL_OSKRA_GET_STATISTICS, nullptr, 0, &statistics,
                      sizeof statistics) == plat::kTrue;
        ok &= Control(slot, "GET_DCB", kControlBudget, plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb) ==
              plat::kTrue;
        ok &= Control(slot, "GET_TIMEOUTS", kControlBudget, plat::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts,
                      sizeof timeouts) == plat::kTrue;
        gate_.Leave(false);
        if (!ok) ++controlFailures_;
        ++polls_;
        SampleFloors(&floorDisturbances, &lastSample);
        // The card lost bytes (its receive buffers and FIFO were full: the
        // service came too late); the driver counts the overrun indication.
        if (SampleCardCounters()) toHost_.Cut(Cause::CardOverrun, rxNextAtLastPoll, controller_->LastHanded());
        // A card reset the storm did not ask for: the driver's own, after a
        // receive buffer out of turn. It empties both rings and resets the
        // module; the bytes before the first packet indicator after it are
        // dropped. Only looked for while no disturbance came in between.
        const uint64_t disturbancesNow = disturbances_.load();
        if (disturbing_.load() == 0 && disturbancesNow == lastDisturbances) {
            const uint32_t tick = ResetTick();
            if (tick != knownResetTick_.load()) {
                knownResetTick_.store(tick);
                ++driverResets_;
                toHost_.Cut(Cause::DriverReset, rxNextAtLastPoll, controller_->LastHanded());
                fromHost_.Cut(Cause::DriverReset, txNextAtLastPoll, writing_.load());
                Note("a card reset the storm did not ask for at " + std::to_string(Now()) + " s");
            }
        }
        rxNextAtLastPoll = toHost_.NextExpected();
        txNextAtLastPoll = fromHost_.NextExpected();
        if (ok) {
            if (generation != overrunSession_) {
                overrunSession_ = generation;
                lastHwOverruns_ = 0;
            }
            if (statistics.hwOverruns > lastHwOverruns_) driverOverruns_ += statistics.hwOverruns - lastHwOverruns_;
            lastHwOverruns_ = statistics.hwOverruns;
        }
        const uint16_t overflows = Ctx()->ringOverflowCount.load();
        const uint64_t disturbances = disturbances_.load();
        if (overflows != lastOverflows) {
            const auto added = static_cast<uint16_t>(overflows - lastOverflows);
            driverDrops_ += added;
            if (disturbing_.load() == 0 && disturbances == lastDisturbances) dropsOutsideDisturbances_ += added;
            lastOverflows = overflows;
        }
        lastDisturbances = disturbances;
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
        plat::PURGE_RXABORT,
        plat::PURGE_TXABORT,
    };
    while (!stop_.load()) {
        SleepFor(Uniform(0.5, 2 * settings_.purgePeriod - 0.5));
        if (stop_.load()) break;
        const uint32_t flags = kinds[static_cast<size_t>(Uniform(0, 6.999))];
        Disturbance disturbance(this);
        uint64_t generation = 0;
        if (!gate_.Enter(false, &generation)) break;
        const bool receiveClear = (flags & plat::PURGE_RXCLEAR) != 0;
        const bool transmit = (flags & (plat::PURGE_TXCLEAR | plat::PURGE_TXABORT)) != 0;
        // A receive clear: the reader stands still, and the driver tells how
        // many bytes its ring holds; only the bytes the card hands over in
        // between can join them.
        std::unique_lock<std::mutex> reader(readerLock_, std::defer_lock);
        plat::SERIAL_DEV_STATUS status{};
        uint64_t handOversBefore = 0;
        if (receiveClear) {
            reader.lock();
            handOversBefore = card_->Counters().handOvers;
            Control(slot, "GET_COMMSTATUS", kControlBudget, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status,
                    sizeof status);
        }
        // The send ring only ever holds the bytes of one write: the one under
        // way when the purge came, or the one before it.
        const uint32_t writingBefore = writing_.load();
        Control(slot, "PURGE", kControlBudget, plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0);
        const uint32_t writingAfter = writing_.load();
        if (receiveClear) {
            // The buffers handed over in between, and the two the card may
            // have handed over before the count that the service had not
            // yet emptied into the ring.
            const uint64_t joined = (card_->Counters().handOvers - handOversBefore + 2) * kReceiveBufferBytes;
            const uint64_t removed = status.ComStat.cbInQue + joined;
            purgedBytes_ += status.ComStat.cbInQue;
            if (removed != 0) {
                const uint32_t first = toHost_.NextExpected();
                toHost_.Cut(Cause::ReceivePurge, first,
                            controller_->PacketAtOffset(first, rxScanner_.Pending() + removed - 1));
            }
            reader.unlock();
        }
        if (transmit && writingBefore != kNoPacket) {
            fromHost_.Cut(Cause::TransmitPurge, writingBefore == 0 ? 0 : writingBefore - 1, writingAfter);
        }
        gate_.Leave(false);
        ++purges_;
    }
}

void Lane::Rater() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " rater");
    const std::vector<uint32_t> rates = Rates();
    const bool ericsson = settings_.cardType == sim::kEricssonCardType;
    bool byDcb = false;
    while (!stop_.load()) {
        SleepFor(Uniform(0.5, 2 * settings_.ratePeriod - 0.5));
        if (stop_.load()) break;
        const uint32_t away = rates[static_cast<size_t>(Uniform(0, static_cast<double>(rates.size()) - 1.001))];
        for (const uint32_t rate : {away, TopRate()}) {
            Disturbance disturbance(this);
            uint64_t generation = 0;
            if (!gate_.Enter(false, &generation)) return;
            // The Ericsson card switches in band: the command must be alone
            // in the send queue and its answer alone in a receive buffer, so
            // the storm quiets the line first, as a stack would. The Tervalo
            // card switches under full traffic.
            const bool quiet = ericsson ? QuietLine(slot) : true;
            if (ericsson && !quiet && !stop_.load()) {
                ++quietTimeouts_;
                Note("line not quiet before a switch to " + std::to_string(rate) + " at " + std::to_string(Now()) +
                     " s: " + LineState());
            }
            bool insideCutPacket = false;
            {
                std::lock_guard<std::mutex> lock(linkLock_);
                insideCutPacket = moduleParser_.MidPacket();
            }
            const uint32_t rxNext = toHost_.NextExpected();
            const uint32_t rxOnWire = controller_->PacketOnTheWire();
            const uint32_t txNext = fromHost_.NextExpected();
            const uint32_t before = card_->State().cardRate;
            const bool taken = SwitchRate(slot, rate, byDcb);
            ++switchesAsked_;
            if (taken) ++switchesTaken_;
            if (taken && before != rate) ++switchesChanged_;
            if (!ericsson) {
                // The bytes on the wire while card and module latch their new
                // rate may arrive garbled. A link thread up to its lag late
                // puts bytes the module still holds now on the wire before
                // the latch closed, at the old rate: the byte the latch cut
                // may lie that many bytes past the module's first.
                const auto byteTime = std::chrono::duration<double>(10.0 / before);
                const auto lagBytes = static_cast<uint64_t>(sim::Card::kMaxLinkLag / byteTime) + 1;
                toHost_.Cut(Cause::RateSwitch, rxOnWire, controller_->PacketOnTheWire(lagBytes));
                fromHost_.Cut(Cause::RateSwitch, txNext, writing_.load());
            }
            if (!taken && ericsson && insideCutPacket) {
                // The module took the command as payload of a packet cut
                // short before (a purge, a failed write), so it neither
                // switched nor answered; the driver ends the switch with a
                // card reset, which empties the rings and resets the module:
                // what the reader had not yet read is lost with them.
                ++switchesAfterCut_;
                toHost_.Cut(Cause::SwitchAfterCut, rxNext, controller_->LastHanded());
                fromHost_.Cut(Cause::SwitchAfterCut, txNext, writing_.load());
                if (!settings_.keepSettle) Ctx()->settled = 1;  // as after an open
            } else if (!taken && quiet) {
                ++switchesFailed_;
                Note("switch " + std::to_string(before) + " -> " + std::to_string(rate) +
                     (byDcb ? " (DCB)" : " (vendor code)") + " at " + std::to_string(Now()) + " s: " + LineState());
            }
            if (ericsson) EndQuiet();
            // A failed switch leaves card and module at one rate (the driver
            // resets the card when its answer does not come).
            if (CardAndModuleApart()) {
                ++switchesLeftApart_;
                Note("switch to " + std::to_string(rate) + " at " + std::to_string(Now()) + " s left " + LineState());
            }
            gate_.Leave(false);
            if (rate == away) SleepFor(Uniform(0.2, 0.6));
        }
        // Away and back by the same means (the vendor code leaves the
        // stored DCB alone); the next pair by the other.
        byDcb = !byDcb;
    }
}

void Lane::Note(const std::string& note) {
    std::lock_guard<std::mutex> lock(noteLock_);
    if (notes_.size() < 8) notes_.push_back(note);
}

std::string Lane::LineState() {
    plat::SERIAL_DEV_STATUS status{};
    uint32_t returned = 0;
    device_->IOControl(open_.load(), plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status, &returned);
    const sim::CardState state = card_->State();
    bool insideCutPacket = false;
    {
        std::lock_guard<std::mutex> lock(linkLock_);
        insideCutPacket = moduleParser_.MidPacket();
    }
    return "card at " + std::to_string(state.cardRate) + ", module at " + std::to_string(state.moduleRate) +
           ", send queue " + std::to_string(status.ComStat.cbOutQue) + ", module queue " +
           std::to_string(module_->BytesQueuedForCard()) + ", on the wire " + std::to_string(state.bytesInFlight) +
           ", module inside a packet " + (insideCutPacket ? "yes" : "no");
}

bool Lane::QuietLine(Watchdog::Slot* slot) {
    quiet_.store(true);
    controller_->Hold();
    for (int i = 0; i < kQuietTries && !stop_.load(); ++i) {
        plat::SERIAL_DEV_STATUS status{};
        Control(slot, "GET_COMMSTATUS", kControlBudget, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status,
                sizeof status);
        if (!writerBusy_.load() && status.ComStat.cbOutQue == 0 && module_->BytesQueuedForCard() == 0 &&
            card_->WaitForLinkIdle(std::chrono::milliseconds(1))) {
            return true;
        }
        SleepFor(0.001);
    }
    return false;
}

void Lane::EndQuiet() {
    quiet_.store(false);
    controller_->Release();
}

void Lane::Carder() {
    Watchdog::Slot* slot = watchdog_.NewSlot(Name() + " carder");
    sim::Socket& socket = world_.GetSocket(settings_.socket);
    while (!stop_.load()) {
        SleepFor(settings_.removalPeriod);
        if (stop_.load()) break;
        Disturbance disturbance(this);
        SampleCardCounters();
        uint64_t noticesBefore = 0;
        {
            std::lock_guard<std::mutex> lock(noticeLock_);
            noticesBefore = notices_;
        }
        Watchdog::Time(slot, "RemoveCard", kReopenBudget, [&] { return socket.RemoveCard(); });
        // Lost with the card: what the module still had to send, what was on
        // the wire and in the card, and what the host had written that had
        // not reached the module.
        const uint32_t rxLast = controller_->Hold();
        const uint32_t txFirst = fromHost_.NextExpected();
        ++removals_;
        // The reader must see the removal notice behind the bytes the ring
        // still held.
        uint32_t rxFirst = kNoPacket;
        {
            std::unique_lock<std::mutex> lock(noticeLock_);
            if (noticeSeen_.wait_for(lock, std::chrono::duration<double>(kNoticeWait),
                                     [&] { return notices_ > noticesBefore || stop_.load(); }) &&
                notices_ > noticesBefore) {
                rxFirst = rxNextAtNotice_;
            } else if (!stop_.load()) {
                ++missingNotices_;
            }
        }
        if (rxFirst == kNoPacket) rxFirst = toHost_.NextExpected();
        // The calls under way end by themselves now (the removal woke the
        // reader and ends a waiting write); new ones wait.
        gate_.Close();
        SleepFor(Uniform(0.05, 0.3));
        Watchdog::Time(slot, "ReinsertCard", kReopenBudget, [&] { return socket.ReinsertCard(); });
        Watchdog::Time(slot, "gate drain", kReopenBudget, [&] {
            gate_.WaitForCallers(false);
            return 0;
        });
        const uint32_t txLast = writing_.load();
        const uintptr_t open = open_.load();
        CheckRings();
        Watchdog::Time(slot, "KVZ_Close", kReopenBudget, [&] { return device_->Close(open); });
        Watchdog::Time(slot, "waiter drain", kReopenBudget, [&] {
            gate_.WaitForCallers(true);
            return 0;
        });
        {
            // The module comes out of reset with its parser empty.
            std::lock_guard<std::mutex> lock(linkLock_);
            moduleParser_.Reset();
            txScanner_.Reset();
        }
        toHost_.Cut(Cause::Removal, rxFirst, rxLast);
        fromHost_.Cut(Cause::Removal, txFirst, txLast);
        if (!OpenSession(slot)) ++reopenFailures_;
        rxSessionFirst_.store(rxLast == kNoPacket ? 0 : rxLast + 1);
        controller_->Release();
        gate_.Reopen();
    }
}

void Lane::Stop() {
    if (threads_.empty()) return;
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(sleepLock_);
        sleepWake_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(noticeLock_);
        noticeSeen_.notify_all();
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
    card_->SetLinkTap({});
    // A drop no later packet confirmed is no drop; what was still on its way
    // when the storm stopped is the end of the run's.
    ReleaseHeldDrop(toHost_, rx_);
    {
        // A link tap call may still be on its way out of the card.
        std::lock_guard<std::mutex> lock(linkLock_);
        ReleaseHeldDrop(fromHost_, tx_);
    }
    toHost_.Cut(Cause::EndOfRun, toHost_.NextExpected(), toHost_.SentCount() - 1);
    fromHost_.Cut(Cause::EndOfRun, fromHost_.NextExpected(), fromHost_.SentCount() - 1);
    SampleCardCounters();
    CheckRings();
    device_->Close(open_.load());
    world_.Devices().DeactivateDevice(device_);
}

bool Lane::Report(std::ostream& out) {
    const PacketAccount::Tally rx = toHost_.Count();
    const PacketAccount::Tally tx = fromHost_.Count();
    uint64_t cardLost = 0;
    {
        std::lock_guard<std::mutex> lock(cardCountersLock_);
        cardLost = cardBytesLost_;
    }
    uint64_t notices = 0;
    {
        std::lock_guard<std::mutex> lock(noticeLock_);
        notices = notices_;
    }
    auto print = [&](const char* direction, const PacketAccount::Tally& t) {
        out << "  " << direction << ": " << t.packets << " packets (" << t.bytes << " bytes) sent, " << t.arrived
            << " (" << t.arrivedBytes << " bytes) arrived intact\n";
        for (int c = 0; c < static_cast<int>(Cause::Count); ++c) {
            if (t.lostPackets[c] == 0 && t.cuts[c] == 0) continue;
            out << "    cut by " << CauseName(static_cast<Cause>(c)) << ": " << t.lostPackets[c] << " packets ("
                << t.lostBytes[c] << " bytes) in " << t.cuts[c] << " cuts\n";
        }
        out << "    unaccounted: " << t.unaccountedPackets << " packets (" << t.unaccountedBytes << " bytes)";
        if (t.firstUnaccounted != kNoPacket) {
            out << ", the first packet " << t.firstUnaccounted << " (nearest cuts: " << t.cutsAroundFirst << ")";
        }
        out << "\n";
    };
    const double rxShare = calmCapacity_ > 0 ? rx_.calmBytes.load() / calmCapacity_ : 0;
    const double txShare = calmCapacity_ > 0 ? tx_.calmBytes.load() / calmCapacity_ : 0;
    out << Name() << " (top rate " << TopRate() << "):\n";
    print("module to host", rx);
    print("host to module", tx);
    out << "  between disturbances (" << static_cast<int>(calmSeconds_ * 10) / 10.0 << " s): module to host "
        << static_cast<int>(rxShare * 1000) / 10.0 << " %, host to module " << static_cast<int>(txShare * 1000) / 10.0
        << " % of the line (floor " << settings_.floor * 100 << " %)\n";
    out << "  out of order or twice: " << rx_.misordered << " to host, " << tx_.misordered
        << " to module; bytes skipped looking for packets: " << rxScanner_.SkippedBytes() << " and "
        << txScanner_.SkippedBytes() << "\n";
    out << "  pulls " << removals_ << " (removal notices read " << notices << ", missing " << missingNotices_
        << ", failed reopens " << reopenFailures_ << ", reopens tried twice " << reopenRetries_ << "), purges "
        << purges_ << " (receive ring bytes reported " << purgedBytes_ << "), failed writes " << writesFailed_ << "\n";
    out << "  line-rate switches asked " << switchesAsked_ << ", taken " << switchesTaken_ << " (changed the rate "
        << switchesChanged_ << "), failed " << switchesFailed_ << ", sent inside a cut packet " << switchesAfterCut_
        << " (each ended by a card reset), left card and module apart " << switchesLeftApart_ << ", line not quiet "
        << quietTimeouts_ << "\n";
    out << "  packets handed to the module while the card was in reset: " << controller_->DroppedByModule()
        << "; card resets the storm did not ask for: " << driverResets_ << "\n";
    out << "  comm events " << commEvents_ << " (failed waits " << waitsFailed_ << "), status polls " << polls_
        << " (failed " << controlFailures_ << ")\n";
    out << "  rings grew: " << (ringsGrew_ ? "yes" : "no") << "; driver drops (ring overflows) " << driverDrops_
        << ", outside a disturbance " << dropsOutsideDisturbances_ << "; bytes the card lost to overruns " << cardLost
        << " (overruns the driver counted " << driverOverruns_ << ")\n";
    {
        std::lock_guard<std::mutex> lock(noteLock_);
        for (const std::string& note : notes_) out << "  " << note << "\n";
    }
    if (settings_.injectDropEvery != 0) {
        out << "  injected drops (every " << settings_.injectDropEvery << "th intact packet): " << injectedDrops_
            << "\n";
    }

    bool pass = true;
    auto fail = [&](const std::string& why) {
        out << "  FAIL: " << why << "\n";
        pass = false;
    };
    if (rx.unaccountedPackets != 0) fail("module-to-host packets lost with no disturbance that cut them");
    if (tx.unaccountedPackets != 0) fail("host-to-module packets lost with no disturbance that cut them");
    if (rx_.misordered != 0 || tx_.misordered != 0) fail("packets out of order or twice");
    if (dropsOutsideDisturbances_ != 0) fail("the driver dropped bytes while flow control held");
    if (cardLost != 0 && driverOverruns_ == 0) fail("the card lost bytes and the driver counted no overrun");
    if (ringsGrew_) fail("a ring grew");
    if (reopenFailures_ != 0) fail("the device did not reopen after the card came back");
    if (missingNotices_ != 0) fail("a pull gave the reader no removal notice");
    if (switchesFailed_ != 0) fail("a line-rate switch that should have succeeded did not");
    if (switchesLeftApart_ != 0) fail("a line-rate switch left card and module at different rates");
    if (quietTimeouts_ != 0) fail("the line did not get quiet for an Ericsson switch");
    if (rxShare < settings_.floor) fail("module to host carried less than the floor between disturbances");
    if (txShare < settings_.floor) fail("host to module carried less than the floor between disturbances");
    return pass;
}

}  // namespace storm
