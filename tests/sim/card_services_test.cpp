// Card Services as a client sees it through "PCMCIA.DLL": registration and
// the insertion report, events raised by a test, deregistration, windows at
// the card's address and elsewhere, the configuration checks, the
// interrupt hook's level semantics, card status, and libraries that lack a
// function.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

class ConfiguredCard : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, false, 57600); }
};

// ---- Registration and events. ----

TEST_F(ConfiguredCard, RegistrationReportsTheCardAlreadyInTheSocket) {
    // SetUp registered with client data 1; the report came before the call returned.
    const auto events = EventRecorder::Instance().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, plat::CE_CARD_INSERTION);
    EXPECT_EQ(events[0].socket, kSocket);
    EXPECT_EQ(events[0].clientData, 1u);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    EXPECT_EQ(world_->Services().ClientCount(), 1u);
}

TEST_F(ConfiguredCard, CallbacksRunOnOneThreadOfCardServicesOwn) {
    world_->Services().RaiseEvent(plat::CE_PM_RESUME, kSocket);
    const auto events = EventRecorder::Instance().Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].thread, events[1].thread);
}

struct RaisedCase {
    const char* name;
    plat::CARD_EVENT event;
    plat::STATUS answer;
};

class RaisedEvent : public ConfiguredCard, public ::testing::WithParamInterface<RaisedCase> {};

TEST_P(RaisedEvent, ReachesTheClientAndReturnsItsStatus) {
    EventRecorder::Instance().SetAnswer(GetParam().answer);
    EXPECT_EQ(world_->Services().RaiseEvent(GetParam().event, kSocket), GetParam().answer);
    const auto events = EventRecorder::Instance().Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, GetParam().event);
    EXPECT_EQ(events[1].clientData, 1u);
    EXPECT_TRUE(socket_->CardPresent());  // raising an event does not touch the card
}

INSTANTIATE_TEST_SUITE_P(Events, RaisedEvent,
                         ::testing::Values(RaisedCase{"Removal", plat::CE_CARD_REMOVAL, plat::CERR_SUCCESS},
                                           RaisedCase{"Resume", plat::CE_PM_RESUME, plat::CERR_SUCCESS},
                                           RaisedCase{"Insertion", plat::CE_CARD_INSERTION, plat::CERR_SUCCESS},
                                           RaisedCase{"ExclusiveRequestRefused", plat::CE_EXCLUSIVE_REQUEST,
                                                      plat::CERR_IN_USE}),
                         [](const ::testing::TestParamInfo<RaisedCase>& row) { return row.param.name; });

TEST_F(ConfiguredCard, ClientWithoutCardDetectGetsNoInsertionOrRemoval) {
    plat::CLIENT_REGISTER_PARMS parms{0x1C, 0, 7};
    plat::CARD_CLIENT_HANDLE other = api_.RegisterClient(&EventRecorder::Callback, &parms);
    ASSERT_NE(other, nullptr);
    world_->Services().RaiseEvent(plat::CE_CARD_REMOVAL, kSocket);
    world_->Services().RaiseEvent(plat::CE_PM_RESUME, kSocket);
    size_t seenByOther = 0;
    for (const SeenEvent& e : EventRecorder::Instance().Events()) {
        if (e.clientData == 7) {
            EXPECT_EQ(e.event, plat::CE_PM_RESUME);
            ++seenByOther;
        }
    }
    EXPECT_EQ(seenByOther, 1u);
    EXPECT_EQ(api_.DeregisterClient(other), plat::CERR_SUCCESS);
}

TEST_F(ConfiguredCard, RegistrationWithoutCallbackOrRecordFails) {
    auto parms = DriverRegistration(2);
    EXPECT_EQ(api_.RegisterClient(nullptr, &parms), nullptr);
    EXPECT_EQ(api_.RegisterClient(&EventRecorder::Callback, nullptr), nullptr);
}

TEST_F(ConfiguredCard, DeregisteredClientGetsNoCallbackAndIsRefused) {
    ASSERT_EQ(api_.DeregisterClient(client_), plat::CERR_SUCCESS);
    world_->Services().RaiseEvent(plat::CE_PM_RESUME, kSocket);
    EXPECT_EQ(EventRecorder::Instance().Events().size(), 1u);
    auto window = DriverWindow(kSocket);
    EXPECT_EQ(api_.RequestWindow(client_, &window), nullptr);
    auto config = DriverConfiguration(kSocket);
    EXPECT_EQ(api_.RequestConfiguration(client_, &config), plat::CERR_BAD_HANDLE);
    EXPECT_EQ(api_.DeregisterClient(client_), plat::CERR_BAD_HANDLE);
    // What it held went back with it.
    EXPECT_FALSE(socket_->ConfigurationHeld());
    client_ = nullptr;
}

