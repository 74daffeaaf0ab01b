// BlueZ's emulator behind the module: through its socket directly, through
// a module, and two controllers on one btvirt paging and connecting to each
// other. These cases need btvirt (Debian's bluez-test-tools, which `make
// test` installs) and skip only when it is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "module_test_link.h"
#include "sim/btvirt_controller.h"
#include "sim/btvirt_server.h"
#include "sim/hci.h"
#include "sim/module_factory.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kAnswerWait = 5s;  // btvirt answers at once; this is only a bound

// Packets a controller sent, for a test thread to wait on.
class PacketInbox {
public:
    void Put(const Bytes& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(packet);
        arrived_.notify_all();
    }

    // The first packet that matches, taken out; empty when none came.
    Bytes WaitFor(const std::function<bool(const Bytes&)>& matches) {
        std::unique_lock<std::mutex> lock(mutex_);
        Bytes found;
        arrived_.wait_for(lock, kAnswerWait, [&] {
            for (auto it = packets_.begin(); it != packets_.end(); ++it) {
                if (matches(*it)) {
                    found = *it;
                    packets_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Bytes> packets_;
};

bool IsEvent(const Bytes& p, uint8_t code) { return p.size() >= 3 && p[0] == 0x04 && p[1] == code; }

bool IsCompleteOf(const Bytes& p, uint16_t opcode) {
    return IsEvent(p, hci::kCommandCompleteEvent) && p.size() >= 7 && (p[4] | (p[5] << 8)) == opcode;
}

bool IsStatusOf(const Bytes& p, uint16_t opcode) {
    return IsEvent(p, hci::kCommandStatusEvent) && p.size() >= 7 && (p[5] | (p[6] << 8)) == opcode;
}

// One btvirt controller reached through its socket, with its inbox.
struct VirtualController {
    explicit VirtualController(const std::string& socket) {
        std::string error;
        controller = BtvirtController::Connect(socket, &error);
        EXPECT_NE(controller, nullptr) << error;
        if (controller) {
            controller->SetSink([this](const Bytes& p) { inbox.Put(p); });
        }
    }

    void Send(const Bytes& packet) { controller->FromHost(packet.data(), packet.size()); }

    Bytes Command(uint16_t opcode, const Bytes& parameters = {}) {
        Send(hci::Command(opcode, parameters));
        return inbox.WaitFor([&](const Bytes& p) { return IsCompleteOf(p, opcode) || IsStatusOf(p, opcode); });
    }

    BdAddr Address() {
        const Bytes answer = Command(hci::kReadBdAddr);
        BdAddr address{};
        EXPECT_EQ(answer.size(), 13u);
        if (answer.size() == 13) {
            for (size_t i = 0; i < address.size(); ++i) {
                address[i] = answer[7 + i];
            }
        }
        return address;
    }

    PacketInbox inbox;
    std::unique_ptr<BtvirtController> controller;
};

// A running btvirt, started for the test when none was running.
class BtvirtWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (!BtvirtServer::Installed()) {
            GTEST_SKIP() << "btvirt is not installed (Debian package bluez-test-tools)";
        }
        std::string error;
        server = BtvirtServer::Acquire(&error);
        ASSERT_NE(server, nullptr) << error;
    }

    std::unique_ptr<BtvirtServer> server;
};

TEST_F(BtvirtWorld, ControllerAnswersResetAndItsAddressThroughTheSocket) {
    VirtualController c(server->BredrSocketPath());
    ASSERT_NE(c.controller, nullptr);
    EXPECT_EQ(c.Command(hci::kReset), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    const Bytes answer = c.Command(hci::kReadBdAddr);
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00}));
    EXPECT_TRUE(c.controller->Connected());
}

TEST_F(BtvirtWorld, EachConnectionIsAControllerWithItsOwnAddress) {
    VirtualController a(server->BredrSocketPath());
    VirtualController b(server->BredrSocketPath());
    ASSERT_TRUE(a.controller && b.controller);
    EXPECT_NE(a.Address(), b.Address());
}

TEST_F(BtvirtWorld, PowerOnKeepsTheAddressAndSwallowsItsOwnReset) {
    VirtualController c(server->BredrSocketPath());
    ASSERT_NE(c.controller, nullptr);
    const BdAddr before = c.Address();
    c.controller->Reset();
    EXPECT_EQ(c.Command(hci::kReset), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(c.Address(), before);
    EXPECT_EQ(c.controller->PacketsDropped(), 1u);  // the own reset's answer
}

TEST_F(BtvirtWorld, ModuleCarriesH4BothWays) {
    ModuleOptions options;
    options.controller = ControllerKind::Btvirt;
    options.btvirtSocketPath = server->BredrSocketPath();
    options.knobs = testing_link::Settled();
    auto module = MakeModule(2, options);
    ASSERT_NE(module, nullptr);
    testing_link::TestLink link(*module);
    module->SetReset(true);
    module->SetReset(false);
    EXPECT_EQ(link.Take(4), (Bytes{0x00, 0xFF, 0x7F, 0x80}));  // junk first
    link.Send(hci::Command(hci::kReset));
    EXPECT_EQ(link.Take(7), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    link.Send(hci::Command(hci::kReadBdAddr));
    const Bytes answer = link.Take(13);
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_EQ(answer[6], 0x00);  // status
    EXPECT_EQ(module->Counters().packetsFromHost, 2u);
}

TEST_F(BtvirtWorld, TwoControllersPageConnectAndCarryAcl) {
    VirtualController a(server->BredrSocketPath());
    VirtualController b(server->BredrSocketPath());
    ASSERT_TRUE(a.controller && b.controller);
    ASSERT_EQ(a.Command(hci::kReset).back(), 0x00);
    ASSERT_EQ(b.Command(hci::kReset).back(), 0x00);
    const BdAddr addressA = a.Address();
    const BdAddr addressB = b.Address();
    ASSERT_EQ(a.Command(hci::kWriteScanEnable, {0x02}).back(), 0x00);  // page scan

    // Packet types DM1..DH5, page scan repetition R1, clock offset 0, role
    // switch allowed.
    Bytes create = {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01};
    create.insert(create.begin(), addressA.begin(), addressA.end());
    const Bytes status = b.Command(hci::kCreateConnection, create);
    ASSERT_TRUE(IsStatusOf(status, hci::kCreateConnection));
    EXPECT_EQ(status[3], 0x00);

    // A's host accepts the request from B.
    const Bytes request = a.inbox.WaitFor([](const Bytes& p) { return IsEvent(p, hci::kConnectionRequestEvent); });
    ASSERT_EQ(request.size(), 3u + 10u);
    EXPECT_TRUE(std::equal(addressB.begin(), addressB.end(), request.begin() + 3));
    Bytes accept(addressB.begin(), addressB.end());
    accept.push_back(0x01);  // stay peripheral
    a.Send(hci::Command(hci::kAcceptConnectionRequest, accept));

    auto connected = [](const Bytes& p) { return IsEvent(p, hci::kConnectionCompleteEvent); };
    const Bytes completeA = a.inbox.WaitFor(connected);
    const Bytes completeB = b.inbox.WaitFor(connected);
    ASSERT_EQ(completeA.size(), 3u + 11u);
    ASSERT_EQ(completeB.size(), 3u + 11u);
    EXPECT_EQ(completeA[3], 0x00);
    EXPECT_EQ(completeB[3], 0x00);
    EXPECT_TRUE(std::equal(addressA.begin(), addressA.end(), completeB.begin() + 6));
    EXPECT_TRUE(std::equal(addressB.begin(), addressB.end(), completeA.begin() + 6));
    const uint16_t handleA = static_cast<uint16_t>(completeA[4] | (completeA[5] << 8));
    const uint16_t handleB = static_cast<uint16_t>(completeB[4] | (completeB[5] << 8));

    // ACL from B to A, first automatically flushable packet.
    const Bytes payload = {0x05, 0x00, 0x40, 0x00, 'h', 'e', 'l', 'l', 'o'};
    Bytes acl = {0x02, static_cast<uint8_t>(handleB & 0xFF), static_cast<uint8_t>(0x20 | (handleB >> 8)),
                 static_cast<uint8_t>(payload.size()), 0x00};
    acl.insert(acl.end(), payload.begin(), payload.end());
    b.Send(acl);
    const Bytes arrived = a.inbox.WaitFor([](const Bytes& p) { return !p.empty() && p[0] == 0x02; });
    ASSERT_EQ(arrived.size(), acl.size());
    EXPECT_EQ(arrived[1] | ((arrived[2] & 0x0F) << 8), handleA);
    EXPECT_EQ(Bytes(arrived.begin() + 3, arrived.end()), Bytes(acl.begin() + 3, acl.end()));
}

TEST(BtvirtServer, AcquireIsSharedAndKeepsBtvirtUntilTheLastUserLeaves) {
    if (!BtvirtServer::Installed()) {
        GTEST_SKIP() << "btvirt is not installed (Debian package bluez-test-tools)";
    }
    std::string error;
    auto first = BtvirtServer::Acquire(&error);
    ASSERT_NE(first, nullptr) << error;
    auto second = BtvirtServer::Acquire(&error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_FALSE(second->StartedHere());
    first.reset();
    VirtualController c(second->BredrSocketPath());
    ASSERT_NE(c.controller, nullptr);
    EXPECT_EQ(c.Command(hci::kReset).back(), 0x00);
}

}  // namespace
}  // namespace sim
