#pragma once
// One call, from the caller's connection to its end, as a pure state
// machine: events and the time go in, actions come out. It reads no clock
// and touches no descriptor, so a table of timed events tests every rule.
//
// Its phase owns only its own fields and its own deadline: asking (the Esc
// challenge before the hunt), ringing a line, connected (data mode or the
// online command mode after "+++"), closing (the program hung up; what is
// left reaches the caller), and ended.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_queue.h"
#include "tools/vmodem/calls/pacer.h"
#include "tools/vmodem/commands/at_commands.h"
#include "tools/vmodem/commands/escape_guard.h"
#include "tools/vmodem/guard/challenge.h"
#include "tools/vmodem/log/call_log.h"
#include "tools/vmodem/log/caller_info.h"

namespace vmodem {

using Clock = std::chrono::steady_clock;

// A RING every 3 s while the line rings.
inline constexpr Clock::duration RingInterval = std::chrono::seconds(3);
// After the program hung up, the caller's connection stays this long at
// most for what is still on its way.
inline constexpr Clock::duration ClosingPatience = std::chrono::seconds(5);
// A ring missed while the line was closed comes this long after a program
// opens it.
inline constexpr Clock::duration MissedRingDelay = std::chrono::milliseconds(500);
// The LF of a command that ended with CR LF, just before CONNECT, is the
// command's when it comes this soon.
inline constexpr Clock::duration LineEndPatience = std::chrono::milliseconds(250);
// A side is read no further while the other side lags this far behind.
inline constexpr std::size_t CallerBacklog = 64 * 1024;
// 16 KiB: what a caller's read brings goes to the pty in one write, where
// 4 KiB took four, each waking the kernel's worker that hands the bytes on.
inline constexpr std::size_t LineBacklog = 16 * 1024;

struct CallSettings {
    long speed = 33600;  // the CONNECT line's speed
    bool pace = false;   // data no faster than speed / 10 characters a second
    bool challenge = false;
    std::string challengeText{Challenge::DefaultPrompt};
    std::string ringback;  // shown to the caller when the line starts ringing; empty: nothing
};

// The line as the call finds it when an event comes.
struct LineState {
    bool open = false;       // a program has it open
    bool down = false;       // no program for a while: not worth ringing
    bool dropping = false;   // its carrier is being dropped
    std::size_t queued = 0;  // bytes for the program the pty has not taken
};

// The date and time caller ID sends, "MMDD" and "HHMM".
struct WallTime {
    std::string date;
    std::string time;
};

namespace act {
struct ToLine {
    std::string bytes;
};
struct ToCaller {  // the caller's data: the stream adds its protocol
    std::string bytes;
};
struct Answered {};     // the line answers: CONNECT follows at once (the caller file goes first)
struct DropCarrier {};  // hang the line up once the program has read what it was sent
struct LeaveLine {};    // the line is free of this call
struct Hunt {};         // ring the first free line; the answer is Ring or Busy
struct Refuse {         // all lines busy, then the end
    std::string why;
};
struct Close {
    std::string goodbye;  // last words for the caller, if any
    bool hungUp = false;  // the program on the line hung up
};
struct Record {  // the per-call log line
    CallRecord record;
};
struct Log {  // a whole log line of the modem's
    std::string line;
};
}  // namespace act

using CallAction = std::variant<act::ToLine, act::ToCaller, act::Answered, act::DropCarrier, act::LeaveLine, act::Hunt,
                                act::Refuse, act::Close, act::Record, act::Log>;

// Actions in the order they must be carried out; bytes for one side that
// follow each other are one action.
class Actions {
public:
    void ToLine(std::string_view bytes);
    void ToCaller(std::string_view bytes);
    void Add(CallAction action) { list_.push_back(std::move(action)); }
    const std::vector<CallAction>& List() const { return list_; }
    bool Empty() const { return list_.empty(); }
    std::vector<CallAction> Take() { return std::exchange(list_, {}); }

private:
    std::vector<CallAction> list_;
};

class Call {
public:
    Call(CallerInfo caller, CallSettings settings, Clock::time_point now);

    // The connection is up: ask the challenge or hunt at once.
    void Begin(Actions& out);
    // The hunt found `line` free: the first RING, with caller ID.
    void Ring(std::string line, const LineState& state, CommandInterpreter& commands, const WallTime& wall,
              Clock::time_point now, Actions& out);
    // The hunt found no line: busy.
    void Busy(Actions& out);
    // A program opened the line: a ring it missed while the line was closed
    // (KORVEX between two runs) is rung again soon, not 3 s on.
    void LineOpened(Clock::time_point now);