TEST_F(ConfiguredCard, DeregistrationWaitsOutTheCallbackInFlight) {
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    EventRecorder::Instance().SetHold([&] {
        inside = true;
        std::this_thread::sleep_for(100ms);
        returned = true;
    });
    std::thread raiser([this] { world_->Services().RaiseEvent(plat::CE_PM_RESUME, kSocket); });
    while (!inside) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(api_.DeregisterClient(client_), plat::CERR_SUCCESS);
    EXPECT_TRUE(returned);
    client_ = nullptr;
    raiser.join();
}

// ---- Windows. ----

TEST_F(ConfiguredCard, WindowAtAnotherAddressReachesNoCard) {
    auto parms = DriverWindow(kSocket);
    plat::CARD_WINDOW_HANDLE other = api_.RequestWindow(client_, &parms);
    ASSERT_NE(other, nullptr);
    auto* elsewhere = static_cast<volatile uint8_t*>(api_.MapWindow(other, 0x320, 64, nullptr));
    ASSERT_NE(elsewhere, nullptr);
    socket_->Trace().Clear();
    EXPECT_EQ(plat::ReadRegisterUchar(elsewhere + reg::AUX_CTRL), 0xFF);
    plat::WriteRegisterUchar(elsewhere + reg::LINE_CTRL, 0x55);
    EXPECT_EQ(card_->LastWritten(reg::LINE_CTRL), 0);
    const auto trace = socket_->Trace().Entries();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_FALSE(trace[1].reachedCard);
    EXPECT_EQ(trace[1].windowAddress, 0x320u);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::AccessOutsideCardWindow), 2u);
    // The window at the card's address still reaches it.
    EXPECT_EQ(Read(reg::AUX_CTRL), kEricssonCardType);
}

TEST_F(ConfiguredCard, ReleasedWindowReachesNoCard) {
    ASSERT_EQ(api_.ReleaseWindow(window_), plat::CERR_SUCCESS);
    EXPECT_EQ(Read(reg::AUX_CTRL), 0xFF);
    Write(reg::LINE_CTRL, 0x40);
    EXPECT_EQ(card_->LastWritten(reg::LINE_CTRL), 0);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::AccessThroughReleasedWindow), 2u);
    EXPECT_EQ(api_.ReleaseWindow(window_), plat::CERR_BAD_HANDLE);
}

TEST_F(ConfiguredCard, TwoWindowsPerSocketAtMost) {
    auto parms = DriverWindow(kSocket);
    plat::CARD_WINDOW_HANDLE second = api_.RequestWindow(client_, &parms);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(api_.RequestWindow(client_, &parms), nullptr);
    ASSERT_EQ(api_.ReleaseWindow(second), plat::CERR_SUCCESS);
    EXPECT_NE(api_.RequestWindow(client_, &parms), nullptr);
}

struct WindowCase {
    const char* name;
    void (*spoil)(plat::CARD_WINDOW_PARMS*);
};

