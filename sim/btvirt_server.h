// Makes sure a btvirt serves its BR/EDR socket while a test or a tool needs
// it, starting one when nobody does.
//
// btvirt's socket paths are fixed (/tmp/bt-server-bredr and its siblings),
// so every process on the machine shares one btvirt; that is safe because
// each connection is a controller of its own with an address of its own.
// Users take a shared lock on a file next to the socket; a btvirt that a
// BtvirtServer started is stopped by the last user to leave, in whichever
// process that is. A btvirt that was already running when the first user
// came (started by hand) is left alone.
#pragma once

#include <memory>
#include <string>

namespace sim {

class BtvirtServer {
public:
    static constexpr const char* kBredrSocketPath = "/tmp/bt-server-bredr";

    // Whether a btvirt program can be run (found on PATH or in /usr/bin).
    static bool Installed();

    // A running btvirt, started if needed; nullptr with the reason in error
    // when none could be had (not installed, or its socket never came up).
    static std::unique_ptr<BtvirtServer> Acquire(std::string* error = nullptr);
    // The same for a socket named by the user: one that leads to btvirt's
    // own socket (the same path spelt otherwise, a link to it) is that
    // btvirt, counted and started like it; any other must already answer,
    // and is used as it is.
    static std::unique_ptr<BtvirtServer> Acquire(const std::string& socketPath, std::string* error);

    ~BtvirtServer();  // leaves; the last user stops a btvirt a user started

    BtvirtServer(const BtvirtServer&) = delete;
    BtvirtServer& operator=(const BtvirtServer&) = delete;

    const std::string& BredrSocketPath() const { return socketPath_; }
    // Whether this user started the btvirt it uses.
    bool StartedHere() const { return startedHere_; }

private:
    BtvirtServer(int usersFd, bool startedHere, std::string socketPath);

    const int usersFd_;  // holds the shared lock while this user lives; -1 for another socket
    const bool startedHere_;
    const std::string socketPath_;
};

}  // namespace sim
