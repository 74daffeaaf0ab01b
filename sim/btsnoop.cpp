#include "sim/btsnoop.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/hci.h"

namespace sim {

namespace {

void PutBe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void PutBe64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

constexpr uint32_t kFlagReceived = 0x01;  // received by the host
constexpr uint32_t kFlagCommandOrEvent = 0x02;

// The monitor format's record opcodes (controller index 0 in the upper half).
constexpr uint32_t kNewIndex = BtsnoopWriter::kMonitorNewIndex;
constexpr uint32_t kCommandPacket = 2;
constexpr uint32_t kEventPacket = 3;
constexpr uint32_t kAclTx = 4;
constexpr uint32_t kAclRx = 5;
constexpr uint32_t kScoTx = 6;
constexpr uint32_t kScoRx = 7;
constexpr uint32_t kOpenIndex = BtsnoopWriter::kMonitorOpenIndex;
constexpr uint32_t kUserLogging = 13;
constexpr uint32_t kIsoTx = 18;
constexpr uint32_t kIsoRx = 19;
constexpr uint8_t kBusPcCard = 2;
constexpr uint8_t kNoticePriority = 6;  // syslog's informational
constexpr const char kIdent[] = "btcard";

// The record opcode of an H4 packet in the monitor format, or none (a
// command the controller sent, an event from the host).
bool MonitorOpcode(bool fromHost, uint8_t indicator, uint32_t* opcode) {
    switch (indicator) {
        case hci::kCommandPacket:
            *opcode = kCommandPacket;
            return fromHost;
        case hci::kEventPacket:
            *opcode = kEventPacket;
            return !fromHost;
        case hci::kAclPacket:
            *opcode = fromHost ? kAclTx : kAclRx;
            return true;
        case hci::kScoPacket:
            *opcode = fromHost ? kScoTx : kScoRx;
            return true;
        case hci::kIsoPacket:
            *opcode = fromHost ? kIsoTx : kIsoRx;
            return true;
        default:
            return false;
    }
}

// Bytes that begin no packet, as a note: text as text (the removal
// notice), anything else in hex.
std::string GarbageText(bool fromHost, const uint8_t* bytes, size_t length) {
    // Short: btmon prints a note on its title line, cut to the terminal.
    std::string text = std::string(fromHost ? "host sent " : "host got ") + std::to_string(length) +
                       (length == 1 ? " byte" : " bytes") + " outside packets: ";
    bool printable = true;
    for (size_t i = 0; i < length; ++i) {
        bool last = i + 1 == length;
        if (!((bytes[i] >= 0x20 && bytes[i] < 0x7F) || (last && bytes[i] == 0))) printable = false;
    }
    if (printable) {
        text += "\"" + std::string(reinterpret_cast<const char*>(bytes), bytes[length - 1] == 0 ? length - 1 : length) +
                "\"" + (bytes[length - 1] == 0 ? " and a zero" : "");
        return text;
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) text += ' ';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

namespace {

// A capture is written where the user named it and nowhere else: a
// symbolic link planted at that name (in /tmp, say) is refused rather than
// followed to whatever file it points at.
std::FILE* CreateCapture(const std::string& path, std::string* error) {
#ifdef _WIN32
    std::FILE* opened = std::fopen(path.c_str(), "wb");
    if (opened == nullptr) *error = std::strerror(errno);
    return opened;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno == ELOOP ? "it is a symbolic link (refused: a capture does not follow links)"
                                : std::strerror(errno);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        *error = std::strerror(errno);
        ::close(fd);
    }
    return file;
#endif
}

}  // namespace

BtsnoopWriter::BtsnoopWriter(const std::string& path, CaptureFormat format)
    : format_(format), file_(CreateCapture(path, &openError_)) {
    if (file_ == nullptr) {
        return;
    }
    uint8_t header[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    PutBe32(header + 8, 1);  // version
    PutBe32(header + 12, format_ == CaptureFormat::Btsnoop ? kDatalinkH4 : kDatalinkMonitor);
    if (std::fwrite(header, sizeof(header), 1, file_) != 1 || std::fflush(file_) != 0) {
        openError_ = std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    WriteIndexRecords();
}

BtsnoopWriter::BtsnoopWriter(std::shared_ptr<RecordSink> sink, CaptureFormat format)
    : format_(format), sink_(std::move(sink)) {
    WriteIndexRecords();
}

void BtsnoopWriter::WriteIndexRecords() {
    if (format_ != CaptureFormat::Monitor) return;
    // One controller, index 0, on a PC Card bus, open from the start.
    uint8_t index[16] = {0x00, kBusPcCard};
    std::memcpy(index + 8, kIdent, sizeof kIdent);
    uint64_t now = NowMicros();
    WriteRecord(kNewIndex, index, sizeof index, now);
    WriteRecord(kOpenIndex, nullptr, 0, now);
}

BtsnoopWriter::~BtsnoopWriter() {
    LockGuard lock(mutex_);
    if (file_ == nullptr && !sink_) return;
    uint64_t now = NowMicros();
    for (bool fromHost : {true, false}) {
        Direction& direction = fromHost ? fromHost_ : toHost_;
        if (!direction.pending.empty()) {
            WritePacket(fromHost, direction.pending.data(), direction.pending.size(), now);
        }
    }
    if (file_ != nullptr) std::fclose(file_);
}

bool BtsnoopWriter::IsOpen() const {
    LockGuard lock(mutex_);
    return file_ != nullptr || sink_;
}

uint64_t BtsnoopWriter::NowMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void BtsnoopWriter::AddBytes(bool fromHost, const uint8_t* data, size_t length) {
    AddBytes(fromHost, data, length, NowMicros());
}

void BtsnoopWriter::AddBytes(bool fromHost, const uint8_t* data, size_t length, uint64_t usecSinceUnixEpoch) {
    LockGuard lock(mutex_);
    Direction& direction = fromHost ? fromHost_ : toHost_;
    direction.framer.Feed(data, length, [&](H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool ends) {
        if (piece == H4Framer::Piece::Garbage) {
            WriteGarbage(fromHost, bytes, n, usecSinceUnixEpoch);
            return;
        }
        direction.pending.insert(direction.pending.end(), bytes, bytes + n);
        if (ends) {
            WritePacket(fromHost, direction.pending.data(), direction.pending.size(), usecSinceUnixEpoch);
            direction.pending.clear();
        }
    });
}

void BtsnoopWriter::AddPacket(bool fromHost, const uint8_t* packet, size_t length, uint64_t usecSinceUnixEpoch) {
    LockGuard lock(mutex_);
    WritePacket(fromHost, packet, length, usecSinceUnixEpoch);
}

void BtsnoopWriter::CutStream(bool fromHost) {
    LockGuard lock(mutex_);
    Direction& direction = fromHost ? fromHost_ : toHost_;
    if (!direction.pending.empty()) {
        WritePacket(fromHost, direction.pending.data(), direction.pending.size(), NowMicros());
        direction.pending.clear();
    }
    direction.framer.Reset();
}

void BtsnoopWriter::AddNote(const std::string& text) {
    LockGuard lock(mutex_);
    WriteNote(text, NowMicros());
}

void BtsnoopWriter::WritePacket(bool fromHost, const uint8_t* packet, size_t length, uint64_t usec) {
    if (length == 0) return;
    if (format_ == CaptureFormat::Btsnoop) {
        const H4PacketShape* shape = nullptr;
        for (size_t i = 0; i < kHciPacketShapeCount; ++i) {
            if (kHciPacketShapes[i].indicator == packet[0]) shape = &kHciPacketShapes[i];
        }
        uint32_t flags = fromHost ? 0 : kFlagReceived;
        if (shape != nullptr && shape->commandOrEvent) flags |= kFlagCommandOrEvent;
        if (WriteRecord(flags, packet, length, usec)) ++packetsWritten_;
        return;
    }
    uint32_t opcode = 0;
    if (!MonitorOpcode(fromHost, packet[0], &opcode) || length < 2) {
        WriteGarbage(fromHost, packet, length, usec);
        return;
    }
    if (WriteRecord(opcode, packet + 1, length - 1, usec)) ++packetsWritten_;
}

void BtsnoopWriter::WriteGarbage(bool fromHost, const uint8_t* bytes, size_t length, uint64_t usec) {
    if (format_ == CaptureFormat::Btsnoop) {
        // A record of its own, as it crossed the line: no indicator, so no
        // command or event flag.
        WriteRecord(fromHost ? 0 : kFlagReceived, bytes, length, usec);
        return;
    }
    WriteNote(GarbageText(fromHost, bytes, length), usec);
}

void BtsnoopWriter::WriteNote(const std::string& text, uint64_t usec) {
    if (format_ != CaptureFormat::Monitor) return;
    std::vector<uint8_t> body = {kNoticePriority, static_cast<uint8_t>(sizeof kIdent)};
    body.insert(body.end(), kIdent, kIdent + sizeof kIdent);
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0);
    WriteRecord(kUserLogging, body.data(), body.size(), usec);
}

bool BtsnoopWriter::WriteRecord(uint32_t flags, const uint8_t* body, size_t length, uint64_t usec) {
    if (sink_) return sink_->WriteRecord(flags, body, length, usec);
    if (file_ == nullptr) return false;
    uint8_t record[24];
    PutBe32(record + 0, static_cast<uint32_t>(length));  // original length
    PutBe32(record + 4, static_cast<uint32_t>(length));  // included length
    PutBe32(record + 8, flags);
    PutBe32(record + 12, 0);  // cumulative drops
    PutBe64(record + 16, usec + kEpochOffset);
    bool written = std::fwrite(record, sizeof(record), 1, file_) == 1 &&
                   (length == 0 || std::fwrite(body, length, 1, file_) == 1);
    std::fflush(file_);
    return written;
}

void BtsnoopWriter::Flush() {
    LockGuard lock(mutex_);
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

uint64_t BtsnoopWriter::PacketsWritten() const {
    LockGuard lock(mutex_);
    return packetsWritten_;
}

uint64_t BtsnoopWriter::GarbageBytes(bool fromHost) const {
    LockGuard lock(mutex_);
    return (fromHost ? fromHost_ : toHost_).framer.GarbageBytes();
}

}  // namespace sim