class RefusedWindow : public ConfiguredCard, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(RefusedWindow, RequestFails) {
    auto parms = DriverWindow(kSocket);
    GetParam().spoil(&parms);
    EXPECT_EQ(api_.RequestWindow(client_, &parms), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusedWindow,
    ::testing::Values(WindowCase{"Size32", [](plat::CARD_WINDOW_PARMS* p) { p->uWindowSize = 32; }},
                      WindowCase{"MemoryWindow", [](plat::CARD_WINDOW_PARMS* p) { p->fAttributes = 4; }},
                      WindowCase{"AttributeMemory", [](plat::CARD_WINDOW_PARMS* p) { p->fAttributes = 3; }},
                      WindowCase{"NoSuchSocket", [](plat::CARD_WINDOW_PARMS* p) { p->hSocket.uSocket = 5; }},
                      WindowCase{"SecondFunction", [](plat::CARD_WINDOW_PARMS* p) { p->hSocket.uFunction = 1; }}),
    [](const ::testing::TestParamInfo<WindowCase>& row) { return row.param.name; });

TEST_F(ConfiguredCard, MapRefusesASizeBeyondTheWindow) {
    auto parms = DriverWindow(kSocket);
    plat::CARD_WINDOW_HANDLE other = api_.RequestWindow(client_, &parms);
    EXPECT_EQ(api_.MapWindow(other, 0x300, 128, nullptr), nullptr);
    EXPECT_EQ(api_.MapWindow(nullptr, 0x300, 64, nullptr), nullptr);
}

// ---- Configuration. ----

struct ConfigCase {
    const char* name;
    void (*spoil)(plat::CARD_CONFIG_INFO*);
};

class RefusedConfiguration : public ConfiguredCard, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(RefusedConfiguration, RequestFailsWithAStatus) {
    ASSERT_EQ(api_.ReleaseConfiguration(client_, {kSocket, 0}), plat::CERR_SUCCESS);
    auto config = DriverConfiguration(kSocket);
    GetParam().spoil(&config);
    EXPECT_NE(api_.RequestConfiguration(client_, &config), plat::CERR_SUCCESS);
    EXPECT_FALSE(socket_->ConfigurationHeld());
    auto good = DriverConfiguration(kSocket);
    EXPECT_EQ(api_.RequestConfiguration(client_, &good), plat::CERR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusedConfiguration,
    ::testing::Values(ConfigCase{"Attributes", [](plat::CARD_CONFIG_INFO* c) { c->fAttributes = 0; }},
                      ConfigCase{"MemoryOnlyInterface", [](plat::CARD_CONFIG_INFO* c) { c->fInterfaceType = 1; }},
                      ConfigCase{"Vcc33", [](plat::CARD_CONFIG_INFO* c) { c->uVcc = 33; }},
                      ConfigCase{"Vpp1", [](plat::CARD_CONFIG_INFO* c) { c->uVpp1 = 50; }},
                      ConfigCase{"Vpp2", [](plat::CARD_CONFIG_INFO* c) { c->uVpp2 = 120; }},
                      ConfigCase{"RegistersPresent", [](plat::CARD_CONFIG_INFO* c) { c->fRegisters = 3; }},
                      ConfigCase{"OptionRegister", [](plat::CARD_CONFIG_INFO* c) { c->uConfigReg = 0x21; }},
                      ConfigCase{"NoSuchSocket", [](plat::CARD_CONFIG_INFO* c) { c->hSocket.uSocket = 5; }}),
    [](const ::testing::TestParamInfo<ConfigCase>& row) { return row.param.name; });

TEST_F(ConfiguredCard, SecondConfigurationWhileHeldIsRefused) {
    auto config = DriverConfiguration(kSocket);
    EXPECT_EQ(api_.RequestConfiguration(client_, &config), plat::CERR_CONFIGURATION_LOCKED);
}

TEST_F(ConfiguredCard, ReleasedConfigurationLeavesTheCardUnreachable) {
    ASSERT_EQ(api_.ReleaseConfiguration(client_, {kSocket, 0}), plat::CERR_SUCCESS);
    EXPECT_EQ(Read(reg::AUX_CTRL), 0xFF);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::AccessWithoutConfiguration), 1u);
    EXPECT_NE(api_.ReleaseConfiguration(client_, {kSocket, 0}), plat::CERR_SUCCESS);
}

// ---- The interrupt hook. ----

struct IsrProbe {
    std::atomic<int> calls{0};
    std::atomic<int> acknowledgeAt{1 << 30};  // the call that clears INT_STATUS
    std::atomic<int> sleepMs{0};
    std::atomic<bool> returned{false};
    std::atomic<int> inside{0};      // calls under way now
    std::atomic<int> mostInside{0};  // the most ever under way at once
    volatile uint8_t* regs = nullptr;
    CardServicesApi* api = nullptr;
    plat::CARD_CLIENT_HANDLE client = nullptr;
    bool releaseInside = false;
    std::atomic<plat::STATUS> releaseStatus{0xFFFF};
};

void ProbeIsr(uintptr_t context) {
    auto* probe = reinterpret_cast<IsrProbe*>(context);
    const int call = ++probe->calls;
    const int now = ++probe->inside;
    for (int most = probe->mostInside; now > most && !probe->mostInside.compare_exchange_weak(most, now);) {
    }
    if (probe->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(probe->sleepMs.load()));
    if (call >= probe->acknowledgeAt) plat::WriteRegisterUchar(probe->regs + reg::INT_STATUS, 0xFF);
    if (probe->releaseInside && call == 1) {
        probe->releaseStatus = probe->api->ReleaseIRQ(probe->client, plat::CARD_SOCKET_HANDLE{0, 0});
    }
    --probe->inside;
    probe->returned = true;
}

