// What the card model's tests share: a scripted module on the far end of the
// link, a Card Services client bound through the platform loader as a
// driver would bind it, and the driver's register sequences written out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cardservices.h"
#include "platform/platform.h"
#include "sim/card.h"
#include "sim/module.h"
#include "sim/world.h"

namespace sim {
namespace cardtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A module that sends what the test queues, keeps what it receives and
// records what the card tells it.
class ScriptedModule : public Module {
public:
    explicit ScriptedModule(uint32_t rate) : rate_(rate) {}

    void SetReset(bool inReset) override {
        std::lock_guard<std::mutex> guard(mutex_);
        inReset_ = inReset;
        resets_.push_back(inReset);
        if (inReset) queue_.clear();
    }
    void LatchRate(uint32_t bitsPerSecond) override {
        std::lock_guard<std::mutex> guard(mutex_);
        latched_.push_back(bitsPerSecond);
        if (followLatch_) rate_ = bitsPerSecond;
    }
    uint32_t Rate() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return rate_;
    }
    void ReceiveFromCard(uint8_t byte) override {
        std::unique_lock<std::mutex> lock(mutex_);
        StayWhileHeld(lock, &holdReceipt_);
        received_.push_back(byte);
        changed_.notify_all();
    }
    bool TakeByteForCard(uint8_t* byte) override {
        std::unique_lock<std::mutex> lock(mutex_);
        StayWhileHeld(lock, &holdTake_);
        if (inReset_ || queue_.empty()) return false;
        *byte = queue_.front();
        queue_.erase(queue_.begin());
        taken_ += 1;
        return true;
    }
    bool ClearToSend() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return clearToSend_;
    }
    void SetWakeCallback(std::function<void()> wake) override {
        std::lock_guard<std::mutex> guard(mutex_);
        wake_ = std::move(wake);
    }

    // ---- The test's side. The wake is called without the lock held. ----
    void Send(const Bytes& bytes) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.insert(queue_.end(), bytes.begin(), bytes.end());
            wake = wake_;
        }
        if (wake) wake();
    }
    void SetRate(uint32_t rate) {
        std::lock_guard<std::mutex> guard(mutex_);
        rate_ = rate;
    }
    void SetFollowLatch(bool follow) {
        std::lock_guard<std::mutex> guard(mutex_);
        followLatch_ = follow;
    }
    void SetClearToSend(bool on) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            clearToSend_ = on;
            wake = wake_;
        }
        if (wake) wake();
    }
    Bytes Received() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.clear();
    }
    bool WaitReceived(size_t count, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }
    // Holds the next byte's receipt (the link thread with it) until
    // ReleaseReceipt; AwaitReceiptHeld says when a byte is held.
    void HoldNextReceipt() {
        std::lock_guard<std::mutex> guard(mutex_);
        holdReceipt_ = !lettingGo_;
    }
    // Holds the link thread at its next ask for a byte, as HoldNextReceipt.
    void HoldNextTake() {
        std::lock_guard<std::mutex> guard(mutex_);
        holdTake_ = !lettingGo_;
    }
    bool AwaitReceiptHeld(std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return receiptHeld_; });
    }
    void ReleaseReceipt() {
        std::lock_guard<std::mutex> guard(mutex_);
        holdReceipt_ = holdTake_ = false;
        receiptHeld_ = false;
        changed_.notify_all();
    }
    // Ends any hold and takes no more: the card's destructor waits for the
    // link thread, which a test that failed before its release (an await
    // that timed out) would otherwise leave held, or about to be.
    void LetGo() {
        std::lock_guard<std::mutex> guard(mutex_);
        lettingGo_ = true;
        holdReceipt_ = holdTake_ = false;
        receiptHeld_ = false;
        changed_.notify_all();
    }
    size_t Queued() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.size();
    }
    std::vector<uint32_t> Latched() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return latched_;
    }
    std::vector<bool> Resets() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return resets_;
    }
    bool InReset() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return inReset_;
    }

