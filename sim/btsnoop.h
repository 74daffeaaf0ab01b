// A capture of an H4 byte stream, both directions, that `btmon -r FILE`
// and Wireshark decode, in one of two formats:
// - btsnoop with datalink 1002 (HCI UART): one record per H4 packet,
//   indicator included; flags bit 0 the direction (0 sent by the host, 1
//   received by it) and bit 1 set for command and event packets;
// - btmon's own monitor format (datalink 2001): one record per packet with
//   its kind in the record's opcode, and notes (user-logging records) that
//   btmon prints in place: card removal and insertion, line-rate changes,
//   resets, overruns.
// Timestamps in microseconds since midnight, 1 January of year 0.
//
// Bytes are fed as they cross the link and framed per direction (sim/h4's
// packet shapes, any length). Every byte is recorded as it came: bytes that
// begin no packet (line noise, a byte lost to an overrun, the driver's
// removal notice) are a record of their own in btsnoop and a note in the
// monitor format, and a packet still incomplete when the capture ends is
// recorded as far as it got.
// The records go to a btsnoop file, or to a RecordSink of the caller's (a
// live stream such as BlueZ's TTY monitor protocol).
// Thread-safe: both directions may be fed from different threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/h4_framer.h"
#include "sim/sim_threads.h"

namespace sim {

enum class CaptureFormat { Btsnoop, Monitor };

// Where a writer's records go when not to a file: each record with the
// flags its btsnoop record carries (the direction bits, or in the monitor
// format the controller index in the upper half and the opcode in the
// lower) and its body. Called with the writer's lock held: it must not
// block for long nor call back into the writer.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual bool WriteRecord(uint32_t flags, const uint8_t* body, size_t length, uint64_t usecSinceUnixEpoch) = 0;
};

class BtsnoopWriter {
public:
    // Creates or truncates the file and writes the header; IsOpen tells
    // whether that worked (a writer that is not open drops everything) and
    // OpenError why not, in the system's words.
    explicit BtsnoopWriter(const std::string& path, CaptureFormat format = CaptureFormat::Btsnoop);
    // The same records, in the format given, to the sink instead of a file.
    BtsnoopWriter(std::shared_ptr<RecordSink> sink, CaptureFormat format);
    ~BtsnoopWriter();  // records a packet still under way, closes

    BtsnoopWriter(const BtsnoopWriter&) = delete;
    BtsnoopWriter& operator=(const BtsnoopWriter&) = delete;

    bool IsOpen() const;
    const std::string& OpenError() const { return openError_; }

    // Bytes of the stream in one direction; a packet they complete is
    // recorded with usecSinceUnixEpoch as its time.
    void AddBytes(bool fromHost, const uint8_t* data, size_t length, uint64_t usecSinceUnixEpoch);
    void AddBytes(bool fromHost, const uint8_t* data, size_t length);  // stamped now

    // A whole H4 packet (indicator first), recorded as it is. The
    // direction's framing is not involved: do not mix both ways of feeding
    // one direction.
    void AddPacket(bool fromHost, const uint8_t* packet, size_t length, uint64_t usecSinceUnixEpoch);

    // The stream in one direction starts afresh (a new client): a packet
    // under way is recorded as far as it got.
    void CutStream(bool fromHost);

    // A note in the monitor format (btmon prints it as "= btcard: TEXT");
    // the btsnoop format has no place for one and leaves it out.
    void AddNote(const std::string& text);

    // Writes what is buffered to the file (each record is also flushed as
    // it is written, so a reader sees whole records).
    void Flush();

    uint64_t PacketsWritten() const;
    uint64_t GarbageBytes(bool fromHost) const;

    static uint64_t NowMicros();  // since the Unix epoch

    // Microseconds from midnight, 1 January of year 0, to the Unix epoch.
    static constexpr uint64_t kEpochOffset = 0x00dcddb30f2f8000ull;
    static constexpr uint32_t kDatalinkH4 = 1002;
    static constexpr uint32_t kDatalinkMonitor = 2001;
    // The monitor format's record opcodes a sink may want to tell apart.
    static constexpr uint16_t kMonitorNewIndex = 0;
    static constexpr uint16_t kMonitorOpenIndex = 8;

private:
    struct Direction {
        H4Framer framer;
        std::vector<uint8_t> pending;  // the packet under way
    };

    // Called with mutex_ held.
    void WritePacket(bool fromHost, const uint8_t* packet, size_t length, uint64_t usec);
    void WriteGarbage(bool fromHost, const uint8_t* bytes, size_t length, uint64_t usec);
    void WriteNote(const std::string& text, uint64_t usec);
    void WriteIndexRecords();
    bool WriteRecord(uint32_t flags, const uint8_t* body, size_t length, uint64_t usec);

    const CaptureFormat format_;
    std::string openError_;
    // Lock order: mutex_ only; nothing is called out while it is held.
    mutable Mutex mutex_;
    std::FILE* file_ = nullptr;
    const std::shared_ptr<RecordSink> sink_;  // instead of the file
    Direction fromHost_;
    Direction toHost_;
    uint64_t packetsWritten_ = 0;
};

}  // namespace sim
