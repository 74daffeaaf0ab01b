// A whole HCI session through the driver, as a Bluetooth stack runs it: the
// port switched to the card's highest line rate, commands and ACL data going
// down, events and ACL data coming up, both at once, while another thread
// waits on comm events and a third polls the status.
#include <atomic>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "platform/constants.h"
#include "sim/h4.h"
#include "tests/serial/control_buffers.h"

namespace serial_test {
namespace {

struct SessionCase {
    const char* name;
    uint8_t cardType;
    uint32_t highestRate;
};

// Names the row in test output.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// Commands (never the module's own line-rate command) and ACL data from
// the host; events and ACL data from the controller.
std::vector<Bytes> MakePackets(std::mt19937& random, size_t count, bool fromHost) {
    std::vector<Bytes> packets;
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < count; ++i) {
        const bool acl = i % 3 == 2;
        Bytes p;
        if (acl) {
            const size_t length = 1 + static_cast<size_t>(random() % (fromHost ? 120 : 60));
            p = {0x02, 0x01, 0x20, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
            for (size_t k = 0; k < length; ++k) p.push_back(static_cast<uint8_t>(byte(random)));
        } else if (fromHost) {
            const size_t length = static_cast<size_t>(random() % 40);
            p = {0x01, static_cast<uint8_t>(i), 0x0C, static_cast<uint8_t>(length)};
            for (size_t k = 0; k < length; ++k) p.push_back(static_cast<uint8_t>(byte(random)));
        } else {
            const size_t length = 1 + static_cast<size_t>(random() % 60);
            p = {0x04, 0x0E, static_cast<uint8_t>(length)};
            for (size_t k = 0; k < length; ++k) p.push_back(static_cast<uint8_t>(byte(random)));
        }
        packets.push_back(std::move(p));
    }
    return packets;
}

// Reports the first packet that differs rather than the whole streams.
void ExpectSamePackets(const std::vector<Bytes>& got, const std::vector<Bytes>& sent, const char* direction) {
    size_t same = 0;
    while (same < got.size() && same < sent.size() && got[same] == sent[same]) ++same;
    EXPECT_TRUE(same == got.size() && same == sent.size())
        << direction << ": " << got.size() << " packets arrived of " << sent.size() << " sent; the first " << same
        << " are equal";
}

class HciSession : public OpenSerialPort, public ::testing::WithParamInterface<SessionCase> {
protected:
    void SetUp() override {
        PortOptions options;
        options.cardType = GetParam().cardType;
        options.junkAfterReset = true;
        options.settleBeforeFirstWrite = true;  // as a stack meets it
        OpenPort(options);
    }
};

TEST_P(HciSession, PacketsCrossBothWaysWithNothingLostAddedOrReordered) {
    const SessionCase& c = GetParam();
    plat::DCB dcb = GetDcb();
    dcb.flags &= ~(plat::DCB_fOutX | plat::DCB_fInX);
    dcb.BaudRate = c.highestRate;
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0));
    ASSERT_EQ(card_->State().cardRate, c.highestRate);
    SetWaitMask(plat::EV_RXCHAR | plat::EV_TXEMPTY);

    std::mt19937 random(12345);
    const std::vector<Bytes> down = MakePackets(random, 150, true);
    const std::vector<Bytes> up = MakePackets(random, 150, false);
    std::atomic<bool> stop{false};

    // The stack's reader: whatever is queued, or the first bytes to come,
    // cut into packets.
    SetTimeouts(plat::COMMTIMEOUTS{plat::MAXDWORD, plat::MAXDWORD, 1000, 0, 5000000});
    std::vector<Bytes> received;
    std::atomic<size_t> bytesReceived{0};
    std::thread reader([&] {
        sim::H4Reassembler reassembler;
        const Clock::time_point deadline = Clock::now() + milliseconds(60000);
        uint8_t buffer[512];
        while (received.size() < up.size() && Clock::now() < deadline) {
            const uint32_t n = Read(buffer, sizeof buffer);
            reassembler.Feed(buffer, n, [&](const Bytes& packet) { received.push_back(packet); });
            bytesReceived += n;
        }
    });
    // The stack's writer: one packet per write.
    std::thread writer([&] {
        for (const Bytes& packet : down) {
            ASSERT_EQ(Write(packet.data(), static_cast<uint32_t>(packet.size())), packet.size());
        }
    });
    // The controller sends each packet once the host has everything sent
    // before it. The card holds what the driver has not fetched yet in its
    // two receive buffers and a 16-byte FIFO and drops what comes beyond
    // them (the module has no flow control but RTS, which only guards the
    // driver's ring); a packet that fits them crosses losslessly however
    // slowly the interrupt service runs (sanitizer builds).
    std::thread controller([&] {
        size_t sent = 0;
        for (const Bytes& packet : up) {
            const Clock::time_point deadline = Clock::now() + milliseconds(30000);
            while (bytesReceived < sent && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            controller_->SendToHost(packet);
            sent += packet.size();
        }
    });
    // WaitCommEvent until the mask is emptied.
    std::atomic<uint32_t> seen{0};
    std::thread waiter([&] {
        for (;;) {
            uint32_t events = 0;
            uint32_t returned = 0;
            if (!Ioctl(plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned)) return;
            seen |= events;
        }
    });
    // ClearCommError in a loop.
    std::atomic<uint32_t> errors{0};
    std::thread poller([&] {
        while (!stop) {
            errors |= CommStatus().Errors;
            std::this_thread::sleep_for(milliseconds(1));
        }
    });

    writer.join();
    controller.join();
    reader.join();
    EXPECT_TRUE(controller_->WaitForPackets(down.size(), milliseconds(30000)));
    SetWaitMask(0);
    waiter.join();
    stop = true;
    poller.join();

    ExpectSamePackets(received, up, "controller to host");
    ExpectSamePackets(controller_->Packets(), down, "host to controller");
    EXPECT_EQ(card_->Counters().bytesLost, 0u) << "the card lost bytes the driver did not fetch in time";
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(seen.load(), plat::EV_RXCHAR | plat::EV_TXEMPTY);
    EXPECT_EQ(module_->Counters().garbageBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(CardTypes, HciSession,
                         ::testing::Values(SessionCase{"Ericsson", sim::kEricssonCardType, 460800},
                                           SessionCase{"Tervalo", sim::kTervaloCardType, 921600}),
                         [](const ::testing::TestParamInfo<SessionCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace serial_test
