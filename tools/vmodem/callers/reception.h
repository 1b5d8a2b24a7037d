#pragma once
// Where callers come in: the listening sockets (telnet, plain TCP, SSH),
// the guard that turns floods away before any line rings, and the SSH
// server whose sessions come back as streams. Each admitted caller is
// handed on as a stream; the guard counts it until Release.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/vmodem/callers/caller_stream.h"
#include "tools/vmodem/callers/listener.h"
#include "tools/vmodem/guard/guard.h"
#include "tools/vmodem/loop/loop.h"
#include "tools/vmodem/ssh/ssh_server.h"

namespace vmodem {

struct ReceptionOptions {
    std::vector<ListenAddress> telnet;
    bool raw = false;  // plain TCP, no telnet
    std::vector<ListenAddress> ssh;
    SshSettings sshSettings;
    GuardSettings guard;
};

class Reception {
public:
    using Arrival = std::function<void(std::unique_ptr<CallerStream>)>;

    // Throws std::runtime_error with a message for the user (a port in use,
    // a bad address, an unreadable deny list or host key).
    Reception(ReceptionOptions options, Loop& loop, Arrival arrival);

    // Says where callers come in, on the log.
    void Announce() const;
    // An admitted caller's connection closed.
    void Release(const std::string& address) { guard_.Release(address); }
    // On SIGHUP.
    void ReloadDenyList() { guard_.ReloadDenyList(); }

    // For the sysop: where callers come in ("127.0.0.1:2323 (telnet)"),
    // and the bans, in force from now.
    std::vector<std::string> Where() const;
    void Ban(const std::string& address, std::optional<std::chrono::seconds> length) {
        guard_.Ban(address, length, Loop::Clock::now());
    }
    bool Unban(const std::string& address) { return guard_.Unban(address, Loop::Clock::now()); }
    std::vector<Guard::BanInForce> Bans() const { return guard_.Bans(Loop::Clock::now()); }

private:
    void Accept(Listener& listener, bool ssh);
    void TakeSshCallers();
    void Starved(Listener& listener);

    ReceptionOptions options_;
    Arrival arrival_;
    Guard guard_;
    std::unique_ptr<SshServer> ssh_;
    Loop::Watch sshWatch_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<Loop::Watch> listenerWatches_;
    std::vector<const char*> kinds_;
    common::Fd reserve_;  // given up to refuse a caller when descriptors run out
    Loop::Timer resume_;
};

}  // namespace vmodem
