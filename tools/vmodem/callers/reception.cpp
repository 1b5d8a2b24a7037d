#include "tools/vmodem/callers/reception.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "tools/vmodem/log/call_log.h"

namespace vmodem {

namespace {

constexpr auto StarvedRest = std::chrono::seconds(1);

}  // namespace

Reception::Reception(ReceptionOptions options, Loop& loop, Arrival arrival)
    : options_(std::move(options)),
      arrival_(std::move(arrival)),
      guard_(options_.guard),
      reserve_(common::Fd::Open("/dev/null", O_RDONLY)) {
    resume_ = Loop::Timer(loop, [this] {
        for (Loop::Watch& watch : listenerWatches_) watch.Want(Loop::Readable);
    });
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
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener.Accept();
        if (!accepted) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) Starved(listener);
            return;
        }
        // The guard decides before anything else happens: a flood costs
        // one line of text and a log line, never a RING.
        // Each judged at its own time: a pass can outlast a ban's end.
        const Admission admission = guard_.Admit(accepted->address, Loop::Clock::now());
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
