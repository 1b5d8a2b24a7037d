#pragma once
// The modem as a switchboard: its lines (each with its AT commands), the
// callers coming in through the guard, the hunt for a free line, and the
// wiring of each call's actions to the line and the caller's stream, all
// on one loop. The rules of a call are the Call's; the loop knows neither.

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/vmodem/callers/caller_stream.h"
#include "tools/vmodem/calls/call.h"
#include "tools/vmodem/calls/listener.h"
#include "tools/vmodem/commands/at_commands.h"
#include "tools/vmodem/guard/guard.h"
#include "tools/vmodem/lines/line.h"
#include "tools/vmodem/loop/loop.h"
#include "tools/vmodem/ssh/ssh_server.h"

namespace vmodem {

struct ModemOptions {
    std::vector<std::string> links;
    std::vector<ListenAddress> telnet;
    bool raw = false;  // plain TCP, no telnet
    std::vector<ListenAddress> ssh;
    SshSettings sshSettings;
    GuardSettings guard;
    CallSettings call;
};

// Which line a new caller rings: the first with no call, on hook and not
// down; none when every line is busy.
struct LineStatus {
    bool callUp = false;
    bool offHook = false;
    bool down = false;
};
std::optional<std::size_t> FirstFreeLine(const std::vector<LineStatus>& lines);

class Modem {
public:
    // Throws std::runtime_error (or std::system_error) with a message for
    // the user: a port in use, a bad address, a link that is no symlink.
    explicit Modem(ModemOptions options);
    ~Modem();

    // Runs until SIGINT or SIGTERM; the exit status.
    int Run();

private:
    struct Slot;
    struct Node {
        std::unique_ptr<Line> line;
        CommandInterpreter commands;
        bool offHook = false;
        Slot* call = nullptr;
        Loop::Watch watch;
        Loop::Timer dropTimer;
    };
    // A call with its caller's stream and what the loop holds for it.
    struct Slot {
        Slot(std::unique_ptr<CallerStream> caller, Call callState)
            : stream(std::move(caller)), call(std::move(callState)) {}
        std::unique_ptr<CallerStream> stream;
        Call call;
        Node* node = nullptr;
        bool admitted = false;  // counted by the guard until closed
        Loop::Watch watch;
        Loop::Timer timer;
    };

    void Accept(Listener& listener, bool ssh);
    void TakeSshCallers();
    void AddCaller(std::unique_ptr<CallerStream> stream);
    void Carry(Slot& slot, Actions& actions);
    void Hunt(Slot& slot, Actions& actions);
    void CloseStream(Slot& slot, const act::Close& close);
    void OnInotify();
    void OnLineEvents(Node& node, unsigned events);
    void OnLineClosed(Node& node);
    void LineBytes(Node& node, std::string_view bytes);
    void OnCallerEvents(Slot& slot, unsigned events);
    void SendToLine(Node& node, std::string_view bytes);
    static LineState StateOf(const Node* node);
    CommandInterpreter& CommandsOf(Slot& slot);
    void Touch(Slot& slot);
    void Touch(Node& node);
    void Settle();
    void Settle(Slot& slot);
    void Settle(Node& node);

    ModemOptions options_;
    Loop loop_;
    common::Fd inotify_;
    Loop::Watch inotifyWatch_;
    Guard guard_;
    std::unique_ptr<SshServer> ssh_;
    Loop::Watch sshWatch_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<Loop::Watch> listenerWatches_;
    std::list<Node> nodes_;
    std::list<Slot> calls_;
    CommandInterpreter noLine_;  // what a call with no line is given
    // What the last handlers touched, settled before the loop sleeps.
    std::vector<Slot*> touchedCalls_;
    std::vector<Node*> touchedNodes_;
};

}  // namespace vmodem
