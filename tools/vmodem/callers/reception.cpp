#include "tools/vmodem/callers/reception.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "tools/vmodem/log/call_log.h"
#include "tools/vmodem/proxy/proxy_header.h"

namespace vmodem {

namespace {

constexpr auto StarvedRest = std::chrono::seconds(1);

enum class Preamble { NeedMore, Bad, Done };

template <typename State>
Preamble PreambleOf(State state) {
    if (state == State::Done) return Preamble::Done;
    return state == State::Bad ? Preamble::Bad : Preamble::NeedMore;
}

}  // namespace

Reception::Reception(ReceptionOptions options, Loop& loop, Arrival arrival)
    : options_(std::move(options)),
      arrival_(std::move(arrival)),
      guard_(options_.guard),
      loop_(loop),
      reserve_(common::Fd::Open("/dev/null", O_RDONLY)) {
    resume_ = Loop::Timer(loop, [this] {
        for (Loop::Watch& watch : listenerWatches_) watch.Want(Loop::Readable);
    });
    auto listen = [&](const ListenAddress& where, Kind kind) {
        listeners_.push_back(std::make_unique<Listener>(where));
        Listener& listener = *listeners_.back();
        listenerWatches_.emplace_back(loop, listener.Get(),
                                      [this, &listener, kind](unsigned) { Accept(listener, kind); });
        listenerWatches_.back().Want(Loop::Readable);
        kinds_.push_back(kind == Kind::Ssh      ? " (ssh)"
                         : kind == Kind::Rlogin ? " (rlogin)"
                         : kind == Kind::Web    ? " (web)"
                         : options_.raw         ? " (plain TCP)"
                                                : " (telnet)");
    };
    if (!options_.ssh.empty()) {
        ssh_ = std::make_unique<SshServer>(options_.sshSettings);
        sshWatch_ = Loop::Watch(loop, ssh_->ReadyFd(), [this](unsigned) { TakeSshCallers(); });
        sshWatch_.Want(Loop::Readable);
    }
    for (const ListenAddress& where : options_.telnet) listen(where, Kind::Telnet);
    for (const ListenAddress& where : options_.ssh) listen(where, Kind::Ssh);
    for (const ListenAddress& where : options_.rlogin) listen(where, Kind::Rlogin);
    if (!options_.web.empty()) {
        // A browser's page loads are no calls: the guard judges the WebSocket call.
        web_ = std::make_unique<WebServer>(
            loop, options_.webSettings,
            [this](const std::string& address) { return guard_.Admit(address, Loop::Clock::now()); },
            [this](WebCall call) { arrival_(std::make_unique<WebSocketStream>(std::move(call))); });
    }
    for (const ListenAddress& where : options_.web) listen(where, Kind::Web);
}

void Reception::Announce() const {
    for (const std::string& where : Where()) Log("listening on " + where);
}

std::vector<std::string> Reception::Where() const {
    std::vector<std::string> where;
    for (std::size_t i = 0; i < listeners_.size(); ++i) where.push_back(listeners_[i]->Bound() + kinds_[i]);
    return where;
}

bool Reception::FromProxy(const std::string& address) const {
    if (options_.proxyFrom.empty()) return false;
    const std::optional<IpAddress> parsed = ParseAddress(address);
    if (!parsed) return false;
    for (const IpRange& range : options_.proxyFrom) {
        if (range.Contains(*parsed)) return true;
    }
    return false;
}

void Reception::Refuse(Accepted& accepted, Admission why) {
    LogLine(Guard::LogLine(why, accepted.address));
    const std::string_view text = Guard::RefusalText(why);
    ::send(accepted.fd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(accepted.fd.Get(), SHUT_WR);
    accepted.fd.Reset();
}

void Reception::Accept(Listener& listener, Kind kind) {
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener.Accept();
        if (!accepted) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) Starved(listener);
            return;
        }
        if (FromProxy(accepted->address)) {
            // The proxy's header names the caller; the guard judges the caller.
            Wait(std::move(*accepted), kind, listener.Port(), true);
            continue;
        }
        // A header from anyone else is forged. What came with the connection
        // is looked at here; a telnet, plain or rlogin caller's first bytes
        // are looked at again, an SSH one fails its handshake.
        char first[16];
        const ssize_t got = ::recv(accepted->fd.Get(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0 && proxy::LooksLikeHeader(std::string_view(first, static_cast<std::size_t>(got)))) {
            Refuse(*accepted, Admission::BadProxyHeader);
            continue;
        }
        Admit(std::move(*accepted), kind, listener.Port());
    }
}

