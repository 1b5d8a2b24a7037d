#pragma once
// The sysop's board in the browser, on a port of its own: libmicrohttpd
// driven from the modem's loop (its epoll descriptor watched, its timeout
// a deadline), the lines' status and a spied line as Server-Sent Events,
// actions as POSTs from the page (its token and its Origin checked).
//
// Who may see it: with a users file, those users (HTTP basic logon, the
// passwords as crypt(3) hashes); without one, only a peer on the loopback
// whose connection belongs to the modem's own user or root.

#include <list>
#include <memory>
#include <string>

#include "tools/vmodem/board/figures_keeper.h"
#include "tools/vmodem/callers/listener.h"
#include "tools/vmodem/control/switchboard.h"
#include "tools/vmodem/loop/loop.h"
#include "tools/vmodem/ssh/users.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vmodem::board {

struct Handlers;

// How often the status is looked at while a board is open; a change goes
// out at once, the running figures (durations, bytes) every second.
inline constexpr std::chrono::milliseconds StatusPoll{50};
// How often the node directories' figures are counted again without a call.
inline constexpr std::chrono::seconds FiguresEvery{60};

// The node directories whose figures the board shows, and the korvex-stats
// that counts them.
struct BoardFigures {
    std::string program;
    std::vector<std::string> directories;
};

class BoardServer {
public:
    // Throws std::runtime_error with a message for the user.
    BoardServer(Loop& loop, control::Switchboard& board, const ListenAddress& where, const std::string& usersFile,
                BoardFigures figures = {});
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    struct Stream;
    struct Request;

private:
    friend struct Handlers;
    // MHD_YES or MHD_NO.
    int Answer(MHD_Connection* connection, const std::string& url, const std::string& method, Request& request);
    bool Allowed(MHD_Connection* connection) const;
    int OpenStream(MHD_Connection* connection, std::optional<std::size_t> spyLine);
    void Run();
    void Poll();
    void WatchCalls();
    void FiguresChanged();
    bool BoardOpen() const;

    Loop& loop_;
    control::Switchboard& board_;
    std::optional<Users> users_;
    std::string token_;
    int port_ = 0;
    MHD_Daemon* daemon_ = nullptr;
    Loop::Watch watch_;
    Loop::Timer timer_;
    Loop::Timer poll_;
    std::string shape_;
    Loop::Clock::time_point lastPush_{};
    std::list<Stream*> streams_;
    std::unique_ptr<FiguresKeeper> figures_;
    Loop::Timer figuresTimer_;
    Loop::Clock::time_point lastCount_{};
    std::optional<std::string> lastCall_;
    bool watchingCalls_ = false;  // while a board is open
};

}  // namespace vmodem::board
