#include "tools/vmodem/ssh/ssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vmodem {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a hung-up caller's client gets to close its side before we cut the line.
constexpr std::chrono::milliseconds ClosingGrace = 2000ms;
// How long one write to a caller may wait for the client's window before the
// link is checked again.
constexpr int FlushTimeoutMs = 1000;
constexpr std::size_t MaxUserName = 64;

int Milliseconds(Clock::duration duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

std::string PeerAddress(int fd, const std::string& fallback) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return fallback;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            ::inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &address, text, sizeof text);
        }
    } else {
        return fallback;
    }
    return text;
}

// The user name reaches the BBS (caller ID) and the log: printable ASCII only.
std::string PrintableUser(std::string_view name) {
    std::string printable;
    for (const char ch : name) {
        if (ch >= 0x20 && ch < 0x7f) printable += ch;
        if (printable.size() == MaxUserName) break;
    }
    return printable;
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void Signal(int eventFd) {
    const std::uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool Closed(ssh_session session) { return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }

}  // namespace

namespace {

// What one connection's thread knows of its client.
struct Link {
    ssh_session session = nullptr;
    const Users* users = nullptr;  // null: anyone gets in
    int maxTries = 3;
    std::chrono::milliseconds failedDelay{0};
    int stopFd = -1;  // readable once the server stops
    std::string user;
    ssh_channel channel = nullptr;
    int failedLogons = 0;
    bool loggedOn = false;
    bool ready = false;    // a pty or a shell was asked for
    std::string terminal;  // the pty request's
    int rows = 0, columns = 0;
    std::shared_ptr<SshWindow> window = std::make_shared<SshWindow>();
    std::function<void()> windowNews;  // tells the modem's loop
    bool failed = false;               // too many failed logons, or no channel to be had
};

int HandleLogon(Link& link, ssh_message message) {
    if (const char* name = ssh_message_auth_user(message); name != nullptr && name[0] != '\0') link.user = name;
    if (link.users == nullptr) {
        // A public board does its own logon: whoever knocks gets in.
        ssh_message_auth_reply_success(message, 0);
        link.loggedOn = true;
        return 0;
    }
    switch (ssh_message_subtype(message)) {
        case SSH_AUTH_METHOD_NONE:
            return 1;  // the client's first probe: answered with the methods on offer, not counted
        case SSH_AUTH_METHOD_PASSWORD: {
            // Deprecated for the callback interface, which this message loop does not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            const char* password = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
            if (password != nullptr && link.users->Check(link.user, password)) {
                ssh_message_auth_reply_success(message, 0);
                link.loggedOn = true;
                return 0;
            }
            break;
        }
        case SSH_AUTH_METHOD_INTERACTIVE: {
            if (!ssh_message_auth_kbdint_is_response(message)) {
                const char* prompts[] = {"Password: "};
                char echo[] = {0};
                ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
                return 0;
            }
            if (ssh_userauth_kbdint_getnanswers(link.session) == 1) {
                const char* answer = ssh_userauth_kbdint_getanswer(link.session, 0);
                if (answer != nullptr && link.users->Check(link.user, answer)) {
                    ssh_message_auth_reply_success(message, 0);
                    link.loggedOn = true;
                    return 0;
                }
            }
            break;
        }
        default: break;
    }
    if (++link.failedLogons >= link.maxTries) link.failed = true;
    // The refusal goes out late, as OpenSSH's does; the server stopping cuts it short.
    if (link.failedDelay > std::chrono::milliseconds::zero()) {
        pollfd stop{link.stopFd, POLLIN, 0};
        const auto until = Clock::now() + link.failedDelay;
        for (Clock::duration left = link.failedDelay; left > Clock::duration::zero(); left = until - Clock::now()) {
            const int ready = ::poll(&stop, 1, std::max(1, Milliseconds(left)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        }
    }
    return 1;
}

// Everything the client asks for passes here, in the connection's thread.
// 0: answered; 1: libssh gives the default answer (a refusal, or for a
// service request its acceptance).
int OnMessage(ssh_session, ssh_message message, void* data) {
    Link& link = *static_cast<Link*>(data);
    switch (ssh_message_type(message)) {
        case SSH_REQUEST_AUTH:
            if (link.loggedOn || link.failed) return 1;
            return HandleLogon(link, message);
        case SSH_REQUEST_CHANNEL_OPEN:
            // One session channel; no forwarding of any kind.
            if (!link.loggedOn || link.channel != nullptr || ssh_message_subtype(message) != SSH_CHANNEL_SESSION) {
                return 1;
            }
            link.channel = ssh_message_channel_request_open_reply_accept(message);
            if (link.channel == nullptr) link.failed = true;
            return 0;
        case SSH_REQUEST_CHANNEL:
            if (link.channel == nullptr || ssh_message_channel_request_channel(message) != link.channel) return 1;
            switch (ssh_message_subtype(message)) {
// The pty request's fields have no other way in this message loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                case SSH_CHANNEL_REQUEST_PTY:
                    if (const char* term = ssh_message_channel_request_pty_term(message)) {
                        link.terminal = PrintableUser(term);
                    }
                    link.columns = ssh_message_channel_request_pty_width(message);
                    link.rows = ssh_message_channel_request_pty_height(message);
                    ssh_message_channel_request_reply_success(message);
                    link.ready = true;
                    return 0;
                case SSH_CHANNEL_REQUEST_SHELL:
                    ssh_message_channel_request_reply_success(message);
                    link.ready = true;
                    return 0;
                case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
                    link.window->Set(ssh_message_channel_request_pty_height(message),
                                     ssh_message_channel_request_pty_width(message));
                    if (link.windowNews) link.windowNews();
                    ssh_message_channel_request_reply_success(message);
                    return 0;
#pragma GCC diagnostic pop
                default: return 1;  // commands, subsystems, agents, X11: the line carries a terminal only
            }
        default: return 1;
    }
}

// Writes all of data to the caller, waiting for the client's window as needed.
bool WriteChannel(Link& link, const char* data, std::size_t size, const std::atomic<bool>& stopping) {
    while (size > 0) {
        if (stopping || Closed(link.session) || ssh_channel_is_closed(link.channel)) return false;
        const int written =
            ssh_channel_write(link.channel, data, static_cast<std::uint32_t>(std::min<std::size_t>(size, 32768)));
        if (written == SSH_ERROR) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    for (;;) {
        const int flushed = ssh_blocking_flush(link.session, FlushTimeoutMs);
        if (flushed == SSH_OK) return true;
        if (flushed != SSH_AGAIN || stopping || Closed(link.session)) return false;
    }
}

}  // namespace

struct SshServer::Connection {
    Link link;
    int socketFd = -1;  // under mutex_: -1 once the thread lets go of it
    common::Fd pairFd;  // under mutex_: our end of the socketpair, empty once closed
    std::string address;
    int port = 0;
    int calledPort = 0;
    Clock::time_point deadline;
    std::atomic<bool> inCall{false};
    // Cleared before a failed handshake is reported, so that the modem,
    // told of it, finds the room it left.
    std::atomic<bool> handshaking{true};
    std::atomic<bool> done{false};
    std::thread thread;
};

SshServer::SshServer(SshSettings settings)
    : settings_(std::move(settings)),
      hostKey_(HostKey::LoadOrCreate(settings_.hostKeyFile)),
      bind_(ssh_bind_new(), ssh_bind_free) {
    std::fprintf(stderr, "korvex-vmodem: SSH host key %s%s: %s %s\n", settings_.hostKeyFile.c_str(),
                 hostKey_.Created() ? " (new)" : "", hostKey_.TypeName().c_str(), hostKey_.Fingerprint().c_str());
    if (!settings_.usersFile.empty()) users_ = Users::Load(settings_.usersFile);
    if (!bind_) throw std::runtime_error("SSH: cannot set up the server");
    // The bind takes a copy of the key of its own.
    ssh_key key = ssh_key_dup(hostKey_.Key());
    if (key == nullptr || ssh_bind_options_set(bind_.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        ssh_key_free(key);
        throw std::runtime_error(std::string("SSH: cannot use the host key: ") + ssh_get_error(bind_.get()));
    }
    readyFd_ = common::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    stopFd_ = common::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!readyFd_ || !stopFd_) throw std::runtime_error(std::string("SSH: eventfd: ") + std::strerror(errno));
}

SshServer::~SshServer() {
    stopping_ = true;
    Signal(stopFd_.Get());
    {
        std::lock_guard lock(mutex_);
        for (const auto& connection : connections_) {
            if (connection->socketFd >= 0) ::shutdown(connection->socketFd, SHUT_RDWR);
            if (connection->pairFd) ::shutdown(connection->pairFd.Get(), SHUT_RDWR);
        }
    }
    for (const auto& connection : connections_) {
        if (connection->thread.joinable()) connection->thread.join();
    }
}

void SshServer::Start(int connectionFd, std::string address, int port, int calledPort) {
    Reap();
    if (address.empty()) address = PeerAddress(connectionFd, "?");
    std::size_t handshakes = 0;
    std::size_t fromAddress = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& connection : connections_) {
            if (connection->inCall || !connection->handshaking) continue;
            ++handshakes;
            if (connection->address == address) ++fromAddress;
        }
    }
    const bool refused = RefuseStartup(settings_.startups, handshakes, fromAddress, ::arc4random_uniform(100));
    ssh_session session = refused ? nullptr : ssh_new();
    if (session != nullptr && ssh_bind_accept_fd(bind_.get(), session, connectionFd) != SSH_OK) {
        ssh_free(session);
        session = nullptr;
    }
    if (session == nullptr) {
        if (::fcntl(connectionFd, F_GETFD) >= 0) ::close(connectionFd);
        Report(SshCaller{common::Fd(), "", std::move(address), port, calledPort, {}, 0, 0, {}});
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->link.session = session;
    connection->link.users = users_ ? &*users_ : nullptr;
    connection->link.maxTries = std::max(1, settings_.maxAuthTries);
    connection->link.failedDelay = settings_.failedLogonDelay;
    connection->link.stopFd = stopFd_.Get();
    connection->link.windowNews = [this] {
        windowNews_ = true;
        Signal(readyFd_.Get());
    };
    connection->port = port;
    connection->calledPort = calledPort;
    connection->socketFd = connectionFd;
    connection->address = std::move(address);
    connection->deadline = Clock::now() + settings_.handshakeTimeout;
    Connection& c = *connection;
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(connection));
    }
    c.thread = std::thread([this, &c] { Run(c); });
}

std::vector<SshCaller> SshServer::TakeReady() {
    std::uint64_t count = 0;
    while (::read(readyFd_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<SshCaller> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(ready_);
    }
    Reap();
    return taken;
}

void SshServer::Goodbye(common::Fd callerFd, std::string_view text) {
    if (!callerFd) return;
    // Best effort: a caller whose link is full to the brim does not hold us up.
    while (!text.empty()) {
        const ssize_t sent = ::send(callerFd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void SshServer::Report(SshCaller caller) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(caller));
    Signal(readyFd_.Get());
}

void SshServer::Reap() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : finished) connection->thread.join();
}

void SshServer::Run(Connection& c) {
    Link& link = c.link;
    const bool handedOver = Converse(c);
    c.handshaking = false;
    if (!handedOver) Report(SshCaller{common::Fd(), "", c.address, c.port, c.calledPort, {}, 0, 0, {}});
    common::Fd pairFd;
    {
        std::lock_guard lock(mutex_);
        pairFd = std::move(c.pairFd);
        c.socketFd = -1;
    }
    pairFd.Reset();
    ssh_free(link.session);  // closes the connection; the channel goes with it
    link.session = nullptr;
    c.done = true;
}

bool SshServer::Converse(Connection& c) {
    Link& link = c.link;
    ssh_session session = link.session;
    long timeout = static_cast<long>(std::max<std::chrono::seconds::rep>(1, settings_.handshakeTimeout.count()));
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_set_auth_methods(session,
                         link.users ? (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)
                                    : (SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE));
    ssh_set_message_callback(session, OnMessage, &link);
    // Bounded by the session timeout, and cut short by the destructor's shutdown.
    if (ssh_handle_key_exchange(session) != SSH_OK) return false;

    // Logon, channel and pty or shell request, all answered in OnMessage.
    {
        std::unique_ptr<std::remove_pointer_t<ssh_event>, void (*)(ssh_event)> event(ssh_event_new(), ssh_event_free);
        if (!event || ssh_event_add_session(event.get(), session) != SSH_OK) return false;
        while (!link.ready) {
            const auto left = c.deadline - Clock::now();
            if (link.failed || stopping_ || left <= Clock::duration::zero() || Closed(session)) break;
            if (ssh_event_dopoll(event.get(), std::max(1, Milliseconds(left))) == SSH_ERROR) break;
        }
        ssh_event_remove_session(event.get(), session);
        if (!link.ready || link.failed || stopping_ || Closed(session)) {
            ssh_disconnect(session);
            return false;
        }
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ssh_disconnect(session);
        return false;
    }
    // The modem's loop never waits on a caller.
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard lock(mutex_);
        c.pairFd = common::Fd(pair[1]);
        c.inCall = true;
        ready_.push_back(SshCaller{common::Fd(pair[0]), PrintableUser(link.user), c.address, c.port, c.calledPort,
                                   link.terminal, link.rows, link.columns, link.window});
        Signal(readyFd_.Get());
    }
    Relay(c, pair[1]);
    return true;
}