void Reception::Starved(Listener& listener) {
    // Out of descriptors: the waiting caller is told with the one kept in
    // reserve, and the listeners rest a while instead of being woken by the
    // same caller again and again. Calls up are not touched.
    if (reserve_) {
        reserve_.Reset();
        if (std::optional<Accepted> accepted = listener.Accept()) {
            ::send(accepted->fd.Get(), BusyText.data(), BusyText.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(accepted->fd.Get(), SHUT_WR);
        }
        reserve_ = common::Fd::Open("/dev/null", O_RDONLY);
    }
    for (Loop::Watch& watch : listenerWatches_) watch.Want(0);
    resume_.At(Loop::Clock::now() + StarvedRest);
    Log("out of descriptors: no new callers for a second");
}

void Reception::Wait(Accepted accepted, Kind kind, int calledPort, bool proxyHeader) {
    auto pending = pending_.insert(pending_.end(), Pending{});
    pending->accepted = std::move(accepted);
    pending->kind = kind;
    pending->calledPort = calledPort;
    pending->proxyHeader = proxyHeader;
    pending->watch =
        Loop::Watch(loop_, pending->accepted.fd.Get(), [this, pending](unsigned) { ReadPreamble(pending); });
    pending->watch.Want(Loop::Readable);
    pending->timer = Loop::Timer(loop_, [this, pending] {
        pending->watch = Loop::Watch();
        if (pending->proxyHeader) {
            Refuse(pending->accepted, Admission::BadProxyHeader);
        } else {
            guard_.Release(pending->accepted.address);
        }
        pending_.erase(pending);
    });
    pending->timer.At(Loop::Clock::now() + PreamblePatience);
}

void Reception::ReadPreamble(std::list<Pending>::iterator pending) {
    // Peeked first, then only the preamble's own bytes are taken: what
    // follows it is the caller's, for the stream or for libssh.
    Accepted& accepted = pending->accepted;
    const bool header = pending->proxyHeader;
    // The watch goes before the descriptor does; an admitted caller who
    // never became a call is let go by the guard.
    auto drop = [&](bool refuse) {
        pending->watch = Loop::Watch();
        if (refuse) Refuse(accepted, Admission::BadProxyHeader);
        if (!header) guard_.Release(accepted.address);
        pending_.erase(pending);
    };
    char buffer[std::max(proxy::MaxV2, rlogin::MaxStart)];
    const std::size_t limit = header ? proxy::MaxV2 : rlogin::MaxStart;
    const std::size_t room = std::max<std::size_t>(1, limit - std::min(limit, pending->read.size()));
    const ssize_t got = ::recv(accepted.fd.Get(), buffer, room, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        // A health check that connects and leaves says nothing and is no refusal.
        drop(header && !pending->read.empty());
        return;
    }
    const std::string_view peeked(buffer, static_cast<std::size_t>(got));
    const std::string seen = pending->read + std::string(peeked);
    Preamble state = Preamble::Bad;
    std::size_t length = 0;
    proxy::Parsed parsedHeader;
    rlogin::Start start;
    if (header) {
        parsedHeader = proxy::Parse(seen);
        state = PreambleOf(parsedHeader.state);
        length = parsedHeader.length;
    } else if (proxy::LooksLikeHeader(seen)) {
        drop(true);  // an rlogin caller's forged header
        return;
    } else {
        start = rlogin::ParseStart(seen);
        state = PreambleOf(start.state);
        length = start.length;
    }
    if (state == Preamble::Bad) {
        drop(header);
        return;
    }
    // Until the preamble is whole, all that came is preamble.
    const std::size_t take = state == Preamble::Done ? length - pending->read.size() : peeked.size();
    const ssize_t taken = ::recv(accepted.fd.Get(), buffer, take, MSG_DONTWAIT);
    if (taken != static_cast<ssize_t>(take)) {
        drop(header);
        return;
    }
    if (state == Preamble::NeedMore) {
        pending->read.append(buffer, take);
        return;
    }
    Accepted caller = std::move(accepted);
    if (header && parsedHeader.source) {
        caller.address = parsedHeader.source->address;
        caller.port = parsedHeader.source->port;
    }
    const Kind kind = pending->kind;
    const int calledPort = pending->calledPort;
    pending->watch = Loop::Watch();
    pending_.erase(pending);
    if (header) {
        Admit(std::move(caller), kind, calledPort);
    } else {
        Arrive(std::move(caller), kind, calledPort, &start);
    }
}

void Reception::Admit(Accepted accepted, Kind kind, int calledPort) {
    if (kind == Kind::Web) {
        web_->Adopt(std::move(accepted.fd), std::move(accepted.address), accepted.port, calledPort);
        return;
    }
    // The guard decides before anything else happens: a flood costs one
    // line of text and a log line, never a RING.
    const Admission admission = guard_.Admit(accepted.address, Loop::Clock::now());
    if (admission != Admission::Admitted) {
        Refuse(accepted, admission);
        return;
    }
    if (kind == Kind::Ssh) {
        // The handshake runs off this loop; the caller comes back through
        // TakeSshCallers.
        ssh_->Start(accepted.fd.Release(), accepted.address, accepted.port, calledPort);
        return;
    }
    if (kind == Kind::Rlogin) {
        Wait(std::move(accepted), kind, calledPort, false);  // its start first
        return;
    }
    Arrive(std::move(accepted), kind, calledPort, nullptr);
}

void Reception::Arrive(Accepted accepted, Kind kind, int calledPort, const rlogin::Start* start) {
    CallerInfo info;
    info.protocol = kind == Kind::Rlogin ? "rlogin" : options_.raw ? "raw" : "telnet";
    info.address = std::move(accepted.address);
    info.port = accepted.port;
    info.calledPort = calledPort;
    if (start) {
        // Caller ID and the log show the name; only printable ASCII of it.
        for (const char ch : start->clientUser) {
            if (ch > ' ' && ch < 0x7f && info.user.size() < 32) info.user += ch;
        }
        info.terminal = start->terminal;
    }
    if (kind == Kind::Rlogin) {
        arrival_(std::make_unique<RloginStream>(std::move(accepted.fd), std::move(info)));
    } else if (options_.raw) {
        arrival_(std::make_unique<RawStream>(std::move(accepted.fd), std::move(info)));
    } else {
        arrival_(std::make_unique<TelnetStream>(std::move(accepted.fd), std::move(info)));
    }
}

void Reception::TakeSshCallers() {
    for (SshCaller& ready : ssh_->TakeReady()) {
        if (!ready.fd) {
            guard_.Release(ready.address);  // never became a call
            continue;
        }
        CallerInfo info;
        info.protocol = "ssh";
        info.address = ready.address;
        info.port = ready.port;
        info.user = ready.user;
        info.calledPort = ready.calledPort;
        info.terminal = ready.terminal;
        info.window = {ready.rows, ready.columns};
        arrival_(std::make_unique<SshStream>(std::move(ready.fd), std::move(info), *ssh_, ready.windowChanges));
    }
    if (ssh_->TakeWindowNews() && sshWindowChange_) sshWindowChange_();
}

}  // namespace vmodem
