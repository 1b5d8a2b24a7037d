// The control socket on a loop, with a switchboard of its own: who may
// connect, the socket's file, requests and answers, and the spy.
#include "tools/vmodem/control/control_server.h"
#include "tools/vmodem/control/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

namespace vmodem::control {
namespace {

using namespace std::chrono_literals;

// A switchboard that records what the server asks of it and reports what the test puts in `lines`.
// The server calls it from the loop, so during Serve it belongs to the thread that runs the loop;
// the tests look at it before the client starts, in eachRound_, or after Serve has returned.
class FakeBoard : public Switchboard {
public:
    std::vector<LineReport> Lines() const override { return lines; }
    std::vector<std::string> Listeners() const override { return {"127.0.0.1:2323 (telnet)"}; }
    std::vector<BanReport> Bans() const override { return {}; }
    std::vector<std::string> LastCalls() const override { return {"2027-01-01 10:00:00 call on COM1 from 1.2.3.4"}; }
    void Hold(std::size_t line, bool held) override { lines[line].held = held; }
    // The request is recorded even when there is no call; the false then becomes the client's "no
    // call on line" error.
    bool HangUp(std::size_t line) override {
        hungUp.push_back(line);
        return lines[line].caller.has_value();
    }
    void Ban(const std::string& address, std::optional<std::chrono::seconds> length) override {
        banned = address + " " + std::to_string(length ? length->count() : -1);
    }
    bool Unban(const std::string&) override { return false; }
    // Only the pointer is kept. The spy belongs to the caller, who must remove it before it goes
    // away.
    void AddSpy(std::size_t line, Spy& spy) override { spies.emplace_back(line, &spy); }
    void RemoveSpy(std::size_t, Spy& spy) override {
        // Matches on the spy's address alone, so other spies on the same line stay.
        std::erase_if(spies, [&](const auto& each) { return each.second == &spy; });
    }
    bool Type(std::size_t, std::string_view bytes) override {
        typed.append(bytes);
        return true;
    }

