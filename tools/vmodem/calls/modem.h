#pragma once
// The modem: lines, callers and the calls between them, in one poll() loop.
// Nothing wakes it while nothing happens: every timer (the next RING, the
// escape's guard time, the pace, a carrier drop) exists only while its call
// does.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../commands/at_commands.h"
#include "../commands/escape_guard.h"
#include "../lines/line.h"
#include "../telnet/telnet_codec.h"
#include "listener.h"
#include "pacer.h"
#include "tools/vmodem/guard/guard.h"
#include "tools/vmodem/ssh/ssh_server.h"

namespace vmodem {

struct ModemOptions {
    std::vector<std::string> links;
    std::vector<ListenAddress> telnet;
    bool raw = false;  // plain TCP, no telnet
    long speed = 33600;
    bool pace = false;
    std::vector<ListenAddress> ssh;
    SshSettings sshSettings;
    GuardSettings guard;
    bool challenge = false;  // Esc Esc before a line is rung
    std::string challengeText{Challenge::kDefaultPrompt};
};

// One caller's connection, whatever brought it: a telnet or plain TCP
// socket, or our end of the pipe to an SSH session.
struct CallerStream {
    enum class Kind { Telnet, Raw, Ssh };
    Fd fd;
    Kind kind = Kind::Telnet;
    std::string address;  // the caller's own address (NMBR)
    int port = 0;
    std::string user;       // SSH only (NAME)
    bool admitted = false;  // counted by the guard until closed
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
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration RingInterval = std::chrono::seconds(3);

    // Throws std::runtime_error (or std::system_error) with a message for
    // the user: a port in use, a bad address, a link that is no symlink.
    explicit Modem(ModemOptions options);
    ~Modem();

    // Runs until SIGINT or SIGTERM; the exit status.
    int Run();

private:
    struct Call;
    struct Node {
        std::unique_ptr<Line> line;
        CommandInterpreter commands;
        bool offHook = false;
        Call* call = nullptr;
    };
    struct Call {
        CallerStream caller;
        std::optional<telnet::Codec> codec;
        Node* node = nullptr;
        enum class Phase { Asking, Ringing, Connected, Closing } phase = Phase::Ringing;
        std::optional<Challenge> challenge;  // Asking: Esc Esc before the hunt
        bool online = false;                 // data mode; false after the escape
        Clock::time_point started{}, answered{}, nextRing{}, closeBy{};
        int rings = 0;
        bool answeredOnce = false;
        std::string toCaller;    // wire bytes not yet written
        std::string fromCaller;  // the caller's data not yet given to the line
        std::string fromLine;    // the line's data not yet paced out
        std::uint64_t bytesIn = 0, bytesOut = 0;
        std::optional<Pacer> paceIn, paceOut;
        EscapeGuard escape;
        // When ATA or ATO took the call to data mode: the LF of a command
        // ended with CR LF, coming just after, is the command's and not data.
        std::optional<Clock::time_point> commandEnded;
        std::string endedBy;
        bool logged = false;
    };

    void Accept(Listener& listener, bool ssh);
    void TakeSshCallers();
    void AddCaller(CallerStream caller);
    void Hunt(Call& call);
    void Refuse(CallerStream& caller, std::string_view text, std::string_view why);
    void Close(CallerStream& caller, std::string_view goodbye = {});
    void OnInotify();
    void OnLineOpened(Node& node);
    void OnLineClosed(Node& node);
    void OnLineReadable(Node& node);
    void LineData(Call& call, std::string_view bytes);
    void OnCommandBytes(Node& node, std::string_view bytes);
    void OnCallerReadable(Call& call);
    void Ring(Call& call);
    void Connect(Call& call);
    void CallerLeft(Call& call);
    void HangUpByLine(Call& call, std::string_view why);
    void Detach(Call& call, std::string_view why);
    void Pump(Call& call);
    void WriteCaller(Call& call);
    void CloseCaller(Call& call);
    void LogCall(Call& call);
    void Timers();
    int Timeout() const;
    void SendToLine(Node& node, std::string_view bytes);

    ModemOptions options_;
    Clock::time_point now_{};
    Fd signals_;
    Fd inotify_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<Listener>> sshListeners_;
    Guard guard_;
    std::unique_ptr<SshServer> ssh_;
    std::list<Node> nodes_;
    std::list<std::unique_ptr<Call>> calls_;
    bool stop_ = false;
};

}  // namespace vmodem
