// SSH callers for the virtual modem, on libssh's server API. Each accepted
// connection gets a thread of its own for the handshake, the logon and then
// the relay, so that no client, however slow or hostile, holds up the
// modem's single-threaded loop. A caller who has opened a shell or a pty is
// handed to the modem as one end of a socketpair carrying the caller's bytes
// both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <libssh/server.h>

#include "common/fd.h"

#include "tools/vmodem/ssh/host_key.h"
#include "tools/vmodem/ssh/startups.h"
#include "tools/vmodem/ssh/users.h"

namespace vmodem {

struct SshSettings {
    std::string hostKeyFile;
    std::string usersFile;  // empty: any user, no password
    int maxAuthTries = 3;   // failed logons on one connection before it is dropped
    // From the connection until the caller has a shell or a pty.
    std::chrono::seconds handshakeTimeout{30};
    // How long a wrong password is answered late, to slow down guessing;
    // only that connection's thread waits.
    std::chrono::milliseconds failedLogonDelay{2000};
    // Handshakes in progress at once; more are turned away at once.
    StartupLimits startups;
};

// A caller handed to the modem. fd is our end of a socketpair (non-blocking,
// close-on-exec): the caller's bytes both ways; end of file on it means the
// caller left; closing it hangs up. fd < 0: a connection that never became a
// call (failed handshake or logon, timeout); only address is set, so that the
// guard can let go of it.
// The window size a session's client reports as it changes, from the
// session's thread to the modem's.
class SshWindow {
public:
    void Set(int rows, int columns) {
        std::lock_guard lock(mutex_);
        rows_ = rows;
        columns_ = columns;
        changed_ = true;
    }
    // The size set since the last take, if any: {rows, columns}.
    std::optional<std::pair<int, int>> Take() {
        std::lock_guard lock(mutex_);
        if (!std::exchange(changed_, false)) return std::nullopt;
        return std::pair{rows_, columns_};
    }

private:
    std::mutex mutex_;
    int rows_ = 0, columns_ = 0;
    bool changed_ = false;
};

struct SshCaller {
    common::Fd fd;
    std::string user;     // the SSH user name, printable ASCII only
    std::string address;  // the caller's numeric address, an IPv4-mapped one as IPv4
    int port = 0;         // the caller's port; 0 when unknown
    int calledPort = 0;
    std::string terminal;                      // from the pty request, printable ASCII only; empty without one
    int rows = 0, columns = 0;                 // from the pty request; 0 when not said
    std::shared_ptr<SshWindow> windowChanges;  // window-change requests that follow
};

class SshServer {
public:
    // Loads or creates the host key (0600) and prints its fingerprint on stderr;
    // reads the users file. Throws std::runtime_error on either going wrong.
    explicit SshServer(SshSettings settings);
    // Drops every connection still running and waits for their threads.
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Takes over an accepted TCP connection (the guard has let it in); the
    // handshake runs off the caller's thread.
    // `address` and `port` are the caller's (a proxy's caller's); the
    // connection's peer when address is empty. `calledPort`: the modem's.
    void Start(int connectionFd, std::string address, int port = 0, int calledPort = 0);
    // Readable while TakeReady has something to give.
    int ReadyFd() const { return readyFd_.Get(); }
    std::vector<SshCaller> TakeReady();
    // True once after a caller's window changed (ReadyFd was made readable).
    bool TakeWindowNews() { return windowNews_.exchange(false); }
    // Sends text to the caller and hangs up: the SSH session ends with exit
    // status 0. Never blocks; callerFd is closed.
    void Goodbye(common::Fd callerFd, std::string_view text);

    const std::string& Fingerprint() const { return hostKey_.Fingerprint(); }

private:
    struct Connection;

    void Run(Connection& connection);
    bool Converse(Connection& connection);  // true once handed to the modem
    void Relay(Connection& connection, int pairFd);
    void Report(SshCaller caller);
    void Reap();

    SshSettings settings_;
    HostKey hostKey_;
    std::optional<Users> users_;
    std::unique_ptr<std::remove_pointer_t<ssh_bind>, void (*)(ssh_bind)> bind_;
    common::Fd readyFd_;
    common::Fd stopFd_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> windowNews_{false};

    std::mutex mutex_;
    std::vector<SshCaller> ready_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace vmodem
