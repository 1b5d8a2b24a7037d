// SshServer with OpenSSH's ssh client (and libssh's client where a test needs
// to count logon attempts), all on loopback.
#include "tools/vmodem/ssh/ssh_server.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp, so the clients run with the test's own environment.
extern char** environ;

namespace vmodem {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a wait may last, not a fixed delay: a wait ends as soon as its condition holds.
// Tests that expect nothing to happen pass a shorter time, because they use it up in full.
constexpr auto Patience = 20s;

struct Child {
    // Set back to -1 once the process has been waited for, so that TearDown doesn't signal a
    // number the system may have given to another process.
    pid_t pid = -1;
    int in = -1;   // the client's stdin
    int out = -1;  // its stdout and stderr
    // Output gathers here over all reads, so a text that arrives in two parts is still found.
    std::string seen;
};

// Plays the part of the modem around the server: it owns the listening socket, passes accepted
// connections on and collects the results. This happens in Pump, on the test's own thread, so a
// new connection gets no further than the listen queue while no Pump is running. Most helpers that
// wait are built on Pump for that reason.
class SshServerTest : public testing::Test {
protected:
    // Ignoring SIGPIPE turns a write to a client that has gone into an error that WriteAll can
    // report, where the signal would end the whole test program.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/vmodem-ssh-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at 0, so the system picks a free one, and getsockname reads it back
        // after the bind. Tests running side by side then don't collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Connections complete in this queue before they are accepted. The flood test opens 64 of
        // them before its first Pump and needs room for them here.
        ASSERT_EQ(::listen(listenFd_, 64), 0);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    void TearDown() override {
        // The clients are killed and waited for before the server goes, so none is left behind by
        // a test that failed halfway.
        for (Child& child : children_) {
            if (child.pid > 0) {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, nullptr, 0);
            }
            if (child.in >= 0) ::close(child.in);
            if (child.out >= 0) ::close(child.out);
        }
        for (const SshCaller& caller : callers_) {
        }
        // The server stops while its files still exist; the directory with the host key and the
        // users file is removed last.
        server_.reset();
        ::close(listenFd_);
        std::filesystem::remove_all(dir_);
    }

    // The settings are a copy, and the key path is replaced in it, so each test uses a key in its
    // own directory whatever it passes.
    void StartServer(SshSettings settings = {}) {
        settings.hostKeyFile = (dir_ / "host_key").string();
        server_ = std::make_unique<SshServer>(settings);
    }