class HookedCard : public ConfiguredCard {
protected:
    void Hook() {
        probe_.regs = regs_;
        probe_.api = &api_;
        probe_.client = client_;
        ASSERT_EQ(api_.RequestIRQ(client_, {kSocket, 0}, &ProbeIsr, reinterpret_cast<uintptr_t>(&probe_)),
                  plat::CERR_SUCCESS);
    }
    bool WaitCalls(int n) {
        for (int i = 0; i < 5000 && probe_.calls < n; ++i) std::this_thread::sleep_for(1ms);
        return probe_.calls >= n;
    }
    IsrProbe probe_;
};

TEST_F(HookedCard, IsrIsNotCalledWhileTheCardDoesNotInterrupt) {
    Hook();
    LoadSendBuffer(0, {});  // pending, but the interrupt is not enabled
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, 0);
}

TEST_F(HookedCard, IsrIsCalledAgainWhileTheInterruptStaysAsserted) {
    Hook();
    probe_.acknowledgeAt = 5;
    Write(reg::LINE_CTRL, 0x40);
    LoadSendBuffer(0, {});
    ASSERT_TRUE(WaitCalls(5));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, 5);
    EXPECT_EQ(world_->Services().IsrCalls(kSocket), 5u);
}

// However many threads wait for the line, the ISR is never entered twice at
// once, also while a slow call keeps the interrupt asserted.
TEST_F(HookedCard, IsrRunsOneCallAtATime) {
    Hook();
    probe_.sleepMs = 2;
    probe_.acknowledgeAt = 20;
    Write(reg::LINE_CTRL, 0x40);
    LoadSendBuffer(0, {});
    ASSERT_TRUE(WaitCalls(20));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, 20);
    EXPECT_EQ(probe_.mostInside, 1);
}

TEST_F(HookedCard, SecondRequestForTheSocketIsRefused) {
    Hook();
    EXPECT_EQ(api_.RequestIRQ(client_, {kSocket, 0}, &ProbeIsr, 0), plat::CERR_IN_USE);
    EXPECT_TRUE(world_->Services().IrqHeld(kSocket));
}

TEST_F(HookedCard, ReleaseStopsTheCallsAndWaitsOutOneInFlight) {
    Hook();
    probe_.sleepMs = 50;
    Write(reg::LINE_CTRL, 0x40);
    LoadSendBuffer(0, {});
    ASSERT_TRUE(WaitCalls(1));
    ASSERT_EQ(api_.ReleaseIRQ(client_, {kSocket, 0}), plat::CERR_SUCCESS);
    EXPECT_TRUE(probe_.returned);
    const int calls = probe_.calls;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, calls);  // still asserted, no longer called
    EXPECT_TRUE(socket_->Interrupt().Asserted());
    EXPECT_FALSE(world_->Services().IrqHeld(kSocket));
    EXPECT_NE(api_.ReleaseIRQ(client_, {kSocket, 0}), plat::CERR_SUCCESS);
}

TEST_F(HookedCard, ReleaseFromInsideTheIsr) {
    probe_.releaseInside = true;
    Hook();
    Write(reg::LINE_CTRL, 0x40);
    LoadSendBuffer(0, {});
    ASSERT_TRUE(WaitCalls(1));
    for (int i = 0; i < 5000 && !probe_.returned; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(probe_.releaseStatus, plat::CERR_SUCCESS);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, 1);
}

TEST(LenientCardServices, SameClientMayHookTheSocketAgain) {
    WorldOptions options;
    options.paced = false;
    options.cardServices.refuseSecondIrq = false;
    World world(options);
    world.InsertCard(0, std::make_unique<ScriptedModule>(57600));
    CardServicesApi api;
    ASSERT_TRUE(api.Bind());
    auto parms = DriverRegistration(1);
    auto first = api.RegisterClient(&EventRecorder::Callback, &parms);
    auto second = api.RegisterClient(&EventRecorder::Callback, &parms);
    IsrProbe probe;
    const auto context = reinterpret_cast<uintptr_t>(&probe);
    EXPECT_EQ(api.RequestIRQ(first, {0, 0}, &ProbeIsr, context), plat::CERR_SUCCESS);
    EXPECT_EQ(api.RequestIRQ(first, {0, 0}, &ProbeIsr, context), plat::CERR_SUCCESS);
    EXPECT_EQ(api.RequestIRQ(second, {0, 0}, &ProbeIsr, context), plat::CERR_IN_USE);
    api.DeregisterClient(first);
    api.DeregisterClient(second);
    EXPECT_FALSE(world.Services().IrqHeld(0));
    api.Unbind();
}

// ---- Status and libraries. ----

