// Where btcard records the traffic between the host and the driver: the
// captures the command line asks for (-w, --capture with --format, the
// live --monitor pty) and, with -v, one decoded line per packet on standard
// error, each with its time.
//
// Events (a client in or out, the card gone, a reset) are said once: one
// line on standard error and a note in the captures that have room for
// one. Notes of lesser weight (the line rate, the device opened) show on
// standard error with -v only.
//
// Each direction is fed from one thread (the bridge's client thread and its
// device side, or the demo's writer and reader); each has its own lock, and
// the captures lock themselves. Lock order: a direction's lock, then a
// capture's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/btsnoop.h"
#include "sim/h4_framer.h"
#include "tools/btcard/monitor_pty.h"
#include "tools/btcard/options.h"

namespace btcard {

class TrafficLog {
public:
    // Opens the capture files and the monitor's terminal; null with the
    // file's name and the system's reason when one cannot be had.
    static std::unique_ptr<TrafficLog> Open(const CaptureOptions& captures, bool verbose, std::string* error);

    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    // Bytes as they cross between host and driver, in order per direction.
    void AddBytes(bool fromHost, const uint8_t* data, size_t length);
    // The stream in one direction starts afresh (a new client).
    void RestartStream(bool fromHost);
    // A note where the capture format has room for one (line rate, device
    // open); printed with -v.
    void AddNote(const std::string& text);
    // An event: one line on standard error, always, and the same as a note.
    void Say(const std::string& text);

    // The live monitor, or null.
    MonitorPty* Monitor() const { return monitor_.get(); }

private:
    struct Direction {
        std::mutex mutex;
        sim::H4Framer framer;
        std::vector<uint8_t> packet;  // the start of the packet under way, for its line
        size_t packetLength = 0;      // its bytes so far
    };

    TrafficLog() = default;

    // "btcard: TEXT" on standard error; with -v the time of day after the name.
    void Line(const std::string& text) const;

    bool verbose_ = false;
    std::shared_ptr<MonitorPty> monitor_;
    std::vector<std::unique_ptr<sim::BtsnoopWriter>> captures_;
    Direction fromHost_;
    Direction toHost_;
};

}  // namespace btcard
