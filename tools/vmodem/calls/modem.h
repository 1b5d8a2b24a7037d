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
#include "tools/vmodem/callers/reception.h"
#include "tools/vmodem/calls/call.h"
#include "tools/vmodem/commands/at_commands.h"
#include "tools/vmodem/lines/line.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem {

struct ModemOptions {
    std::vector<std::string> links;
    ReceptionOptions callers;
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
        bool touched = false;
    };
    // A call with its caller's stream and what the loop holds for it.
    struct Slot {
        Slot(std::unique_ptr<CallerStream> caller, Call callState)
            : stream(std::move(caller)), call(std::move(callState)) {}
        std::unique_ptr<CallerStream> stream;
        Call call;
        Node* node = nullptr;
        bool admitted = false;   // counted by the guard until closed
        std::string id;          // on the log line and in the caller file
        std::string start;       // the call's start, for the caller file
        std::string callerFile;  // written, while the line has answered
        Loop::Watch watch;
        Loop::Timer timer;
        bool touched = false;
    };

    Loop::Watch WatchLine(Node& node);
    void AddCaller(std::unique_ptr<CallerStream> stream);
    void Carry(Slot& slot, Actions& actions);
    void Hunt(Slot& slot, Actions& actions);
    void CloseStream(Slot& slot, const act::Close& close);
    void OnLineChanges();
    void OnLineEvents(Node& node, unsigned events);
    void OnLineClosed(Node& node);
    void LineBytes(Node& node, std::string_view bytes);
    void OnCallerEvents(Slot& slot, unsigned events);
    // The caller's terminal: its size on the line, its caller file.
    void TerminalNews(Slot& slot);
    void WriteCallerFile(Slot& slot);
    void SendToLine(Node& node, std::string_view bytes);
    static LineState StateOf(const Node* node);
    CommandInterpreter& CommandsOf(Slot& slot);
    void Touch(Slot& slot);
    void Touch(Node& node);
    void Settle();
    void Pump(Slot& slot, Clock::time_point now);
    void Settle(Slot& slot);
    void Settle(Node& node);

    ModemOptions options_;
    Loop loop_;
    LineEvents lineEvents_;
    Loop::Watch lineWatch_;
    std::list<Node> nodes_;
    std::unique_ptr<Reception> reception_;
    std::list<Slot> calls_;
    CommandInterpreter noLine_;  // what a call with no line is given
    unsigned long callCount_ = 0;
    // What the last handlers touched, settled before the loop sleeps.
    std::vector<Slot*> touchedCalls_;
    std::vector<Node*> touchedNodes_;
};

}  // namespace vmodem