private:
    // The link thread stays here, inside its call into the module, when
    // `hold` is armed, until ReleaseReceipt or LetGo.
    void StayWhileHeld(std::unique_lock<std::mutex>& lock, bool* hold) {
        if (!*hold) return;
        *hold = false;
        receiptHeld_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !receiptHeld_; });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint32_t rate_;
    bool followLatch_ = true;
    bool clearToSend_ = true;
    bool inReset_ = false;
    bool holdReceipt_ = false;
    bool holdTake_ = false;
    bool receiptHeld_ = false;
    bool lettingGo_ = false;
    Bytes queue_;
    Bytes received_;
    size_t taken_ = 0;
    std::vector<uint32_t> latched_;
    std::vector<bool> resets_;
    std::function<void()> wake_;
};

// Card Services bound by name from "PCMCIA.DLL", as the driver binds it.
struct CardServicesApi {
    plat::Handle library = nullptr;
    plat::PFN_CardRegisterClient RegisterClient = nullptr;
    plat::PFN_CardDeregisterClient DeregisterClient = nullptr;
    plat::PFN_CardRequestWindow RequestWindow = nullptr;
    plat::PFN_CardReleaseWindow ReleaseWindow = nullptr;
    plat::PFN_CardMapWindow MapWindow = nullptr;
    plat::PFN_CardRequestConfiguration RequestConfiguration = nullptr;
    plat::PFN_CardReleaseConfiguration ReleaseConfiguration = nullptr;
    plat::PFN_CardRequestIRQ RequestIRQ = nullptr;
    plat::PFN_CardReleaseIRQ ReleaseIRQ = nullptr;
    plat::PFN_CardGetStatus GetStatus = nullptr;

    bool Bind() {
        library = plat::LoadLibrary(u"PCMCIA.DLL");
        if (library == nullptr) return false;
        RegisterClient = Proc<plat::PFN_CardRegisterClient>("CardRegisterClient");
        DeregisterClient = Proc<plat::PFN_CardDeregisterClient>("CardDeregisterClient");
        RequestWindow = Proc<plat::PFN_CardRequestWindow>("CardRequestWindow");
        ReleaseWindow = Proc<plat::PFN_CardReleaseWindow>("CardReleaseWindow");
        MapWindow = Proc<plat::PFN_CardMapWindow>("CardMapWindow");
        RequestConfiguration = Proc<plat::PFN_CardRequestConfiguration>("CardRequestConfiguration");
        ReleaseConfiguration = Proc<plat::PFN_CardReleaseConfiguration>("CardReleaseConfiguration");
        RequestIRQ = Proc<plat::PFN_CardRequestIRQ>("CardRequestIRQ");
        ReleaseIRQ = Proc<plat::PFN_CardReleaseIRQ>("CardReleaseIRQ");
        GetStatus = Proc<plat::PFN_CardGetStatus>("CardGetStatus");
        return RegisterClient && DeregisterClient && RequestWindow && ReleaseWindow && MapWindow &&
               RequestConfiguration && ReleaseConfiguration && RequestIRQ && ReleaseIRQ && GetStatus;
    }
    void Unbind() {
        if (library != nullptr) plat::FreeLibrary(library);
        library = nullptr;
    }
    template <typename F>
    F Proc(const char* name) {
        const std::u16string wideName(name, name + std::char_traits<char>::length(name));
        return reinterpret_cast<F>(plat::GetProcAddress(library, wideName.c_str()));
    }
};

// The records the driver passes.
inline plat::CLIENT_REGISTER_PARMS DriverRegistration(uintptr_t clientData) {
    return plat::CLIENT_REGISTER_PARMS{0x1C, plat::EVENT_MASK_CARD_DETECT, clientData};
}
inline plat::CARD_WINDOW_PARMS DriverWindow(uint8_t socket) {
    plat::CARD_WINDOW_PARMS p{};
    p.hSocket = {socket, 0};
    p.fAttributes = 5;
    p.uWindowSize = 64;
    p.fAccessSpeed = 8;
    return p;
}
inline plat::CARD_CONFIG_INFO DriverConfiguration(uint8_t socket) {
    plat::CARD_CONFIG_INFO c{};
    c.hSocket = {socket, 0};
    c.fAttributes = 2;
    c.fInterfaceType = 2;
    c.uVcc = 50;
    c.fRegisters = 1;
    c.uConfigReg = 0x20;
    return c;
}

