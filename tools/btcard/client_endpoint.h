// Where a host stack reaches `btcard run`: a unix socket, a TCP port on
// 127.0.0.1, or a pseudo-terminal that looks like the serial port itself.
#pragma once

#include <memory>
#include <string>

#include "tools/btcard/options.h"

namespace btcard {

class ClientEndpoint {
public:
    virtual ~ClientEndpoint() = default;

    // What the ready line names: "unix:PATH", "tcp:127.0.0.1:PORT" or the
    // pseudo-terminal's slave path.
    virtual std::string Description() const = 0;
    // A descriptor that polls readable when a client waits to be taken, or
    // -1 when the endpoint has one lasting client (the pseudo-terminal).
    virtual int ListenDescriptor() const = 0;
    // Takes the next client: a connected byte stream, or -1. The caller owns
    // the descriptor and closes it when the client is done.
    virtual int TakeClient() = 0;
    // Whether a client that reads end-of-stream has left (sockets), or whether
    // the stream lasts for the endpoint's life (the pseudo-terminal).
    virtual bool ClientsLeave() const = 0;
    // For a lasting stream: a descriptor that polls readable when a user of
    // it may have closed it (-1: none), and whether one did. After a close
    // Flush drops what the stream still held for the one who left.
    virtual int LeaveDescriptor() const { return -1; }
    virtual bool TakeLeaves() { return false; }
    virtual void Flush() {}
};

// Opens the endpoint the options name; null with a message on failure.
std::unique_ptr<ClientEndpoint> OpenClientEndpoint(const RunOptions& options, std::string* error);

}  // namespace btcard