    // What the caller sent, its protocol removed.
    void CallerData(std::string_view data, Clock::time_point now, Actions& out);
    void CallerLeft(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out);
    // A caller who is no proxy sent a PROXY header: refused as the guard
    // refuses, and gone as a caller who left.
    void CallerForged(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out);
    // Everything sent to the caller has gone.
    void CallerDrained(Actions& out);

    // What the program on this call's line wrote: data in data mode, else
    // commands (`offHook` is the line's ATH1).
    void LineBytes(std::string_view bytes, CommandInterpreter& commands, bool& offHook, Clock::time_point now,
                   Actions& out);
    // The program closed the line; HUPCL set means it dropped DTR.
    void LineClosed(bool hupcl, Clock::time_point now, Actions& out);
    // The modem stops.
    void Stop(Clock::time_point now, Actions& out);
    // The sysop hangs the call up: the program on the line hears the
    // carrier drop, the caller's connection closes.
    void SysopHangUp(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out);

    // Time passed: a RING, the escape's silence, the challenge's or the
    // closing's limit.
    void Tick(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out);
    // Moves data both ways as far as the line, the caller's backlog and
    // the pace allow.
    void Pump(const LineState& line, std::size_t callerQueued, Clock::time_point now, Actions& out);
    // When Tick or Pump has something to do without another event.
    std::optional<Clock::time_point> Deadline(const LineState& line, std::size_t callerQueued) const;

    // Reading each side is held while the other lags.
    bool ReadsCaller(std::size_t callerQueued) const;
    bool ReadsLine(std::size_t callerQueued) const;
    // The program's bytes are the caller's data (not commands).
    bool InDataMode() const;
    bool Connected() const { return std::holds_alternative<ConnectedPhase>(phase_); }
    bool Ended() const { return std::holds_alternative<EndedPhase>(phase_); }
    bool HasLine() const { return !line_.empty(); }
    const CallerInfo& Caller() const { return caller_; }

    // For the sysop's view: the phase's name ("asking", "ringing",
    // "connected", "closing", "ended"), since when (the first ring once
    // rung), the CONNECT speed once answered (0 before), and the data
    // passed each way so far.
    std::string_view PhaseName() const;
    Clock::time_point Since() const { return started_; }
    long Speed() const { return answered_ ? settings_.speed : 0; }
    std::uint64_t BytesIn() const { return bytesIn_; }
    std::uint64_t BytesOut() const { return bytesOut_; }

    // Bytes the program wrote in command mode on a line with no call.
    static void IdleLineBytes(std::string_view bytes, CommandInterpreter& commands, bool& offHook, Actions& out);

private:
    struct AskingPhase {
        Challenge challenge;
    };
    struct RingingPhase {
        int rings = 0;
        Clock::time_point nextRing{};
        bool lastHeard = false;  // a program had the line open at the last RING
        bool idSent = false;     // caller ID went with a RING somebody heard
    };
    struct ConnectedPhase {
        bool online = true;  // data mode; false after the escape
        EscapeGuard escape;
        std::optional<Pacer> paceIn, paceOut;
        std::optional<Clock::time_point> commandEnded;  // ATA or ATO ended a command here
        common::ByteQueue fromCaller;                   // the caller's data not yet on the line
        common::ByteQueue fromLine;                     // the line's data not yet sent to the caller
    };
    struct ClosingPhase {
        Clock::time_point closeBy{};
    };
    struct EndedPhase {};
    using Phase = std::variant<AskingPhase, RingingPhase, ConnectedPhase, ClosingPhase, EndedPhase>;

    void Hunt(Actions& out);
    void RingOnce(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out);
    void Connect(CommandInterpreter& commands, Clock::time_point now, Actions& out);
    void LineData(std::string_view bytes, const ModemSettings& settings, Clock::time_point now);
    void HangUpByLine(std::string_view why, Clock::time_point now, Actions& out);
    void Detach(std::string_view why, Clock::time_point now, Actions& out);
    void Leave(const LineState& line, CommandInterpreter& commands, std::string goodbye, std::string_view why,
               Clock::time_point now, Actions& out);
    static void Commands(Call* call, std::string_view bytes, CommandInterpreter& commands, bool& offHook,
                         Clock::time_point now, Actions& out);
    std::string ConnectResult(const CommandInterpreter& commands) const;

    CallerInfo caller_;
    CallSettings settings_;
    Phase phase_;
    std::string line_;  // the line rung or connected; empty when none
    WallTime wall_;     // when the line was rung, for caller ID
    Clock::time_point started_;
    int rings_ = 0;
    bool answered_ = false;
    std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
    std::string endedBy_;
    bool recorded_ = false;
};

}  // namespace vmodem