    // Accepts connections and collects callers, as the modem's loop does,
    // until done says so or patience runs out.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds patience = Patience) {
        // A fixed end time, so that many short polls together can't stretch the wait.
        const auto until = Clock::now() + patience;
        // The condition is tried before each poll, so one that already holds returns at once and
        // accepts nothing. Several conditions do work of their own, such as reading a client's
        // output, and depend on being called again and again.
        while (!done()) {
            // A single poll sleeps 100 ms at most, because some conditions, such as a flag set by
            // another thread or the exit of a child, make no descriptor here ready.
            const auto left = until - Clock::now();
            if (left <= 0s) return false;
            // poll skips negative descriptors, so the watch_ entries have no effect until a test
            // sets them. They serve to wake the loop; reading from them is left to the condition.
            pollfd fds[4] = {{listenFd_, POLLIN, 0},
                             {server_->ReadyFd(), POLLIN, 0},
                             {watch_[0], POLLIN, 0},
                             {watch_[1], POLLIN, 0}};
            ::poll(fds, 4,
                   static_cast<int>(
                       std::min<long long>(100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
            if (fds[0].revents & POLLIN) {
                // Close-on-exec keeps the connection out of clients spawned later. A copy held by
                // one of them would keep the connection open after the server had closed its own.
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // The descriptor is the server's from here on, and the fixture does not close
                    // it. The count goes up for each connection handed over, also for those the
                    // server then refuses.
                    server_->Start(fd, "");
                    ++accepted_;
                }
            }
            if (fds[1].revents & POLLIN) {
                // The server reports good and failed logons through the same call. An entry with a
                // descriptor is a call for the modem; one without it is a connection that failed.
                for (SshCaller& caller : server_->TakeReady()) {
                    (caller.fd ? callers_ : failures_).push_back(std::move(caller));
                }
            }
        }
        return true;
    }

    // Starts a program with pipes for its input and output. The child is killed and its pipes are
    // closed in TearDown, so tests needn't clean up after a failed assertion.
    Child& Spawn(std::vector<std::string> args) {
        int in[2], out[2];
        // Both pipes are close-on-exec, so a client doesn't inherit the pipe ends of another. The
        // copies made by dup2 lose that flag and stay open as descriptors 0, 1 and 2.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Errors go into the same pipe as the output, so the client's complaints show up in seen
        // and in the failure messages.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        // The pointers refer to the strings in args, which live until the function returns, and
        // exec needs a null pointer as the last one.
        argv.push_back(nullptr);
        Child child;
        EXPECT_EQ(::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        child.in = in[1];
        // The test's end of the output is made nonblocking below, so that a read loop ends when
        // the pipe is empty. The input end stays blocking, so a write to it waits while the pipe
        // is full.
        child.out = out[0];
        ::fcntl(child.out, F_SETFL, O_NONBLOCK);
        children_.push_back(child);
        return children_.back();
    }

    std::vector<std::string> SshArgs(const std::string& user, std::vector<std::string> extra = {}) {
        // The options cut the client off from the user's own setup: no configuration file, no
        // agent, no keys and a known_hosts file in the test's directory. A new host key is
        // accepted without a question. "-e none" turns off the escape character, which would
        // otherwise take a tilde out of the typed bytes. The low log level keeps warnings out of
        // the output that is compared.
        std::vector<std::string> args = {"ssh",
                                         "-F",
                                         "/dev/null",
                                         "-p",
                                         std::to_string(port_),
                                         "-o",
                                         "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
                                         "-o",
                                         "StrictHostKeyChecking=accept-new",
                                         "-o",
                                         "LogLevel=ERROR",
                                         "-o",
                                         "ConnectTimeout=10",
                                         "-o",
                                         "PubkeyAuthentication=no",
                                         "-o",
                                         "IdentityAgent=none",
                                         "-e",
                                         "none"};
        // Options go before the destination, since ssh takes what follows it as a command to run.
        // A test that wants a command appends it to the finished list.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(user + "@127.0.0.1");
        return args;
    }

    // Reads what the client printed while pumping, until text shows.
    bool ClientShows(Child& child, const std::string& text) {
        return Pump([&] {
            char buffer[4096];
            ssize_t count;
            while ((count = ::read(child.out, buffer, sizeof buffer)) > 0) child.seen.append(buffer, count);
            return child.seen.find(text) != std::string::npos;
        });
    }

    // The client's exit code, or -1 when it did not end in time.
    int ExitCode(Child& child) {
        int status = 0;
        // WNOHANG keeps the test's thread pumping while the client winds up, which it may need in
        // order to finish.
        const bool ended = Pump([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; });
        if (!ended) return -1;
        child.pid = -1;
        // A client killed by a signal gives 128 plus the signal's number, as a shell does, so
        // SIGKILL shows as 137 and can't be mistaken for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // What the modem's end of a call received, until text shows; "" waits for end of file.
    bool ModemReceives(int fd, std::string& got, const std::string& text, bool untilEof = false) {
        bool eof = false;
        return Pump([&] {
            char buffer[4096];
            // Reads until nothing is left for now, so fd must be nonblocking; otherwise the last
            // read would wait and stop the pumping. A read error ends the loop without counting as
            // end of file.
            for (;;) {
                const ssize_t count = ::read(fd, buffer, sizeof buffer);
                if (count > 0) {
                    got.append(buffer, count);
                    continue;
                }
                if (count == 0) eof = true;
                break;
            }
            // untilEof alone chooses the condition. An empty text without it would be found at
            // once, before a byte had arrived.
            return untilEof ? eof : got.find(text) != std::string::npos;
        });
    }

    static bool WriteAll(int fd, const std::string& bytes, std::chrono::seconds patience = Patience) {
        std::size_t done = 0;
        const auto until = Clock::now() + patience;
        // write may take a part of the bytes, so done moves on by what was taken. A full
        // nonblocking descriptor is tried again after a millisecond. The time limit is looked at
        // between writes and does not interrupt one that blocks.
        while (done < bytes.size() && Clock::now() < until) {
            const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (count > 0)
                done += count;
            else if (errno != EAGAIN && errno != EINTR)
                return false;
            else
                std::this_thread::sleep_for(1ms);
        }
        return done == bytes.size();
    }

    // Whether the server closes fd (after whatever it sent) within patience.
    static bool ClosedByServer(int fd) {
        const auto until = Clock::now() + Patience;
        // Does not pump, so the connection must have been accepted before this is called.
        while (Clock::now() < until) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            // A reset counts as closed too: the system sends one when a socket is closed with
            // received bytes still unread, which can happen with a client whose input made no
            // sense.
            if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
            if (count < 0) return false;
        }
        return false;
    }

    // A connection from `from`, any address of 127/8.
    int RawConnect(const char* from = "127.0.0.1") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        // Binding before connecting sets the source address the server will see, with a port of
        // the system's choice. Linux treats the whole of 127/8 as local, so one machine can pass
        // for many callers.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // server is started on it.
    void WriteUsers(const std::string& text) { std::ofstream(dir_ / "users") << text; }
    std::string UsersFile() const { return (dir_ / "users").string(); }

    static std::string Hash(const char* password) {
        // crypt_r returns a pointer into data; the conversion to std::string copies the hash
        // before data goes out of scope. The "$6$" setting selects SHA-512, and the fixed salt
        // gives the same hash on each run.
        crypt_data data{};
        return ::crypt_r(password, "$6$rounds=5000$saltsalt$", &data);
    }

    std::filesystem::path dir_;
    int listenFd_ = -1;
    int port_ = 0;
    std::unique_ptr<SshServer> server_;
    std::vector<Child> children_;
    std::vector<SshCaller> callers_;
    std::vector<SshCaller> failures_;
    // Connections handed to the server so far. Tests wait on it to know that a connection has left
    // the listen queue, which the client's own connect doesn't tell them.
    int accepted_ = 0;
    int watch_[2] = {-1, -1};  // more to wake Pump for
};

// Each byte value once, so that anything on the way that alters NUL, line ends, flow control
// characters or 0xFF shows up.
std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

TEST_F(SshServerTest, ACallerPassesBytesBothWaysUnchangedAndGoodbyeEndsTheSession) {
    StartServer();
    // ssh asks for no terminal when its own input is a pipe; the doubled t makes it ask all the
    // same.
    Child& ssh = Spawn(SshArgs("alice", {"-tt"}));
    ASSERT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
    SshCaller& caller = callers_.front();
    EXPECT_EQ(caller.user, "alice");
    EXPECT_EQ(caller.address, "127.0.0.1");
    EXPECT_TRUE(failures_.empty());

    // The marker comes last, so once it shows, the bytes before it have arrived as well.
    ASSERT_TRUE(WriteAll(caller.fd.Get(), "Welcome to the board\r\n" + AllBytes() + "<end>"));
    ASSERT_TRUE(ClientShows(ssh, "<end>")) << ssh.seen;
    EXPECT_NE(ssh.seen.find("Welcome to the board\r\n" + AllBytes() + "<end>"), std::string::npos);

    std::string got;
    ASSERT_TRUE(WriteAll(ssh.in, AllBytes() + "<typed>"));
    ASSERT_TRUE(ModemReceives(caller.fd.Get(), got, "<typed>")) << got.size();
    // The whole of what the modem got is compared, so an extra byte ahead of the typed ones would
    // fail the test too.
    EXPECT_EQ(got, AllBytes() + "<typed>");

    // The descriptor moves into the server, which sends the text and ends the call. Clearing the
    // list removes the entry that no longer has one.
    server_->Goodbye(std::move(caller.fd), "Thank you for calling.\r\n");
    callers_.clear();
    EXPECT_TRUE(ClientShows(ssh, "Thank you for calling.")) << ssh.seen;
    // ssh passes on the exit status of the remote session, so 0 means that the server ended it in
    // an orderly way and didn't just drop the connection.
    EXPECT_EQ(ExitCode(ssh), 0) << ssh.seen;
}

TEST_F(SshServerTest, ALargeTransferArrivesWholeEachWay) {
    StartServer();
    Child& ssh = Spawn(SshArgs("frank", {"-tt"}));
    ASSERT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
    const int modem = callers_.front().fd.Get();
    std::string download, upload;
    // i * 7 alone repeats every 256 bytes, and a lost block of 4096 would go unseen. The second
    // term grows by one every 4093 bytes, so bytes 4096 apart differ and a lost or doubled block
    // breaks the comparison.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) download += static_cast<char>((i * 7 + i / 4093) & 0xff);
    for (int i = 0; i < 1024 * 1024; ++i) upload += static_cast<char>((i * 13 + i / 1021) & 0xff);

    // Both ways at once, as a transfer with acknowledgements runs.
    std::string atModem;
    // Each direction has its own writer, because a write stalls once the buffers are full and this
    // thread has to empty them at the far end.
    std::thread toClient([&] { WriteAll(modem, download, 60s); });
    std::thread fromClient([&] { WriteAll(ssh.in, upload, 60s); });
    // Without these two, Pump would learn of new data when its 100 ms poll runs out, and the
    // transfer would crawl.
    watch_[0] = ssh.out;
    watch_[1] = modem;
    const bool complete = Pump(
        [&] {
            char buffer[65536];
            ssize_t count;
            while ((count = ::read(ssh.out, buffer, sizeof buffer)) > 0) ssh.seen.append(buffer, count);
            while ((count = ::read(modem, buffer, sizeof buffer)) > 0) atModem.append(buffer, count);
            return ssh.seen.size() >= download.size() && atModem.size() >= upload.size();
        },
        60s);
    // The writers are joined before the assertion. ASSERT leaves the function on failure, and
    // destroying a thread that hasn't been joined ends the program.
    toClient.join();
    fromClient.join();
    ASSERT_TRUE(complete) << ssh.seen.size() << " and " << atModem.size() << " bytes arrived";
    // EXPECT_TRUE on the comparison keeps megabytes of binary data out of the log when it fails.
    EXPECT_TRUE(ssh.seen == download);
    EXPECT_TRUE(atModem == upload);
}

TEST_F(SshServerTest, TheCallerLeavingGivesTheModemEndOfFile) {
    StartServer();
    Child& ssh = Spawn(SshArgs("bob", {"-tt"}));
    ASSERT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
    ::kill(ssh.pid, SIGKILL);
    std::string got;
    // A killed client can't say goodbye, so the end of its connection is all the server has to go
    // by, and it must pass that on as end of file.
    EXPECT_TRUE(ModemReceives(callers_.front().fd.Get(), got, "", true));
}

TEST_F(SshServerTest, ACommandOrNoTerminalNeverBecomesACall) {
    StartServer();
    Child& ssh = Spawn(SshArgs("mallory", {"-T"}));
    // No pty and no shell yet: "-T" with "echo" asks for a command.
    Child& exec = Spawn([&] {
        auto args = SshArgs("mallory", {"-T"});
        // What stands after the destination is the remote command, so this client asks to run it
        // in place of a shell.
        args.push_back("echo hi");
        return args;
    }());
    // ExitCode pumps while it waits, so the shell client started first is accepted in the
    // meantime.
    EXPECT_NE(ExitCode(exec), 0) << exec.seen;
    EXPECT_TRUE(Pump([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_.front().address, "127.0.0.1");
    // A shell without a pty is a caller all the same.
    EXPECT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
}

TEST_F(SshServerTest, WithAUsersFileOnlyTheRightPasswordGetsIn) {
    // One user to a line, name and hash with a colon between them. The comment line is there to
    // show that it is skipped.
    WriteUsers("# the sysop\nsysop:" + Hash("open sesame") + "\n");
    SshSettings settings;
    settings.usersFile = UsersFile();
    StartServer(settings);
    // With a single prompt, a wrong password makes ssh exit at once with an error, where it would
    // otherwise ask again.
    const std::vector<std::string> passwordOnly = {"-tt",
                                                   "-o",
                                                   "BatchMode=no",
                                                   "-o",
                                                   "PreferredAuthentications=keyboard-interactive,password",
                                                   "-o",
                                                   "NumberOfPasswordPrompts=1"};
    const auto withPassword = [&](const char* password, const std::string& user) {
        auto args = SshArgs(user, passwordOnly);
        // sshpass runs the ssh command that follows it and types the password at the prompt, which
        // ssh reads from a terminal and not from its input.
        args.insert(args.begin(), {"sshpass", "-p", password});
        return args;
    };

    // One letter short of the right password.
    Child& wrong = Spawn(withPassword("open sesam", "sysop"));
    EXPECT_NE(ExitCode(wrong), 0) << wrong.seen;
    // The right password under a name that isn't in the file must fail as well.
    Child& stranger = Spawn(withPassword("open sesame", "guest"));
    EXPECT_NE(ExitCode(stranger), 0) << stranger.seen;
    // Each refused client is reported once, and neither of the two became a caller.
    EXPECT_TRUE(Pump([&] { return failures_.size() == 2; }));
    EXPECT_TRUE(callers_.empty());

    Child& sysop = Spawn(withPassword("open sesame", "sysop"));
    ASSERT_TRUE(Pump([&] { return !callers_.empty(); })) << sysop.seen;
    EXPECT_EQ(callers_.front().user, "sysop");

    // A client offering nothing the server takes is turned away.
    Child& batch = Spawn(SshArgs("sysop", {"-tt", "-o", "BatchMode=yes"}));
    // Batch mode forbids the password prompt and SshArgs has switched keys off, so the client has
    // no method left to try.
    EXPECT_NE(ExitCode(batch), 0) << batch.seen;
}

// Password logons counted with libssh's own client, which retries as often as told.
struct LogonResult {
    // Passwords the server answered with a refusal.
    int denied = 0;
    // Set when a try ended in an error and not in an answer, which is how a connection cut by the
    // server appears.
    bool droppedAfter = false;
    bool succeeded = false;
};

// The libssh calls block, so this runs on a thread of its own while the test's thread pumps; on
// the same thread the connection would not be accepted. It makes no assertions and leaves judging
// the result to the test. If the connect fails, the result keeps its defaults.
LogonResult TryPasswords(int port, const char* user, std::vector<const char*> passwords, bool openTerminal) {
    LogonResult result;
    ssh_session session = ssh_new();
    const unsigned int portNumber = port;
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &portNumber);
    ssh_options_set(session, SSH_OPTIONS_USER, user);
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    long timeout = 20;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_connect(session) == SSH_OK) {
        for (const char* password : passwords) {
            // The tries share one connection, so they count against the server's limit for a
            // single connection.
            const int rc = ssh_userauth_password(session, nullptr, password);
            if (rc == SSH_AUTH_DENIED) ++result.denied;
            if (rc == SSH_AUTH_SUCCESS) {
                result.succeeded = true;
                break;
            }
            if (rc == SSH_AUTH_ERROR) {
                result.droppedAfter = true;
                break;
            }
        }
        // A session channel with a terminal, and no request for a shell, is what the tests passing
        // true rely on to see a caller. The read then holds the connection open until the server
        // ends the call, or for 20 seconds.
        if (result.succeeded && openTerminal) {
            ssh_channel channel = ssh_channel_new(session);
            if (ssh_channel_open_session(channel) == SSH_OK && ssh_channel_request_pty(channel) == SSH_OK) {
                char byte;
                ssh_channel_read_timeout(channel, &byte, 1, 0, 20000);  // until the test hangs up
            }
            ssh_channel_free(channel);
        }
        ssh_disconnect(session);
    }
    ssh_free(session);
    return result;
}

TEST_F(SshServerTest, LogonAttemptsAreLimitedPerConnection) {
    WriteUsers("sysop:" + Hash("open sesame") + "\n");
    SshSettings settings;
    settings.usersFile = UsersFile();
    settings.maxAuthTries = 3;
    StartServer(settings);

    LogonResult guessing;
    // Set after the result has been stored, so a test that sees it true knows the client is done.
    std::atomic<bool> finished{false};
    std::thread client([&] {
        // The fourth password is the right one. With three tries allowed, a, b and c are denied
        // and the connection is cut before the fourth can succeed.
        guessing = TryPasswords(port_, "sysop", {"a", "b", "c", "open sesame", "e"}, false);
        finished = true;
    });
    EXPECT_TRUE(Pump([&] { return finished.load(); }));
    client.join();
    EXPECT_EQ(guessing.denied, 3);
    EXPECT_TRUE(guessing.droppedAfter);
    EXPECT_FALSE(guessing.succeeded);
    // Three wrong passwords on one connection make one failure, not three.
    EXPECT_TRUE(Pump([&] { return failures_.size() == 1; }));

    LogonResult second;
    finished = false;
    std::thread again([&] {
        // A new connection starts its count afresh, so one wrong password followed by the right
        // one gets in.
        second = TryPasswords(port_, "sysop", {"a", "open sesame"}, true);
        finished = true;
    });
    EXPECT_TRUE(Pump([&] { return !callers_.empty(); }));
    EXPECT_EQ(callers_.front().user, "sysop");
    // The client sits in its read until the call ends, so this has to come before the wait for
    // finished.
    server_->Goodbye(std::move(callers_.front().fd), "bye\r\n");
    callers_.clear();
    EXPECT_TRUE(Pump([&] { return finished.load(); }));
    again.join();
    EXPECT_EQ(second.denied, 1);
    EXPECT_TRUE(second.succeeded);
}

TEST_F(SshServerTest, SilentAndBrokenClientsHoldUpNoOne) {
    StartServer();
    const int silent = RawConnect();
    const int garbage = RawConnect();
    // Both are accepted and in the server's hands before the real caller comes, so she arrives
    // while they are still being dealt with.
    ASSERT_TRUE(Pump([&] { return accepted_ == 2; }));
    // A web request is no SSH greeting, so this handshake fails on its contents and needs no
    // timeout.
    ASSERT_TRUE(WriteAll(garbage, "GET / HTTP/1.0\r\n\r\n"));

    Child& ssh = Spawn(SshArgs("carol", {"-tt"}));
    ASSERT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
    EXPECT_EQ(callers_.front().user, "carol");
    EXPECT_TRUE(Pump([&] { return failures_.size() == 1; }));
    EXPECT_TRUE(ClosedByServer(garbage));
    ::close(garbage);

    // The call is up while the silent client still waits.
    std::string got;
    ASSERT_TRUE(WriteAll(ssh.in, "still here"));
    EXPECT_TRUE(ModemReceives(callers_.front().fd.Get(), got, "still here"));
    // The one failure is the web request; the silent client has not been given up yet.
    EXPECT_EQ(failures_.size(), 1u);
    ::close(silent);
}

TEST_F(SshServerTest, AClientThatSendsNothingIsDroppedAfterTheHandshakeTimeout) {
    SshSettings settings;
    // Short enough to see within Patience. The client sends nothing at all, so the passing of time
    // is what ends its handshake.
    settings.handshakeTimeout = 1s;
    StartServer(settings);
    const int silent = RawConnect();
    EXPECT_TRUE(Pump([&] { return failures_.size() == 1; }));
    EXPECT_EQ(failures_.front().address, "127.0.0.1");
    EXPECT_TRUE(ClosedByServer(silent));
    ::close(silent);
}

std::string LoopbackAddress(int n) { return "127.0.0." + std::to_string(n); }

TEST_F(SshServerTest, AFloodOfHandshakesIsCappedAndTheRestTurnedAwayAtOnce) {
    SshSettings settings;
    settings.startups = StartupLimits{64, 30, 64, 10};  // a hard cap at 64, whatever the chance
    StartServer(settings);
    std::vector<int> silent;
    // From many addresses, so that the limit of one address does not come first.
    for (int i = 0; i < 64; ++i) silent.push_back(RawConnect(LoopbackAddress(2 + i / 8).c_str()));
    ASSERT_TRUE(Pump([&] { return accepted_ == 64; }));
    EXPECT_TRUE(failures_.empty());
    // This address has no other handshake open, so the refusal must come from the total.
    const int oneTooMany = RawConnect("127.0.0.100");
    EXPECT_TRUE(Pump([&] { return failures_.size() == 1; }));
    EXPECT_TRUE(ClosedByServer(oneTooMany));
    ::close(oneTooMany);
    // Closing them fails 64 handshakes. Together with the one turned away that makes the 65
    // failures waited for next.
    for (const int fd : silent) ::close(fd);
    // Once they are gone, callers get in again.
    ASSERT_TRUE(Pump([&] { return failures_.size() == 65; }));
    Child& ssh = Spawn(SshArgs("erin", {"-tt"}));
    EXPECT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
}

TEST_F(SshServerTest, OneAddressIsHeldToItsShareOfHandshakesAndOthersStillGetIn) {
    SshSettings settings;
    // The total of 64 is far off in this test, so the limit of 3 for one address is what refuses
    // the fourth.
    settings.startups = StartupLimits{64, 30, 64, 3};
    StartServer(settings);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(RawConnect("127.0.0.2"));
    ASSERT_TRUE(Pump([&] { return accepted_ == 3; }));
    const int fourth = RawConnect("127.0.0.2");
    EXPECT_TRUE(Pump([&] { return failures_.size() == 1; }));
    EXPECT_EQ(failures_.front().address, "127.0.0.2");
    EXPECT_TRUE(ClosedByServer(fourth));
    ::close(fourth);

    // An SSH caller from another address is let in meanwhile.
    Child& ssh = Spawn(SshArgs("frank", {"-tt"}));
    ASSERT_TRUE(Pump([&] { return !callers_.empty(); })) << ssh.seen;
    EXPECT_EQ(callers_.front().address, "127.0.0.1");
    // The count hasn't moved, so letting the other caller in cost none of the three waiting
    // handshakes.
    EXPECT_EQ(failures_.size(), 1u);

    // A handshake of that address that ends makes room for the next.
    ::close(silent.back());
    // Taken off the list because it is already closed. The loop at the end would otherwise close
    // that number again, and by then it may belong to another connection.
    silent.pop_back();
    // The refused fourth connection was the first failure, and the handshake just closed is the
    // second.
    ASSERT_TRUE(Pump([&] { return failures_.size() == 2; }));
    silent.push_back(RawConnect("127.0.0.2"));
    // Three at first, the refused fourth, the ssh caller and this one make six. Refused
    // connections are accepted first and so are counted.
    ASSERT_TRUE(Pump([&] { return accepted_ == 6; }));
    // Here the wait is meant to run out: no third failure within half a second means that the new
    // handshake was let in.
    EXPECT_FALSE(Pump([&] { return failures_.size() > 2; }, 500ms));
    for (const int fd : silent) ::close(fd);
}

TEST_F(SshServerTest, PastTheStartHandshakesAreRefusedAtRandom) {
    // Half refused from the first one, a little more as the handshakes pile up.
    SshSettings settings;
    settings.startups = StartupLimits{0, 50, 1000, 0};
    StartServer(settings);
    constexpr int Connections = 100;
    std::vector<int> silent;
    for (int i = 0; i < Connections; ++i) {
        silent.push_back(RawConnect(LoopbackAddress(2 + i).c_str()));
        // One at a time, so that each decision is made with the earlier handshakes already known
        // to the server.
        ASSERT_TRUE(Pump([&] { return accepted_ == i + 1; }));
    }
    // The refused are reported at once; the rest wait in their handshakes.
    EXPECT_FALSE(Pump([&] { return failures_.size() == Connections; }, 500ms));
    // Counted before the sockets are closed below, since closing the waiting ones adds failures
    // that were not refusals.
    const std::size_t refused = failures_.size();
    // Anything but none or all: about 52 of 100, and far outside that only
    // once in billions of runs.
    EXPECT_GT(refused, 20u);
    EXPECT_LT(refused, 85u);
    for (const int fd : silent) ::close(fd);
}

TEST_F(SshServerTest, AWrongPasswordIsAnsweredLateWithoutHoldingUpOthers) {
    WriteUsers("sysop:" + Hash("open sesame") + "\n");
    SshSettings settings;
    settings.usersFile = UsersFile();
    settings.maxAuthTries = 3;
    settings.failedLogonDelay = 1s;
    StartServer(settings);

    LogonResult guessing;
    std::atomic<bool> finished{false};
    // Written by the guesser before it sets finished, and read here after the join.
    Clock::duration guessingTook{};
    std::thread guesser([&] {
        const auto start = Clock::now();
        guessing = TryPasswords(port_, "sysop", {"a", "b", "c"}, false);
        guessingTook = Clock::now() - start;
        finished = true;
    });
    // The sysop gets in while the guesser waits for its answers.
    LogonResult sysop;
    std::atomic<bool> sysopDone{false};
    std::thread right([&] {
        sysop = TryPasswords(port_, "sysop", {"open sesame"}, true);
        sysopDone = true;
    });
    // The guesser has no right password in its list, so the caller that appears is the sysop.
    EXPECT_TRUE(Pump([&] { return !callers_.empty(); }));
    server_->Goodbye(std::move(callers_.front().fd), "bye\r\n");
    callers_.clear();
    EXPECT_TRUE(Pump([&] { return finished.load() && sysopDone.load(); }));
    guesser.join();
    right.join();
    EXPECT_TRUE(sysop.succeeded);
    // The third wrong password uses up the limit, and the client may see either the refusal or the
    // cut connection. Both count as an answer.
    EXPECT_EQ(guessing.denied + (guessing.droppedAfter ? 1 : 0), 3);
    // Three answers held back for a second each, one after the other, take at least three seconds.
    EXPECT_GE(guessingTook, 3s);
}

TEST_F(SshServerTest, StoppingTheServerCutsAWrongPasswordsWaitShort) {
    WriteUsers("sysop:" + Hash("open sesame") + "\n");
    SshSettings settings;
    settings.usersFile = UsersFile();
    // Far longer than the ten seconds allowed below, so the test can pass only if stopping breaks
    // off the wait.
    settings.failedLogonDelay = 120s;
    StartServer(settings);
    std::atomic<bool> finished{false};
    std::thread guesser([&] {
        TryPasswords(port_, "sysop", {"wrong"}, false);
        finished = true;
    });
    ASSERT_TRUE(Pump([&] { return accepted_ == 1; }));
    // Time for the guess to reach the server and its wait to begin.
    EXPECT_FALSE(Pump([&] { return finished.load(); }, 1s));
    const auto before = Clock::now();
    // From here on Pump must not be called, since it uses server_. The guesser's connection ends
    // with the server, so its thread can be joined.
    server_.reset();
    EXPECT_LT(Clock::now() - before, 10s);
    guesser.join();
}

TEST_F(SshServerTest, StoppingTheServerEndsEveryConnection) {
    StartServer();
    const int silent = RawConnect();
    Child& ssh = Spawn(SshArgs("dave", {"-tt"}));
    // Waiting for both means that the stop meets one connection in its handshake and one with a
    // call up.
    ASSERT_TRUE(Pump([&] { return !callers_.empty() && accepted_ == 2; })) << ssh.seen;
    const auto before = Clock::now();
    server_.reset();
    EXPECT_LT(Clock::now() - before, 10s);
    EXPECT_TRUE(ClosedByServer(silent));
    ::close(silent);
    int status = 0;
    // ExitCode would wait in Pump, which needs a running server, so the client's end is awaited by
    // hand here.
    for (auto until = Clock::now() + Patience; Clock::now() < until;) {
        if (::waitpid(ssh.pid, &status, WNOHANG) == ssh.pid) {
            // Marks success for the check below and keeps TearDown from signalling a process that
            // has already been waited for.
            ssh.pid = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ssh.pid, -1) << "the client was not disconnected";
}

}  // namespace
}  // namespace vmodem
