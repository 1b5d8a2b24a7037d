#include "tools/vmodem/control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/vmodem/control/perform.h"
#include "tools/vmodem/control/protocol.h"
#include "tools/vmodem/log/call_log.h"

namespace vmodem::control {

namespace {

std::runtime_error Failure(const std::string& path, const std::string& what) {
    return std::runtime_error("control socket " + path + ": " + what);
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) throw Failure(path, "path empty or too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A socket left behind by a modem that is gone answers nobody: it may be
// replaced. A live one, or anything that is not a socket, is not touched.
void ClearStale(const std::string& path, const sockaddr_un& address) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw Failure(path, std::strerror(errno));
    }
    if (!S_ISSOCK(info.st_mode)) throw Failure(path, "exists and is not a socket");
    const common::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) throw Failure(path, std::strerror(errno));
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        throw Failure(path, "in use by a running modem");
    }
    if (errno != ECONNREFUSED) throw Failure(path, std::strerror(errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Failure(path, std::strerror(errno));
}

}  // namespace

bool PeerAllowed(uid_t peer, uid_t own) { return peer == own || peer == 0; }

struct ControlServer::Client : Spy {
    ControlServer* server = nullptr;
    common::Fd fd;
    Loop::Watch watch;
    std::string in, out;
    std::optional<std::size_t> spying;  // the line, once a spy
    bool chat = false;
    bool closing = false;  // close once what is kept has gone
    bool broken = false;

    void Seen(std::string_view bytes) override {
        if (broken) return;
        // Never more than the backlog: a spy that lags loses bytes, the
        // call never waits for it.
        if (out.size() + bytes.size() > SpyBacklog) return;
        out.append(bytes);
        Flush();
    }

    void Flush() {
        while (!out.empty()) {
            const ssize_t sent = ::send(fd.Get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
                break;
            }
            out.erase(0, static_cast<std::size_t>(sent));
        }
        Want();
    }

    void Want() {
        unsigned events = (out.empty() && !broken) ? 0u : Loop::Writable;
        if (!closing) events |= Loop::Readable;
        watch.Want(events);
    }
};

ControlServer::ControlServer(Loop& loop, Switchboard& board, std::string path)
    : loop_(loop), board_(board), path_(std::move(path)) {
    const sockaddr_un address = AddressOf(path_);
    ClearStale(path_, address);
    listener_ = common::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) throw Failure(path_, std::strerror(errno));
    // The socket is born 0600: nobody else may connect even for a moment.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(old);
    if (bound != 0) throw Failure(path_, std::strerror(bindError));
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) inode_ = info.st_ino;
    if (::listen(listener_.Get(), 16) != 0) throw Failure(path_, std::strerror(errno));
    watch_ = Loop::Watch(loop_, listener_.Get(), [this](unsigned) { Accept(); });
    watch_.Want(Loop::Readable);
    Log("control socket on " + path_);
}

ControlServer::~ControlServer() {
    for (const auto& client : clients_) {
        if (client->spying) board_.RemoveSpy(*client->spying, *client);
    }
    clients_.clear();
    // Only the socket this modem made goes; one put there since stays.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode_) ::unlink(path_.c_str());
}

void ControlServer::Accept() {
    for (int i = 0; i < 16; ++i) {
        common::Fd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool known = ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
        std::string refusal;
        if (!known || !PeerAllowed(peer.uid, ::geteuid())) {
            refusal = "not allowed";
            Log("control: refused a peer of uid " + (known ? std::to_string(peer.uid) : std::string("unknown")) +
                (known ? " (pid " + std::to_string(peer.pid) + ")" : std::string()));
        } else if (clients_.size() >= MaxClients) {
            refusal = "too many control connections";
        }
        if (!refusal.empty()) {
            const std::string answer = ErrorAnswer(refusal);
            ::send(fd.Get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        auto client = std::make_unique<Client>();
        Client& added = *client;
        added.server = this;
        added.fd = std::move(fd);
        added.watch = Loop::Watch(loop_, added.fd.Get(), [this, &added](unsigned events) { OnClient(added, events); });
        clients_.push_back(std::move(client));
        added.Want();
    }
}

void ControlServer::OnClient(Client& client, unsigned events) {
    if (events & Loop::Writable) client.Flush();
    if ((events & (Loop::Readable | Loop::Hangup)) && !client.closing) {
        char buffer[4096];
        const ssize_t got = ::recv(client.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close(client);
            return;
        }
        if (got > 0) {
            const std::string_view bytes(buffer, static_cast<std::size_t>(got));
            if (client.spying) {
                // A spy's keys reach the call only with chat; else they are dropped.
                if (client.chat) board_.Type(*client.spying, bytes);
            } else {
                client.in.append(bytes);
                std::size_t end = 0;
                while (!client.closing && !client.spying && (end = client.in.find('\n')) != std::string::npos) {
                    const std::string line = client.in.substr(0, end);
                    client.in.erase(0, end + 1);
                    Handle(client, line);
                }
                if (client.spying && client.chat && !client.in.empty()) board_.Type(*client.spying, client.in);
                if (client.spying) client.in.clear();
                if (client.in.size() > MaxRequestLine) {
                    client.out += ErrorAnswer("request too long");
                    client.closing = true;
                }
            }
        }
        client.Flush();
    }
    if (client.broken || (client.closing && client.out.empty())) {
        Close(client);
        return;
    }
    client.Want();
}

void ControlServer::Handle(Client& client, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::variant<Request, std::string> parsed = ParseRequest(line);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        client.out += ErrorAnswer(*error);
        return;
    }
    const Request& request = std::get<Request>(parsed);
    if (request.command != Command::Spy) {
        client.out += Perform(board_, request);
        return;
    }
    const std::vector<LineReport> lines = board_.Lines();
    auto resolved = ResolveLines(request.line, lines, false);
    if (auto* error = std::get_if<std::string>(&resolved)) {
        client.out += ErrorAnswer(*error);
        return;
    }
    const std::size_t chosen = std::get<std::vector<std::size_t>>(resolved).front();
    client.out += OkAnswer();
    client.spying = chosen;
    client.chat = request.chat;
    board_.AddSpy(chosen, client);
    Log(std::string("control: spy") + (request.chat ? " with chat" : "") + " on " + lines[chosen].link);
}

void ControlServer::Close(Client& client) {
    if (client.spying) board_.RemoveSpy(*client.spying, client);
    clients_.remove_if([&client](const std::unique_ptr<Client>& each) { return each.get() == &client; });
}

}  // namespace vmodem::control