    std::vector<LineReport> lines = std::vector<LineReport>(2);
    std::vector<std::size_t> hungUp;
    std::string banned, typed;
    std::vector<std::pair<std::size_t, Spy*>> spies;
};

// Gives an empty Fd when the connection fails. It may run before the loop has accepted anything:
// the kernel queues the connection on the listening socket.
common::Fd Connect(const std::string& path) {
    common::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed last byte then ends the
    // string.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// Reads byte by byte so that nothing after the line feed is taken from the socket; the next
// ReadLine or a bulk read finds it there. It blocks until a line feed, and on an end or an error
// it returns what it has so far. The line feed is dropped but a CR before it stays.
std::string ReadLine(int fd) {
    std::string line;
    char ch;
    while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line += ch;
    return line;
}

class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("control-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "c.sock").string();
        board_.lines[0].link = "node1/COM1";
        board_.lines[0].state = "connected";
        board_.lines[0].caller = CallerInfo{"telnet", "192.0.2.7", 1, {}};
        board_.lines[1].link = "node2/COM1";
        board_.lines[1].state = "free";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the loop while `client` runs on a thread of its own.
    void Serve(ControlServer&, const std::function<void()>& client) {
        // Written by the client's thread and read by the loop's, so it must be atomic.
        std::atomic<bool> done = false;
        // Declared before it is given its callback because the callback re-arms this same timer
        // through a reference.
        Loop::Timer poll;
        poll = Loop::Timer(loop_, [&] {
            // Runs on the loop's thread, between the server's own events, so it can touch the
            // board without a lock.
            if (eachRound_) eachRound_();
            if (done) {
                loop_.Stop();
            } else {
                // A timer fires once; without this the loop would stop polling `done` and Run
                // would not return.
                poll.At(Loop::Clock::now() + 5ms);
            }
        });
        poll.At(Loop::Clock::now());
        std::thread thread([&] {
            client();
            done = true;
        });
        // The loop runs on the test's thread and returns once a poll sees `done`. The join comes
        // before Serve returns, so what the client wrote to the test's locals can then be read
        // without a lock.
        loop_.Run();
        thread.join();
    }

    Loop loop_;
    FakeBoard board_;
    std::function<void()> eachRound_;
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(ControlSocket, IsMadeForItsOwnerOnlyAndGoesWithTheServer) {
    {
        ControlServer server(loop_, board_, path_);
        struct stat info {};
        // lstat looks at the path itself, so a symlink to a socket would not pass for one.
        ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ControlSocket, AStaleSocketIsReplacedAndALiveOneOrAFileIsNot) {
    {
        // A socket nobody listens on any more, as a killed modem leaves it.
        common::Fd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // Bound and then closed without unlinking: closing a Unix socket leaves its file behind.
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ControlServer first(loop_, board_, path_);
    // The path now belongs to a server that is up. The loop isn't running here, so the refusal
    // can't depend on the first server answering anything.
    EXPECT_THROW(ControlServer(loop_, board_, path_), std::runtime_error);
    const std::string file = (dir_ / "plain").string();
    std::ofstream(file) << "keep me";
    EXPECT_THROW(ControlServer(loop_, board_, file), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    const std::string link = (dir_ / "link").string();
    std::filesystem::create_symlink(file, link);
    // The link leads to the plain file; it is refused as well, so a link is no way round the check
    // on the file.
    EXPECT_THROW(ControlServer(loop_, board_, link), std::runtime_error);
}

TEST_F(ControlSocket, AnswersEachRequestLineInOrder) {
    ControlServer server(loop_, board_, path_);
    std::vector<std::string> answers;
    Serve(server, [&] {
        const common::Fd fd = Connect(path_);
        // All five requests leave in one send, so the server must split them at the line feeds
        // itself. The third is no JSON, and the two after it still get answers: a bad request
        // doesn't end the connection.
        const std::string requests =
            "{\"command\":\"down\",\"line\":\"all\"}\n{\"command\":\"hangup\",\"line\":2}\nnonsense\n"
            "{\"command\":\"ban\",\"address\":\"192.0.2.9\",\"seconds\":30}\n{\"command\":\"status\"}\n";
        ::send(fd.Get(), requests.data(), requests.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 5; ++i) answers.push_back(ReadLine(fd.Get()));
    });
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], "{\"ok\":true}");
    EXPECT_EQ(answers[1], "{\"error\":\"no call on line 2\",\"ok\":false}");
    EXPECT_EQ(answers[2], "{\"error\":\"not a JSON object\",\"ok\":false}");
    EXPECT_EQ(answers[3], "{\"ok\":true}");
    const nlohmann::json status = nlohmann::json::parse(answers[4]);
    // Both lines are held because the first request was down for "all"; the status comes last and
    // so sees its effect.
    EXPECT_TRUE(status["lines"][0]["held"].get<bool>());
    EXPECT_TRUE(status["lines"][1]["held"].get<bool>());
    EXPECT_EQ(status["last_calls"][0], "2027-01-01 10:00:00 call on COM1 from 1.2.3.4");
    EXPECT_EQ(board_.hungUp, std::vector<std::size_t>{1});
    EXPECT_EQ(board_.banned, "192.0.2.9 30");
}

TEST_F(ControlSocket, ASpyGetsTheLinesBytesAndItsKeysReachTheCallOnlyWithChat) {
    ControlServer server(loop_, board_, path_);
    std::string readOnlySaw, chatSaw;
    bool fed = false;
    eachRound_ = [&] {
        // Waits until both spies are registered, then feeds them once; otherwise the later one
        // would miss its text, or the earlier one would get it twice.
        if (fed || board_.spies.size() < 2) return;
        fed = true;
        // The two connections may register in either order, so the text is made from the line's
        // index and not from the place in the list.
        for (const auto& [line, spy] : board_.spies) spy->Seen("line " + std::to_string(line + 1) + "\r\n");
    };
    Serve(server, [&] {
        const common::Fd readOnly = Connect(path_);
        const common::Fd chat = Connect(path_);
        // Everything after the request's line feed counts as keys, even when it arrives in the
        // same send. Here they must be dropped, as chat was not asked for.
        const std::string first = "{\"command\":\"spy\",\"line\":1}\nignored keys";
        const std::string second = "{\"command\":\"spy\",\"line\":\"node2/COM1\",\"chat\":true}\nhello";
        ::send(readOnly.Get(), first.data(), first.size(), MSG_NOSIGNAL);
        ::send(chat.Get(), second.data(), second.size(), MSG_NOSIGNAL);
        readOnlySaw = ReadLine(readOnly.Get());
        readOnlySaw += "|" + ReadLine(readOnly.Get());
        chatSaw = ReadLine(chat.Get());
        chatSaw += "|" + ReadLine(chat.Get());
    });
    // The CR of the fed "\r\n" is still there because ReadLine strips just the line feed.
    EXPECT_EQ(readOnlySaw, "{\"ok\":true}|line 1\r");
    EXPECT_EQ(chatSaw, "{\"ok\":true}|line 2\r");
    // Type adds the bytes of all lines to one string, so keys let through from the read-only spy
    // would show up here too.
    EXPECT_EQ(board_.typed, "hello");
}

TEST_F(ControlSocket, ASpyThatLagsLosesBytesAndNeverHoldsTheLine) {
    ControlServer server(loop_, board_, path_);
    constexpr std::size_t Fed = 4 * 1024 * 1024;
    std::size_t given = 0;
    // Read by the client's thread to know when the feeding is over; `given` needs no such care, as
    // it is used on the loop's thread alone.
    std::atomic<bool> fedAll = false;
    eachRound_ = [&] {
        if (board_.spies.empty() || fedAll) return;
        const std::string chunk(64 * 1024, 'x');
        // Feeds 4 MiB as 64 chunks of 64 KiB within one round, while the client waits for fedAll
        // and reads nothing. If Seen waited for the client, neither side could go on and the test
        // would hang.
        while (given < Fed) {
            board_.spies.front().second->Seen(chunk);  // never blocks, however far behind
            given += chunk.size();
        }
        fedAll = true;
    };
    std::size_t received = 0;
    Serve(server, [&] {
        const common::Fd spy = Connect(path_);
        const std::string request = "{\"command\":\"spy\",\"line\":1}\n";
        ::send(spy.Get(), request.data(), request.size(), MSG_NOSIGNAL);
        // Takes the OK line off the socket, so that the count below starts with the spied bytes.
        ReadLine(spy.Get());
        while (!fedAll) std::this_thread::sleep_for(1ms);
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(spy.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received += static_cast<std::size_t>(got);
                continue;
            }
            // What was kept comes on the next rounds; then nothing more.
            std::this_thread::sleep_for(50ms);
            // Peeking leaves the bytes in the socket for the next pass to count. Zero or less ends
            // the loop both when nothing is waiting and when the server has closed.
            if (::recv(spy.Get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) <= 0) break;
        }
    });
    EXPECT_EQ(given, Fed);
    EXPECT_GT(received, 0u);
    // Receiving under 2 MiB of the 4 shows that bytes were dropped and not stored without bound.
    EXPECT_LT(received, Fed / 2);
}

TEST_F(ControlSocket, AClosedSpyIsRemovedFromItsLine) {
    ControlServer server(loop_, board_, path_);
    Serve(server, [&] {
        const common::Fd spy = Connect(path_);
        const std::string request = "{\"command\":\"spy\",\"line\":2}\n";
        ::send(spy.Get(), request.data(), request.size(), MSG_NOSIGNAL);
        ReadLine(spy.Get());
    });
    // The client closed; a few rounds later its spy is gone.
    for (int i = 0; i < 100 && !board_.spies.empty(); ++i) {
        // Needed anew each time round: with no timer to stop it, Run would not return.
        Loop::Timer tick(loop_, [&] { loop_.Stop(); });
        tick.At(Loop::Clock::now() + 5ms);
        loop_.Run();
    }
    EXPECT_TRUE(board_.spies.empty());
}

TEST_F(ControlSocket, ARequestLineBeyondTheLimitIsRefusedAndTheConnectionClosed) {
    ControlServer server(loop_, board_, path_);
    std::string answer;
    bool ended = false;
    Serve(server, [&] {
        const common::Fd fd = Connect(path_);
        // No line feed is sent, so the server has to refuse by length and can't wait for the line
        // to end.
        const std::string endless(MaxRequestLine + 100, 'x');
        ::send(fd.Get(), endless.data(), endless.size(), MSG_NOSIGNAL);
        answer = ReadLine(fd.Get());
        char byte;
        // Zero means the server ended the connection in order; a reset would give -1 and fail the
        // test.
        ended = ::recv(fd.Get(), &byte, 1, 0) == 0;
    });
    EXPECT_EQ(answer, "{\"error\":\"request too long\",\"ok\":false}");
    EXPECT_TRUE(ended);
}

// The first argument is the peer's user id and the second the owner's. Root may talk to any owner,
// but when root is the owner, user 1000 is refused.
TEST(PeerCheck, OnlyTheOwnerAndRootMayTalk) {
    EXPECT_TRUE(PeerAllowed(1000, 1000));
    EXPECT_TRUE(PeerAllowed(0, 1000));
    EXPECT_TRUE(PeerAllowed(0, 0));
    EXPECT_FALSE(PeerAllowed(1001, 1000));
    EXPECT_FALSE(PeerAllowed(1000, 0));
}

}  // namespace
}  // namespace vmodem::control
