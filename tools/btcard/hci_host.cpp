#include "tools/btcard/hci_host.h"

#include <algorithm>

#include "platform/constants.h"
#include "sim/hci.h"

namespace btcard {

namespace {

// The host accepts any length the packet headers carry: the controller's
// buffer sizes are its to announce, not the host's to guess.
const sim::H4PacketShape kHostPacketShapes[] = {
    // indicator              header  offset  width  mask     max payload  cmd/evt
    {sim::hci::kCommandPacket, 3, 2, 1, 0x00FF, 255, true}, {sim::hci::kAclPacket, 4, 2, 2, 0xFFFF, 65535, false},
    {sim::hci::kScoPacket, 3, 2, 1, 0x00FF, 255, false},    {sim::hci::kEventPacket, 2, 1, 1, 0x00FF, 255, true},
    {sim::hci::kIsoPacket, 4, 2, 2, 0x3FFF, 16383, false},
};

uint16_t Little16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

}  // namespace

HciHost::HciHost(SerialPort& port)
    : port_(port), reassembler_(kHostPacketShapes, sizeof kHostPacketShapes / sizeof kHostPacketShapes[0]) {}

HciHost::~HciHost() { Stop(); }

bool HciHost::Start() {
    reader_ = std::make_unique<PortReader>(
        port_, [this](const uint8_t* data, size_t length) { OnBytes(data, length); },
        [this](uint32_t) {
            std::lock_guard<std::mutex> lock(mutex_);
            cardLost_ = true;
            arrived_.notify_all();
        });
    return reader_->Start();
}

void HciHost::Stop() {
    if (reader_) reader_->Stop();
    reader_.reset();
}

void HciHost::SetPacketObserver(std::function<void(const std::vector<uint8_t>& packet)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

bool HciHost::WritePacket(const std::vector<uint8_t>& packet) {
    if (log_ != nullptr) log_->AddBytes(true, packet.data(), packet.size());
    uint32_t written = port_.Write(packet.data(), static_cast<uint32_t>(packet.size()));
    if (written != packet.size()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    bytesWritten_ += written;
    return true;
}

CommandResult HciHost::Command(uint16_t opcode, const std::vector<uint8_t>& parameters,
                               std::chrono::milliseconds timeout) {
    CommandResult result;
    {
        // Answers left over from an earlier command that timed out would be
        // taken for this one's.
        std::lock_guard<std::mutex> lock(mutex_);
        commandAnswers_.clear();
    }
    auto start = std::chrono::steady_clock::now();
    if (!WritePacket(sim::hci::Command(opcode, parameters))) {
        result.error = "the driver refused the write";
        return result;
    }
    auto deadline = start + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!commandAnswers_.empty()) {
            std::vector<uint8_t> event = std::move(commandAnswers_.front());
            commandAnswers_.pop_front();
            if (event[1] == sim::hci::kCommandCompleteEvent && event.size() >= 6 && Little16(&event[4]) == opcode) {
                result.answered = true;
                result.complete = true;
                result.returnParameters.assign(event.begin() + 6, event.end());
                result.status = result.returnParameters.empty() ? 0 : result.returnParameters[0];
            } else if (event[1] == sim::hci::kCommandStatusEvent && event.size() >= 7 &&
                       Little16(&event[5]) == opcode) {
                result.answered = true;
                result.status = event[3];
            }
            if (result.answered) {
                result.roundTripMs =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                return result;
            }
        }
        if (cardLost_) {
            result.error = "the card was lost";
            return result;
        }
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && commandAnswers_.empty()) {
            result.error = "no answer within " + std::to_string(timeout.count()) + " ms";
            return result;
        }
    }
}

bool HciHost::WaitEvent(uint8_t code, std::vector<uint8_t>* packet, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto queued = events_.end();
    auto find = [&] {
        queued = std::find_if(events_.begin(), events_.end(),
                              [code](const std::vector<uint8_t>& event) { return event[1] == code; });
        return queued != events_.end();
    };
    if (!arrived_.wait_for(lock, timeout, find)) return false;
    *packet = std::move(*queued);
    events_.erase(queued);
    return true;
}

bool HciHost::SendAcl(uint16_t handle, const uint8_t* data, size_t length) {
    std::vector<uint8_t> packet;
    packet.reserve(length + 5);
    // Packet boundary 0b10: a first automatically flushable fragment.
    uint16_t handleAndFlags = static_cast<uint16_t>((handle & 0x0FFF) | 0x2000);
    packet.push_back(sim::hci::kAclPacket);
    packet.push_back(static_cast<uint8_t>(handleAndFlags));
    packet.push_back(static_cast<uint8_t>(handleAndFlags >> 8));
    packet.push_back(static_cast<uint8_t>(length));
    packet.push_back(static_cast<uint8_t>(length >> 8));
    packet.insert(packet.end(), data, data + length);
    return WritePacket(packet);
}

bool HciHost::TakeAcl(std::vector<uint8_t>* payload, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !aclPayloads_.empty() || cardLost_; })) return false;
    if (aclPayloads_.empty()) return false;
    *payload = std::move(aclPayloads_.front());
    aclPayloads_.pop_front();
    return true;
}

uint32_t HciHost::TakeCompletedPackets(uint16_t handle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, timeout, [this, handle] { return completed_[handle] > 0 || cardLost_; });
    uint32_t credited = completed_[handle];
    completed_[handle] = 0;
    return credited;
}

uint64_t HciHost::BytesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesWritten_;
}

uint64_t HciHost::BytesRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesRead_;
}

uint64_t HciHost::PacketsRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packetsRead_;
}

uint64_t HciHost::GarbageBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reassembler_.GarbageBytes();
}

bool HciHost::CardLost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cardLost_;
}

void HciHost::Resynchronise() {
    std::lock_guard<std::mutex> lock(mutex_);
    reassembler_.Reset();
    events_.clear();
    commandAnswers_.clear();
    aclPayloads_.clear();
    completed_.clear();
}

void HciHost::OnBytes(const uint8_t* data, size_t length) {
    if (log_ != nullptr) log_->AddBytes(false, data, length);
    std::vector<std::vector<uint8_t>> packets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytesRead_ += length;
        reassembler_.Feed(data, length, [&packets](const std::vector<uint8_t>& packet) { packets.push_back(packet); });
    }
    for (const auto& packet : packets) OnPacket(packet);
}

void HciHost::OnPacket(const std::vector<uint8_t>& packet) {
    std::function<void(const std::vector<uint8_t>&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(packet);

    std::lock_guard<std::mutex> lock(mutex_);
    ++packetsRead_;
    if (packet[0] == sim::hci::kEventPacket && packet.size() >= 3) {
        uint8_t code = packet[1];
        if (code == sim::hci::kCommandCompleteEvent || code == sim::hci::kCommandStatusEvent) {
            commandAnswers_.push_back(packet);
        } else if (code == sim::hci::kNumberOfCompletedPacketsEvent && packet.size() >= 4) {
            size_t handles = packet[3];
            for (size_t i = 0; i < handles && 4 + 2 * handles + 2 * i + 1 < packet.size(); ++i) {
                uint16_t handle = Little16(&packet[4 + 2 * i]) & 0x0FFF;
                uint16_t count = Little16(&packet[4 + 2 * handles + 2 * i]);
                completed_[handle] += count;
            }
        } else {
            events_.push_back(packet);
        }
    } else if (packet[0] == sim::hci::kAclPacket && packet.size() >= 5) {
        aclPayloads_.emplace_back(packet.begin() + 5, packet.end());
    }
    arrived_.notify_all();
}

}  // namespace btcard
