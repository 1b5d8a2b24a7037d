#include "tools/vmodem/callers/reception.h"

#include <sys/socket.h>

#include <cerrno>

#include "tools/vmodem/log/call_log.h"
#include "tools/vmodem/proxy/proxy_header.h"

namespace vmodem {

Reception::Reception(ReceptionOptions options, Loop& loop, Arrival arrival)
    : options_(std::move(options)), arrival_(std::move(arrival)), guard_(options_.guard), loop_(loop) {
    auto listen = [&](const ListenAddress& where, bool ssh) {
        listeners_.push_back(std::make_unique<Listener>(where));
        Listener& listener = *listeners_.back();
        listenerWatches_.emplace_back(loop, listener.Get(),
                                      [this, &listener, ssh](unsigned) { Accept(listener, ssh); });
        listenerWatches_.back().Want(Loop::Readable);
        kinds_.push_back(ssh ? " (ssh)" : options_.raw ? " (plain TCP)" : " (telnet)");
    };
    if (!options_.ssh.empty()) {
        ssh_ = std::make_unique<SshServer>(options_.sshSettings);
        sshWatch_ = Loop::Watch(loop, ssh_->ReadyFd(), [this](unsigned) { TakeSshCallers(); });
        sshWatch_.Want(Loop::Readable);
    }
    for (const ListenAddress& where : options_.telnet) listen(where, false);
    for (const ListenAddress& where : options_.ssh) listen(where, true);
}

void Reception::Announce() const {
    for (std::size_t i = 0; i < listeners_.size(); ++i) Log("listening on " + listeners_[i]->Bound() + kinds_[i]);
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

void Reception::Accept(Listener& listener, bool ssh) {
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener.Accept();
        if (!accepted) return;
        if (FromProxy(accepted->address)) {
            // The proxy's header names the caller; the guard judges the caller.
            auto pending = pending_.insert(pending_.end(), Pending{});
            pending->accepted = std::move(*accepted);
            pending->ssh = ssh;
            pending->calledPort = listener.Port();
            pending->watch =
                Loop::Watch(loop_, pending->accepted.fd.Get(), [this, pending](unsigned) { ReadHeader(pending); });
            pending->watch.Want(Loop::Readable);
            pending->timer = Loop::Timer(loop_, [this, pending] {
                pending->watch = Loop::Watch();
                Refuse(pending->accepted, Admission::BadProxyHeader);
                pending_.erase(pending);
            });
            pending->timer.At(Loop::Clock::now() + ProxyHeaderPatience);
            continue;
        }
        // A header from anyone else is forged. What came with the connection
        // is looked at here; a telnet or plain caller's stream looks at its
        // first read as well, an SSH one fails its handshake.
        char first[16];
        const ssize_t got = ::recv(accepted->fd.Get(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0 && proxy::LooksLikeHeader(std::string_view(first, static_cast<std::size_t>(got)))) {
            Refuse(*accepted, Admission::BadProxyHeader);
            continue;
        }
        Admit(std::move(*accepted), ssh, listener.Port());
    }
}

void Reception::ReadHeader(std::list<Pending>::iterator pending) {
    // Peeked first, then only the header's own bytes are taken: what
    // follows it is the caller's, for the stream or for libssh.
    Accepted& accepted = pending->accepted;
    // The watch goes before the descriptor does.
    auto drop = [&](bool refuse) {
        pending->watch = Loop::Watch();
        if (refuse) Refuse(accepted, Admission::BadProxyHeader);
        pending_.erase(pending);
    };
    char buffer[proxy::MaxV2];
    const std::size_t room = sizeof buffer - std::min(sizeof buffer, pending->header.size());
    const ssize_t got = ::recv(accepted.fd.Get(), buffer, std::max<std::size_t>(room, 1), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        // A health check that connects and leaves says nothing and is no refusal.
        drop(!pending->header.empty());
        return;
    }
    const std::string_view peeked(buffer, static_cast<std::size_t>(got));
    const std::string seen = pending->header + std::string(peeked);
    const proxy::Parsed parsed = proxy::Parse(seen);
    if (parsed.state == proxy::Parsed::State::Bad) {
        drop(true);
        return;
    }
    // Until the header is whole, all that came is header.
    const std::size_t take =
        parsed.state == proxy::Parsed::State::Done ? parsed.length - pending->header.size() : peeked.size();
    const ssize_t taken = ::recv(accepted.fd.Get(), buffer, take, MSG_DONTWAIT);
    if (taken != static_cast<ssize_t>(take)) {
        drop(true);
        return;
    }
    if (parsed.state == proxy::Parsed::State::NeedMore) {
        pending->header.append(buffer, take);
        return;
    }
    Accepted caller = std::move(accepted);
    if (parsed.source) {
        caller.address = parsed.source->address;
        caller.port = parsed.source->port;
    }
    const bool ssh = pending->ssh;
    const int calledPort = pending->calledPort;
    drop(false);
    Admit(std::move(caller), ssh, calledPort);
}

void Reception::Admit(Accepted accepted, bool ssh, int calledPort) {
    // The guard decides before anything else happens: a flood costs one
    // line of text and a log line, never a RING.
    const Admission admission = guard_.Admit(accepted.address, Loop::Clock::now());
    if (admission != Admission::Admitted) {
        Refuse(accepted, admission);
        return;
    }
    if (ssh) {
        // The handshake runs off this loop; the caller comes back through
        // TakeSshCallers.
        ssh_->Start(accepted.fd.Release(), accepted.address, accepted.port, calledPort);
        return;
    }
    CallerInfo info;
    info.protocol = options_.raw ? "raw" : "telnet";
    info.address = std::move(accepted.address);
    info.port = accepted.port;
    info.calledPort = calledPort;
    if (options_.raw) {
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
