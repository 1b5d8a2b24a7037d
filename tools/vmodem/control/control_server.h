#pragma once
// The control socket on the modem's loop: a Unix socket only the modem's
// own user (or root) may talk to, one JSON request a line and one answer a
// line; a spy request turns the connection into the line's live output
// (and, with chat, the sysop's keys into the call).

#include <list>
#include <memory>
#include <string>

#include "common/fd.h"
#include "tools/vmodem/control/switchboard.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem::control {

// What a spy may fall behind before what the line sends is dropped for it.
inline constexpr std::size_t SpyBacklog = 256 * 1024;
// Connections at once; more are turned away.
inline constexpr std::size_t MaxClients = 32;

class ControlServer {
public:
    // Makes the socket at `path` (mode 0600). A stale socket there (nobody
    // listening) is replaced; anything else there is refused. Throws
    // std::runtime_error with a message for the user.
    ControlServer(Loop& loop, Switchboard& board, std::string path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& Path() const { return path_; }

private:
    struct Client;

    void Accept();
    void OnClient(Client& client, unsigned events);
    void Handle(Client& client, std::string_view line);
    void Close(Client& client);

    Loop& loop_;
    Switchboard& board_;
    std::string path_;
    common::Fd listener_;
    Loop::Watch watch_;
    ino_t inode_ = 0;
    std::list<std::unique_ptr<Client>> clients_;
};

// Whether a peer of this uid may use the control socket of a modem run by
// `own`: the same user or root.
bool PeerAllowed(uid_t peer, uid_t own);

}  // namespace vmodem::control
