#include "tools/vmodem/callers/reception.h"

#include <sys/socket.h>

#include "tools/vmodem/log/call_log.h"

namespace vmodem {

Reception::Reception(ReceptionOptions options, Loop& loop, Arrival arrival)
    : options_(std::move(options)), arrival_(std::move(arrival)), guard_(options_.guard) {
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
    for (const std::string& where : Where()) Log("listening on " + where);
}

std::vector<std::string> Reception::Where() const {
    std::vector<std::string> where;
    for (std::size_t i = 0; i < listeners_.size(); ++i) where.push_back(listeners_[i]->Bound() + kinds_[i]);
    return where;
}

void Reception::Accept(Listener& listener, bool ssh) {
    const auto now = Loop::Clock::now();
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener.Accept();
        if (!accepted) return;
        // The guard decides before anything else happens: a flood costs
        // one line of text and a log line, never a RING.
        const Admission admission = guard_.Admit(accepted->address, now);
        if (admission != Admission::Admitted) {
            LogLine(Guard::LogLine(admission, accepted->address));
            const std::string_view text = Guard::RefusalText(admission);
            ::send(accepted->fd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(accepted->fd.Get(), SHUT_WR);
            continue;
        }
        if (ssh) {
            // The handshake runs off this loop; the caller comes back
            // through TakeSshCallers.
            ssh_->Start(accepted->fd.Release(), accepted->address);
            continue;
        }
        CallerInfo info{options_.raw ? "raw" : "telnet", accepted->address, accepted->port, {}};
        if (options_.raw) {
            arrival_(std::make_unique<RawStream>(std::move(accepted->fd), std::move(info)));
        } else {
            arrival_(std::make_unique<TelnetStream>(std::move(accepted->fd), std::move(info)));
        }
    }
}

void Reception::TakeSshCallers() {
    for (SshCaller& ready : ssh_->TakeReady()) {
        if (!ready.fd) {
            guard_.Release(ready.address);  // never became a call
            continue;
        }
        CallerInfo info{"ssh", ready.address, 0, ready.user};
        arrival_(std::make_unique<SshStream>(std::move(ready.fd), std::move(info), *ssh_));
    }
}

}  // namespace vmodem