void SshServer::Relay(Connection& c, int pairFd) {
    Link& link = c.link;
    ssh_session session = link.session;
    const int socketFd = ssh_get_fd(session);
    char buffer[16384];
    bool modemHungUp = false;
    for (;;) {
        // Whatever the client sent, including data that came with the requests.
        bool callerLeft = false;
        for (;;) {
            const int count = ssh_channel_read_nonblocking(link.channel, buffer, sizeof buffer, 0);
            if (count > 0) {
                if (!SendAll(pairFd, buffer, static_cast<std::size_t>(count))) {
                    modemHungUp = true;
                    break;
                }
                continue;
            }
            if (count == SSH_ERROR || count == SSH_EOF) callerLeft = true;
            break;
        }
        if (modemHungUp || stopping_) break;
        if (callerLeft || ssh_channel_is_eof(link.channel) || ssh_channel_is_closed(link.channel) || Closed(session)) {
            break;
        }
        if (ssh_blocking_flush(session, FlushTimeoutMs) == SSH_ERROR) break;

        pollfd fds[3] = {{socketFd, POLLIN, 0}, {pairFd, POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        if (fds[1].revents != 0) {
            const ssize_t count = ::read(pairFd, buffer, sizeof buffer);
            if (count > 0) {
                if (!WriteChannel(link, buffer, static_cast<std::size_t>(count), stopping_)) break;
            } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                modemHungUp = true;
                break;
            }
        }
    }

    if (modemHungUp && !stopping_ && !Closed(session)) {
        // The BBS hung up: the session ends as a finished shell does, and the
        // client gets a moment to take it in before the line is cut.
        ssh_channel_request_send_exit_status(link.channel, 0);
        ssh_channel_send_eof(link.channel);
        ssh_channel_close(link.channel);
        ssh_blocking_flush(session, FlushTimeoutMs);
        std::unique_ptr<std::remove_pointer_t<ssh_event>, void (*)(ssh_event)> event(ssh_event_new(), ssh_event_free);
        if (event && ssh_event_add_session(event.get(), session) == SSH_OK) {
            const auto until = Clock::now() + ClosingGrace;
            while (!Closed(session) && !stopping_ && Clock::now() < until) {
                if (ssh_event_dopoll(event.get(), std::max(1, Milliseconds(until - Clock::now()))) == SSH_ERROR) break;
            }
            ssh_event_remove_session(event.get(), session);
        }
    } else {
        // The caller left: the modem sees end of file at once.
        common::Fd gone;
        {
            std::lock_guard lock(mutex_);
            gone = std::move(c.pairFd);
        }
    }
    ssh_disconnect(session);
}

}  // namespace vmodem
