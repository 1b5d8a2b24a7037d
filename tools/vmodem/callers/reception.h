#pragma once
// Where callers come in: the listening sockets (telnet, plain TCP, SSH),
// the guard that turns floods away before any line rings, and the SSH
// server whose sessions come back as streams. Each admitted caller is
// handed on as a stream; the guard counts it until Release.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tools/vmodem/callers/caller_stream.h"
#include "tools/vmodem/callers/listener.h"
#include "tools/vmodem/guard/deny_list.h"
#include "tools/vmodem/guard/guard.h"
#include "tools/vmodem/loop/loop.h"
#include "tools/vmodem/rlogin/rlogin.h"
#include "tools/vmodem/ssh/ssh_server.h"
#include "tools/vmodem/web/web_server.h"

namespace vmodem {

struct ReceptionOptions {
    std::vector<ListenAddress> telnet;
    bool raw = false;  // plain TCP, no telnet
    std::vector<ListenAddress> ssh;
    std::vector<ListenAddress> rlogin;
    std::vector<ListenAddress> web;  // browser callers: the page and its WebSocket
    WebSettings webSettings;
    SshSettings sshSettings;
    GuardSettings guard;
    // Proxies whose connections begin with a PROXY header naming the
    // caller (haproxy, stunnel, sslh); nobody else may send one.
    std::vector<IpRange> proxyFrom;
};

// How long a proxy has to send its header, an rlogin client its start.
inline constexpr std::chrono::seconds PreamblePatience{10};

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
    // An SSH caller's window changed: a stream has news (TakeNews).
    void OnSshWindowChange(std::function<void()> handler) { sshWindowChange_ = std::move(handler); }

private:
    enum class Kind { Telnet, Ssh, Rlogin, Web };
    // A connection whose first bytes are read before it goes on: a
    // proxy's header (before the guard decides), an rlogin client's start
    // (after).
    struct Pending {
        Accepted accepted;
        Kind kind = Kind::Telnet;
        int calledPort = 0;
        bool proxyHeader = true;  // else the rlogin start
        std::string read;         // so far
        Loop::Watch watch;
        Loop::Timer timer;
    };

    void Accept(Listener& listener, Kind kind);
    void Wait(Accepted accepted, Kind kind, int calledPort, bool proxyHeader);
    void ReadPreamble(std::list<Pending>::iterator pending);
    void Refuse(Accepted& accepted, Admission why);
    void Admit(Accepted accepted, Kind kind, int calledPort);
    void Arrive(Accepted accepted, Kind kind, int calledPort, const rlogin::Start* start);
    bool FromProxy(const std::string& address) const;
    void Starved(Listener& listener);
    void TakeSshCallers();

    ReceptionOptions options_;
    Arrival arrival_;
    Guard guard_;
    std::unique_ptr<SshServer> ssh_;
    std::unique_ptr<WebServer> web_;
    Loop::Watch sshWatch_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<Loop::Watch> listenerWatches_;
    std::vector<const char*> kinds_;
    std::list<Pending> pending_;
    Loop& loop_;
    common::Fd reserve_;  // given up to refuse a caller when descriptors run out
    Loop::Timer resume_;
    std::function<void()> sshWindowChange_;
};

}  // namespace vmodem