// One event as a client callback saw it.
struct SeenEvent {
    plat::CARD_EVENT event;
    uint8_t socket;
    uintptr_t clientData;
    std::thread::id thread;
};

// A Card Services client with one callback that records what it sees and
// answers with `answer` (per client data value: tests use small integers).
class EventRecorder {
public:
    static EventRecorder& Instance() {
        static EventRecorder recorder;
        return recorder;
    }
    static plat::STATUS Callback(plat::CARD_EVENT event, plat::CARD_SOCKET_HANDLE socket,
                                 plat::CARD_EVENT_PARMS* parms) {
        return Instance().Record(event, socket, parms);
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
        answer_ = plat::CERR_SUCCESS;
        hold_ = nullptr;
    }
    void SetAnswer(plat::STATUS answer) {
        std::lock_guard<std::mutex> guard(mutex_);
        answer_ = answer;
    }
    // Runs inside the next callbacks (e.g. to block one in flight).
    void SetHold(std::function<void()> hold) {
        std::lock_guard<std::mutex> guard(mutex_);
        hold_ = std::move(hold);
    }
    std::vector<SeenEvent> Events() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    bool WaitEvents(size_t count, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    plat::STATUS Record(plat::CARD_EVENT event, plat::CARD_SOCKET_HANDLE socket, plat::CARD_EVENT_PARMS* parms) {
        std::function<void()> hold;
        plat::STATUS answer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            events_.push_back(SeenEvent{event, socket.uSocket, parms->uClientData, std::this_thread::get_id()});
            changed_.notify_all();
            hold = hold_;
            answer = answer_;
        }
        if (hold) hold();
        return answer;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SeenEvent> events_;
    plat::STATUS answer_ = plat::CERR_SUCCESS;
    std::function<void()> hold_;
};

// The parts of the driver's reset sequence, for a test that leaves one out
// or shortens it as a faulty driver would.
struct ResetSteps {
    std::chrono::milliseconds pulse = 20ms;
    bool latchBeforeReset = true;  // LINE_CTRL 0x10 before the pulse
    std::chrono::milliseconds latchHold = 300ms;
    bool releaseBuffers = true;        // BUF_CTRL 12
    bool initialConfiguration = true;  // INIT_CFG 0x3C
};

// A world with Card Services, one socket and a client that holds a mapped,
// configured window on it: the card as the driver reaches it after open.
class CardWorld : public ::testing::Test {
protected:
    static constexpr uint8_t kSocket = 0;

    void SetUpCard(uint8_t typeCode, bool paced, uint32_t moduleRate, WorldOptions options = {},
                   CardOptions card = {}) {
        options.paced = paced;
        world_ = std::make_unique<World>(options);
        auto module = std::make_unique<ScriptedModule>(moduleRate);
        module_ = module.get();
        card.typeCode = typeCode;
        card_ = &world_->InsertCard(kSocket, std::move(module), card);
        socket_ = &world_->GetSocket(kSocket);
        ASSERT_TRUE(api_.Bind());
        EventRecorder::Instance().Reset();
        auto parms = DriverRegistration(1);
        client_ = api_.RegisterClient(&EventRecorder::Callback, &parms);
        ASSERT_NE(client_, nullptr);
        auto window = DriverWindow(kSocket);
        window_ = api_.RequestWindow(client_, &window);
        ASSERT_NE(window_, nullptr);
        regs_ = static_cast<volatile uint8_t*>(api_.MapWindow(window_, 0x300, 64, nullptr));
        ASSERT_NE(regs_, nullptr);
        auto config = DriverConfiguration(kSocket);
        ASSERT_EQ(api_.RequestConfiguration(client_, &config), plat::CERR_SUCCESS);
    }