TEST_F(ConfiguredCard, StatusShowsCardDetectWhileACardIsIn) {
    plat::CARD_STATUS status{};
    status.hSocket = {kSocket, 0};
    ASSERT_EQ(api_.GetStatus(&status), plat::CERR_SUCCESS);
    EXPECT_EQ(status.fCardState, plat::EVENT_MASK_CARD_DETECT);
    socket_->RemoveCard();
    ASSERT_EQ(api_.GetStatus(&status), plat::CERR_SUCCESS);
    EXPECT_EQ(status.fCardState, 0);
    status.hSocket = {9, 0};
    EXPECT_EQ(api_.GetStatus(&status), plat::CERR_BAD_SOCKET);
}

TEST(CardServicesLibraries, ExportEveryFunction) {
    World world;
    plat::Handle pcmcia = plat::LoadLibrary(u"PCMCIA.DLL");
    plat::Handle ceddk = plat::LoadLibrary(u"CEDDK.DLL");
    ASSERT_NE(pcmcia, nullptr);
    ASSERT_NE(ceddk, nullptr);
    for (const char16_t* name : {u"CardRegisterClient", u"CardDeregisterClient", u"CardGetFirstTuple",
                                 u"CardGetNextTuple", u"CardGetTupleData", u"CardGetParsedTuple", u"CardRequestWindow",
                                 u"CardReleaseWindow", u"CardMapWindow", u"CardRequestConfiguration",
                                 u"CardReleaseConfiguration", u"CardRequestIRQ", u"CardReleaseIRQ", u"CardGetStatus"}) {
        EXPECT_NE(plat::GetProcAddress(pcmcia, name), nullptr)
            << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
    auto read = reinterpret_cast<plat::PFN_READ_PORT_UCHAR>(plat::GetProcAddress(ceddk, u"READ_PORT_UCHAR"));
    auto write = reinterpret_cast<plat::PFN_WRITE_PORT_UCHAR>(plat::GetProcAddress(ceddk, u"WRITE_PORT_UCHAR"));
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    uint8_t port = 0;
    EXPECT_EQ(read(&port), 0xFF);  // the ports reach no card
    write(&port, 1);
    EXPECT_EQ(world.Services().CallCount("READ_PORT_UCHAR"), 1u);
    EXPECT_EQ(world.Services().CallCount("WRITE_PORT_UCHAR"), 1u);
    plat::FreeLibrary(pcmcia);
    plat::FreeLibrary(ceddk);
}

TEST(CardServicesLibraries, VariantLacksTheNamedFunctions) {
    WorldOptions options;
    options.cardServices.missingFunctions = {"CardReleaseIRQ", "READ_PORT_UCHAR"};
    World world(options);
    plat::Handle pcmcia = plat::LoadLibrary(u"PCMCIA.DLL");
    plat::Handle ceddk = plat::LoadLibrary(u"CEDDK.DLL");
    ASSERT_NE(pcmcia, nullptr);
    ASSERT_NE(ceddk, nullptr);
    EXPECT_EQ(plat::GetProcAddress(pcmcia, u"CardReleaseIRQ"), nullptr);
    EXPECT_NE(plat::GetProcAddress(pcmcia, u"CardRequestIRQ"), nullptr);
    EXPECT_EQ(plat::GetProcAddress(ceddk, u"READ_PORT_UCHAR"), nullptr);
    EXPECT_NE(plat::GetProcAddress(ceddk, u"WRITE_PORT_UCHAR"), nullptr);
    plat::FreeLibrary(pcmcia);
    plat::FreeLibrary(ceddk);
}

TEST(CardServicesLibraries, LibraryLeftOutDoesNotLoad) {
    WorldOptions options;
    options.cardServices.installCeddk = false;
    World world(options);
    EXPECT_EQ(plat::LoadLibrary(u"CEDDK.DLL"), nullptr);
    plat::Handle pcmcia = plat::LoadLibrary(u"PCMCIA.DLL");
    EXPECT_NE(pcmcia, nullptr);
    plat::FreeLibrary(pcmcia);
}

TEST(CardServicesLibraries, OneInstallationAtATime) {
    World world;
    EXPECT_THROW(CardServices second, std::logic_error);
}

TEST(CardServicesLibraries, FunctionsFailOnceUninstalled) {
    CardServicesApi api;
    {
        World world;
        ASSERT_TRUE(api.Bind());
    }
    auto parms = DriverRegistration(1);
    EXPECT_EQ(api.RegisterClient(&EventRecorder::Callback, &parms), nullptr);
    plat::CARD_STATUS status{};
    EXPECT_NE(api.GetStatus(&status), plat::CERR_SUCCESS);
    api.Unbind();
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
