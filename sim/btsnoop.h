// A btsnoop capture of an H4 byte stream, both directions, that
// `btmon -r FILE` decodes: datalink 1002 (HCI UART), one record per packet,
// timestamps in microseconds since midnight, 1 January of year 0, flags bit
// 0 the direction (0 sent by the host, 1 received by it) and bit 1 set for
// command and event packets.
//
// Bytes are fed as they cross the link; one H4 reassembler per direction
// (sim/h4's packet shapes) cuts them into packets. Bytes that begin no
// packet (line noise, a garbled byte) are not recorded; they are counted.
// Thread-safe: both directions may be fed from different threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "sim/h4.h"

namespace sim {

class BtsnoopWriter {
public:
    // Creates or truncates the file and writes the header; IsOpen tells
    // whether that worked (a writer that is not open drops everything).
    explicit BtsnoopWriter(const std::string& path);
    ~BtsnoopWriter();

    BtsnoopWriter(const BtsnoopWriter&) = delete;
    BtsnoopWriter& operator=(const BtsnoopWriter&) = delete;

    bool IsOpen() const;

    // Bytes of the stream in one direction; a packet they complete is
    // recorded with usecSinceUnixEpoch as its time.
    void AddBytes(bool fromHost, const uint8_t* data, size_t length, uint64_t usecSinceUnixEpoch);
    void AddBytes(bool fromHost, const uint8_t* data, size_t length);  // stamped now

    // A whole H4 packet (indicator first), recorded as it is. The
    // direction's reassembler is not involved: do not mix both ways of
    // feeding one direction.
    void AddPacket(bool fromHost, const uint8_t* packet, size_t length, uint64_t usecSinceUnixEpoch);

    // Writes what is buffered to the file (each record is also flushed as
    // it is written, so a reader sees whole records).
    void Flush();

    uint64_t PacketsWritten() const;
    uint64_t GarbageBytes(bool fromHost) const;

    static uint64_t NowMicros();  // since the Unix epoch

    // Microseconds from midnight, 1 January of year 0, to the Unix epoch.
    static constexpr uint64_t kEpochOffset = 0x00dcddb30f2f8000ull;
    static constexpr uint32_t kDatalinkH4 = 1002;

private:
    // Called with mutex_ held.
    void WriteRecord(bool fromHost, const uint8_t* packet, size_t length, uint64_t usec);

    // Lock order: mutex_ only; nothing is called out while it is held.
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    H4Reassembler fromHost_;
    H4Reassembler toHost_;
    uint64_t packetsWritten_ = 0;
};

}  // namespace sim