    void TearDown() override {
        // Whatever the test left held goes first: the card waits for its link.
        if (module_ != nullptr) module_->LetGo();
        if (client_ != nullptr) api_.DeregisterClient(client_);
        api_.Unbind();
        world_.reset();
    }

    uint8_t Read(uint8_t offset) { return plat::ReadRegisterUchar(regs_ + offset); }
    void Write(uint8_t offset, uint8_t value) { plat::WriteRegisterUchar(regs_ + offset, value); }

    // Loads send buffer A (slot 0) or B (slot 1) and commands it.
    void LoadSendBuffer(int slot, const Bytes& bytes) {
        const uint8_t base = slot == 0 ? reg::BUF_A : reg::BUF_B;
        Write(base, static_cast<uint8_t>(bytes.size()));
        for (size_t i = 0; i < bytes.size(); ++i) Write(static_cast<uint8_t>(base + 1 + i), bytes[i]);
        Write(reg::BUF_CTRL, static_cast<uint8_t>(slot + 1));
    }

    // Reads a handed-over receive buffer as the driver's receive engine does
    // and releases it.
    Bytes ReadReceiveBuffer(int slot) {
        const uint8_t base = slot == 0 ? reg::BUF_A : reg::BUF_B;
        uint8_t length = Read(base);
        Write(reg::BUF_CTRL, 0);
        if (length > 31) length = 31;
        const uint8_t first = length < 15 ? length : 15;
        Bytes bytes;
        for (uint8_t i = 0; i < first; ++i) bytes.push_back(Read(static_cast<uint8_t>(base + 1 + i)));
        Write(reg::BUF_CTRL, 16);
        for (uint8_t i = first; i < length; ++i) bytes.push_back(Read(static_cast<uint8_t>(base + i - first)));
        Write(reg::INT_STATUS, slot == 0 ? 4 : 8);
        Write(reg::BUF_CTRL, slot == 0 ? 4 : 8);
        return bytes;
    }

    bool WaitState(const std::function<bool(const CardState&)>& predicate, std::chrono::milliseconds timeout = 5s) {
        return card_->WaitFor(predicate, timeout);
    }

    // The reset sequence the driver runs at open, ending with the interrupt
    // enabled, with the steps given.
    void RunResetSequence(bool ericsson, const ResetSteps& steps = ResetSteps{}) {
        Write(reg::LINE_CTRL, steps.latchBeforeReset ? 0x10 : 0x00);
        const auto pulseStart = std::chrono::steady_clock::now();
        Write(reg::AUX_CTRL, 0x84);
        std::this_thread::sleep_for(steps.pulse);
        Write(reg::AUX_CTRL, 0x04);
        lastPulse_ = std::chrono::steady_clock::now() - pulseStart;
        if (steps.releaseBuffers) Write(reg::BUF_CTRL, 12);
        Write(reg::LINE_CTRL, ericsson ? 0x3C : 0x3D);
        std::this_thread::sleep_for(steps.latchHold);
        Write(reg::LINE_CTRL, 0x28);
        if (steps.initialConfiguration) Write(reg::INIT_CFG, 0x3C);
        Write(reg::AUX_CTRL, 0x2E);
        Write(reg::LINE_CTRL, 0x68);
    }

    // At most how long the last reset sequence held the reset: the test's
    // own clock from before the write that asserts it to after the write
    // that releases it. A busy host (emulation under load) can hold the
    // test that long between two writes.
    std::chrono::steady_clock::duration lastPulse_{};

    std::unique_ptr<World> world_;
    ScriptedModule* module_ = nullptr;
    Card* card_ = nullptr;
    Socket* socket_ = nullptr;
    CardServicesApi api_;
    plat::CARD_CLIENT_HANDLE client_ = nullptr;
    plat::CARD_WINDOW_HANDLE window_ = nullptr;
    volatile uint8_t* regs_ = nullptr;
};

}  // namespace cardtest
}  // namespace sim
