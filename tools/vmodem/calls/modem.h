#pragma once
// The modem as a switchboard: its lines (each with its AT commands), the
// callers coming in through the guard, the hunt for a free line, and the
// wiring of each call's actions to the line and the caller's stream, all
// on one loop. The rules of a call are the Call's; the loop knows neither.

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/vmodem/callers/caller_stream.h"
#include "tools/vmodem/callers/reception.h"
#include "tools/vmodem/calls/call.h"
#include "tools/vmodem/calls/pacer.h"
#include "tools/vmodem/commands/at_commands.h"
#include "tools/vmodem/control/switchboard.h"
#include "tools/vmodem/emulator/emulator_face.h"
#include "tools/vmodem/lines/line.h"
#include "tools/vmodem/lines/link_guardian.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem {

struct ModemOptions {
    std::vector<std::string> links;
    LineAccess access;  // the lines' group and mode
    ReceptionOptions callers;
    CallSettings call;
    std::vector<EmulatorOption> emulators;  // lines that an emulator's serial port reaches too
};

// Which line a new caller rings: the first with no call, on hook and not
// down; none when every line is busy.
struct LineStatus {
    bool callUp = false;
    bool offHook = false;
    bool down = false;
};
std::optional<std::size_t> FirstFreeLine(const std::vector<LineStatus>& lines);

// What a program may type in command mode: a fast modem's serial rate.
inline constexpr long CommandBitsPerSecond = 115200;

class Modem : public control::Switchboard {
public:
    // Throws std::runtime_error (or std::system_error) with a message for
    // the user: a port in use, a bad address, a link that is no symlink.
    explicit Modem(ModemOptions options);
    ~Modem() override;

    // Runs until SIGINT or SIGTERM; the exit status.
    int Run();
    // The loop the sysop's control joins.
    Loop& EventLoop() { return loop_; }

    // The sysop's view and hand (control::Switchboard).
    std::vector<control::LineReport> Lines() const override;
    std::vector<std::string> Listeners() const override;
    std::vector<control::BanReport> Bans() const override;
    std::vector<std::string> LastCalls() const override;
    void Hold(std::size_t line, bool held) override;
    bool HangUp(std::size_t line) override;
    void Ban(const std::string& address, std::optional<std::chrono::seconds> length) override;
    bool Unban(const std::string& address) override;
    void AddSpy(std::size_t line, control::Spy& spy) override;
    void RemoveSpy(std::size_t line, control::Spy& spy) override;
    bool Type(std::size_t line, std::string_view bytes) override;

private:
    struct Slot;
    struct Node {
        std::unique_ptr<Line> line;
        CommandInterpreter commands;
        bool offHook = false;
        Slot* call = nullptr;
        Loop::Watch watch;
        Loop::Timer dropTimer;
        Pacer commandPace{CommandBitsPerSecond, Clock::now()};
        Loop::Timer paceTimer;  // the command pace allows more
        bool touched = false;
        std::unique_ptr<EmulatorFace> emulator;
        bool held = false;  // out of the hunt by the sysop
        Clock::time_point idleSince = Clock::now();
        std::vector<control::Spy*> spies;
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
    // The emulator face of a line (--emulator).
    void AttachEmulator(Node& node, const ListenAddress& where);
    bool EmulatorMayConnect(Node& node, const std::string& from, bool busy);
    void OnEmulatorBytes(Node& node, std::string_view bytes);
    void OnEmulatorHungUp(Node& node);
    void OnEmulatorClosed(Node& node);
    void SettleEmulator(Node& node, unsigned events);
    static LineState StateOf(const Node* node);
    Node* NodeAt(std::size_t line);
    CommandInterpreter& CommandsOf(Slot& slot);
    void Touch(Slot& slot);
    void Touch(Node& node);
    void Settle();
    void Pump(Slot& slot, Clock::time_point now);
    void Settle(Slot& slot);
    void Settle(Node& node);

    ModemOptions options_;
    LinkGuardian guardian_;  // first made, last gone: forked before anything is open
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
    std::deque<std::string> lastCalls_;  // newest first
};

}  // namespace vmodem
