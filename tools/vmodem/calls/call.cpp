/*
 * Turns events on one call (caller data, program bytes, ticks, hang-ups) into an ordered list of
 * actions that others carry out. The variant phase_ decides what an event means, and line_ tells
 * whether the call holds a line. A call goes from an optional challenge to a hunt, is answered by
 * Ring or Busy, and once connected queues data in both directions until Pump moves it. Endings
 * that give up a line go through Detach, which writes the call's record before the line is freed.
 * Assigning phase_ destroys the old phase and its queues, so whatever is still needed from them
 * must be taken out first.
 */
#include "tools/vmodem/calls/call.h"

#include <algorithm>

#include "tools/vmodem/guard/guard.h"

namespace vmodem {

namespace {

// Bytes for one side join the action just before when it is for that side too.
template <typename Side>
void AppendBytes(std::vector<CallAction>& list, std::string_view bytes) {
    // Callers may pass an empty view without checking, as Commands does with a step that printed
    // nothing; no empty action results.
    if (bytes.empty()) return;
    if (!list.empty()) {
        // Only the last action is looked at, so order is kept: "NO CARRIER", DropCarrier, then
        // more line bytes stay three actions, while two ToLine calls in a row become one.
        if (auto* last = std::get_if<Side>(&list.back())) {
            last->bytes.append(bytes);
            return;
        }
    }
    list.emplace_back(Side{std::string(bytes)});
}

}  // namespace

void Actions::ToLine(std::string_view bytes) { AppendBytes<act::ToLine>(list_, bytes); }

void Actions::ToCaller(std::string_view bytes) { AppendBytes<act::ToCaller>(list_, bytes); }

Call::Call(CallerInfo caller, CallSettings settings, Clock::time_point now)
    : caller_(std::move(caller)), settings_(std::move(settings)), phase_(RingingPhase{}), started_(now) {}

// To be called once, before other events. With a challenge the hunt waits until CallerData sees it
// passed; without one the hunt is asked for at once.
void Call::Begin(Actions& out) {
    if (settings_.challenge) {
        phase_ = AskingPhase{Challenge(started_)};
        out.ToCaller(settings_.challengeText + "\r\n");
        return;
    }
    Hunt(out);
}

// Leaves the call in the ringing phase but with no line, which is how hunting is told from
// ringing: Tick and Deadline do nothing until Ring sets line_ or Busy ends the call.
void Call::Hunt(Actions& out) {
    phase_ = RingingPhase{};
    line_.clear();
    out.Add(act::Hunt{});
}

// Restarts the clock and the ring count, so the record's duration runs from the first ring on this
// line and leaves out the challenge, the hunt and any line tried before.
void Call::Ring(std::string line, const LineState& state, CommandInterpreter& commands, const WallTime& wall,
                Clock::time_point now, Actions& out) {
    line_ = std::move(line);
    started_ = now;
    rings_ = 0;
    phase_ = RingingPhase{};
    // The caller hears the ringing tone a telephone would give.
    if (!settings_.ringback.empty()) out.ToCaller(settings_.ringback + "\r\n");
    wall_ = wall;
    RingOnce(state, commands, now, out);
}

// No line was ever taken in this hunt, so there is nothing to detach and no record is written.
void Call::Busy(Actions& out) {
    phase_ = EndedPhase{};
    out.Add(act::Refuse{"all lines busy"});
}

void Call::RingOnce(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out) {
    if (line.down) {
        // The program left during the rings and has not come back (KORVEX
        // stopped for an event): the caller is not rung unheard any longer
        // but moves to another line, or hears busy.
        out.Add(act::LeaveLine{});
        // LeaveLine goes out before the new Hunt, so the old line is given up first. Hunt replaces
        // the phase, so nothing of the old ringing state may be used after it.
        Hunt(out);
        return;
    }
    auto& ringing = std::get<RingingPhase>(phase_);
    // The copy in rings_ outlives the ringing phase; Detach needs it for the record after the call
    // was answered.
    rings_ = ++ringing.rings;
    ringing.nextRing = now + RingInterval;
    // The register holds one byte: capped, ring 256 still reads 255 instead of wrapping to 0.
    commands.SetRegister(sreg::RingCount, static_cast<std::uint8_t>(std::min(rings_, 255)));
    // A RING on a closed line is heard by nobody: none goes out, and caller
    // ID waits for the first one a program hears.
    ringing.lastHeard = line.open && !line.dropping;
    if (ringing.lastHeard) {
        std::string text = commands.Result(ResultCode::Ring);
        if (!ringing.idSent && commands.Settings().callerId) {
            text += commands.Info("DATE = " + wall_.date);
            text += commands.Info("TIME = " + wall_.time);
            text += commands.Info("NMBR = " + caller_.address);
            if (!caller_.user.empty()) text += commands.Info("NAME = " + caller_.user);
        }
        ringing.idSent = true;
        out.ToLine(text);
    }
    // Zero turns auto answer off. With a value of 1 the first ring connects at once, with RING
    // placed ahead of CONNECT. Connect destroys the phase that `ringing` refers to, so this stays
    // the last step.
    const int autoAnswer = commands.Settings().s[sreg::AutoAnswer];
    if (autoAnswer > 0 && rings_ >= autoAnswer) Connect(commands, now, out);
}

void Call::LineOpened(Clock::time_point now) {
    // Not at the very moment of the open: a program clears what waits on a
    // port it has just set up, and the ring would go with it.
    auto* ringing = std::get_if<RingingPhase>(&phase_);
    // Only brings the next ring forward, never puts it off. With a ring due at 3.0 s, an open at
    // 1.0 s moves it to 1.5 s, but an open at 2.8 s leaves it at 3.0 s, since 3.3 s would be
    // later.
    if (ringing && HasLine() && ringing->rings > 0 && !ringing->lastHeard) {
        ringing->nextRing = std::min(ringing->nextRing, now + MissedRingDelay);
    }
}

std::string Call::ConnectResult(const CommandInterpreter& commands) const {
    return commands.Result(ResultCode::Connect, " " + std::to_string(settings_.speed));
}

// Builds the connected phase in full before it replaces the ringing one. Answered is added ahead
// of the CONNECT text so that what must happen first is done before the program sees the result.
void Call::Connect(CommandInterpreter& commands, Clock::time_point now, Actions& out) {
    ConnectedPhase connected;
    connected.escape.Start(now);
    if (settings_.pace) {
        connected.paceIn.emplace(settings_.speed, now);
        connected.paceOut.emplace(settings_.speed, now);
    }
    phase_ = std::move(connected);
    answered_ = true;
    out.Add(act::Answered{});
    out.ToLine(ConnectResult(commands));
}

void Call::CallerData(std::string_view data, Clock::time_point now, Actions& out) {
    if (auto* connected = std::get_if<ConnectedPhase>(&phase_)) {
        // Queued in online command mode too; Pump holds it there until the program goes back
        // online.
        connected->fromCaller.Append(data);
    } else if (auto* asking = std::get_if<AskingPhase>(&phase_)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        // Hunt destroys the challenge that was just fed, so `asking` is dead after this call.
        if (asking->challenge.Feed({bytes, data.size()}, now) == Challenge::State::Passed) Hunt(out);
    }
    // Before the answer there is no carrier: what the caller types is lost,
    // as on a telephone line.
}

// A hunting call counts as ringing here as well, but Leave then finds no line and the reason is
// not recorded.
void Call::CallerLeft(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out) {
    const bool ringing = std::holds_alternative<RingingPhase>(phase_);
    Leave(line, commands, {}, ringing ? "the caller left while ringing" : "the caller left", now, out);
}

void Call::CallerForged(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out) {
    // Without this check a call that has already ended would be logged and closed a second time.
    if (Ended()) return;
    out.Add(act::Log{Guard::LogLine(Admission::BadProxyHeader, caller_.address)});
    Leave(line, commands, std::string(Guard::RefusalText(Admission::BadProxyHeader)), "a forged proxy header", now,
          out);
}

// Shared end for a caller who is gone or refused. What happens depends on how far the call got:
// closing, without a line, or holding one; only the last has a line to tell and a record to write.
void Call::Leave(const LineState& line, CommandInterpreter& commands, std::string goodbye, std::string_view why,
                 Clock::time_point now, Actions& out) {
    // HangUpByLine has already recorded the call and freed its line, so only the connection is
    // left to close, marked as hung up by the program.
    if (std::holds_alternative<ClosingPhase>(phase_)) {
        phase_ = EndedPhase{};
        out.Add(act::Close{std::move(goodbye), true});
        return;
    }
    if (!HasLine()) {
        phase_ = EndedPhase{};
        out.Add(act::Close{std::move(goodbye)});
        return;
    }
    if (auto* connected = std::get_if<ConnectedPhase>(&phase_); connected && line.open) {
        // The caller's last bytes first, then the carrier drop.
        if (connected->online) {
            // Count before Detach, which copies bytesIn_ into the record. This last flush ignores
            // the pace and the line's backlog, because no later Pump will run for this phase. In
            // command mode the queued bytes are not sent, as the program is not reading data.
            bytesIn_ += connected->fromCaller.Size();
            out.ToLine(connected->fromCaller.View());
            connected->fromCaller.Clear();
        }
        out.ToLine(commands.Result(ResultCode::NoCarrier));
        out.Add(act::DropCarrier{});
    }
    Detach(why, now, out);
    phase_ = EndedPhase{};
    out.Add(act::Close{std::move(goodbye)});
}

void Call::CallerDrained(Actions& out) {
    // An empty send queue is ordinary in the other phases; only in closing does it mean that the
    // call is done, ahead of the ClosingPatience limit.
    if (!std::holds_alternative<ClosingPhase>(phase_)) return;
    phase_ = EndedPhase{};
    out.Add(act::Close{{}, true});
}

void Call::LineBytes(std::string_view bytes, CommandInterpreter& commands, bool& offHook, Clock::time_point now,
                     Actions& out) {
    if (InDataMode()) {
        LineData(bytes, commands.Settings(), now);
        return;
    }
    Commands(this, bytes, commands, offHook, now, out);
}

// With no call, the time is never looked at, so a zero time point will do. Answering or going
// online on such a line gives NO CARRIER.
void Call::IdleLineBytes(std::string_view bytes, CommandInterpreter& commands, bool& offHook, Actions& out) {
    Commands(nullptr, bytes, commands, offHook, Clock::time_point{}, out);
}

// Feeds one byte at a time because a command can change the mode in the middle of a write. `call`
// may be null, and becomes null when the line goes off hook under a ringing call.
void Call::Commands(Call* call, std::string_view bytes, CommandInterpreter& commands, bool& offHook,
                    Clock::time_point now, Actions& out) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        CommandStep step = commands.Feed(bytes[i]);
        out.ToLine(step.output);
        for (Action action : step.actions) {
            // Looked up afresh for each action, since the one before may have replaced the phase
            // and left the pointer dangling.
            auto* connected = call ? std::get_if<ConnectedPhase>(&call->phase_) : nullptr;
            const bool ringing = call && std::holds_alternative<RingingPhase>(call->phase_) && call->HasLine();
            switch (action) {
                case Action::HangUp:
                case Action::Reset:
                    offHook = false;
                    // Hangs up only a connected call; a ringing one rings on.
                    if (connected) call->HangUpByLine(action == Action::HangUp ? "ATH" : "ATZ", now, out);
                    if (action == Action::Reset) commands.ClearTyped();
                    break;
                case Action::OffHook:
                    offHook = true;
                    if (ringing) {
                        // Detach comes first: it needs line_ for the record and frees the line
                        // before the caller is refused.
                        call->Detach("the line went off hook", now, out);
                        call->phase_ = EndedPhase{};
                        out.Add(act::Refuse{"the line went off hook"});
                        call = nullptr;  // what follows is the line's alone
                    }
                    break;
                case Action::Answer:
                    offHook = false;
                    if (ringing) {
                        call->Connect(commands, now, out);
                    } else {
                        out.ToLine(commands.Result(ResultCode::NoCarrier));
                    }
                    break;
                case Action::Online:
                    // Only a call in online command mode can return to data. The escape guard
                    // starts anew, so silence from before the return does not count.
                    if (connected && !connected->online) {
                        connected->online = true;
                        connected->escape.Start(now);
                        out.ToLine(call->ConnectResult(commands));
                    } else {
                        out.ToLine(commands.Result(ResultCode::NoCarrier));
                    }
                    break;
            }
        }
        // After CONNECT the rest of what the program wrote is data.
        if (call && call->InDataMode()) {
            auto& connected = std::get<ConnectedPhase>(call->phase_);
            if (!step.actions.empty()) connected.commandEnded = now;
            // If the CR of "ATA\r\nhello" completes the command, "\nhello" goes to LineData, which
            // drops the LF and queues "hello".
            if (i + 1 < bytes.size()) call->LineData(bytes.substr(i + 1), commands.Settings(), now);
            return;
        }
    }
}

void Call::LineData(std::string_view bytes, const ModemSettings& settings, Clock::time_point now) {
    auto& connected = std::get<ConnectedPhase>(phase_);
    // Only the first data after a command is examined, and at most one LF is dropped. An LF 100 ms
    // after the command goes; at 250 ms or later it is kept as data.
    if (connected.commandEnded && !bytes.empty()) {
        if (bytes.front() == '\n' && now - *connected.commandEnded < LineEndPatience) bytes.remove_prefix(1);
        connected.commandEnded.reset();
    }
    const auto& s = settings.s;
    // The guard register counts in units of 20 ms: a value of 50 means 1 s. The escape characters
    // are watched, not removed, so they reach the caller as well.
    connected.escape.Data(bytes, now, s[sreg::EscapeChar], std::chrono::milliseconds(20) * s[sreg::EscapeGuard]);
    connected.fromLine.Append(bytes);
}

void Call::LineClosed(bool hupcl, Clock::time_point now, Actions& out) {
    // HUPCL clear: DTR stays up, the call waits for the next program.
    if (Connected() && hupcl) HangUpByLine("the line was closed with HUPCL set", now, out);
}

// The call must be connected, or std::get throws; both callers check that. The connection stays
// open in the closing phase until it has drained, the caller leaves or the time runs out.
void Call::HangUpByLine(std::string_view why, Clock::time_point now, Actions& out) {
    // What the program sent before hanging up still reaches the caller.
    auto& connected = std::get<ConnectedPhase>(phase_);
    // Added before Detach so the record includes these bytes. The whole queue goes out whatever
    // the pace, since replacing the phase below would destroy it.
    bytesOut_ += connected.fromLine.Size();
    out.ToCaller(connected.fromLine.View());
    Detach("hung up: " + std::string(why), now, out);
    phase_ = ClosingPhase{now + ClosingPatience};
}

void Call::Detach(std::string_view why, Clock::time_point now, Actions& out) {
    // The first reason stands: if the modem stops while a call hung up by ATH is closing, the
    // record still says "hung up: ATH".
    if (endedBy_.empty()) endedBy_ = why;
    if (!recorded_ && HasLine()) {
        recorded_ = true;
        CallRecord record;
        record.line = line_;
        record.caller = caller_;
        record.answered = answered_;
        record.rings = rings_;
        record.seconds = std::chrono::duration<double>(now - started_).count();
        record.bytesIn = bytesIn_;
        record.bytesOut = bytesOut_;
        record.endedBy = endedBy_;
        out.Add(act::Record{std::move(record)});
    }
    // Follows the record, and clearing line_ makes a second Detach add nothing.
    if (HasLine()) out.Add(act::LeaveLine{});
    line_.clear();
}

void Call::Stop(Clock::time_point now, Actions& out) {
    if (Ended()) return;
    Detach("the modem stopped", now, out);
    phase_ = EndedPhase{};
    out.Add(act::Close{});
}

void Call::SysopHangUp(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out) {
    if (Ended()) return;
    // The program has already hung up and the line is free, so this only cuts the wait for the
    // remaining bytes short.
    if (std::holds_alternative<ClosingPhase>(phase_)) {
        phase_ = EndedPhase{};
        out.Add(act::Close{{}, true});
        return;
    }
    if (auto* connected = std::get_if<ConnectedPhase>(&phase_)) {
        // What the program sent before still reaches the caller; the
        // program sees the carrier drop as when a caller leaves.
        bytesOut_ += connected->fromLine.Size();
        out.ToCaller(connected->fromLine.View());
        connected->fromLine.Clear();
        // With no program on the line there is nobody to read NO CARRIER.
        if (line.open) {
            out.ToLine(commands.Result(ResultCode::NoCarrier));
            out.Add(act::DropCarrier{});
        }
    }
    Detach("hung up by the sysop", now, out);
    phase_ = EndedPhase{};
    out.Add(act::Close{});
}

// A call still hunting shows as "ringing" too.
std::string_view Call::PhaseName() const {
    if (std::holds_alternative<AskingPhase>(phase_)) return "asking";
    if (std::holds_alternative<RingingPhase>(phase_)) return "ringing";
    if (std::holds_alternative<ConnectedPhase>(phase_)) return "connected";
    if (std::holds_alternative<ClosingPhase>(phase_)) return "closing";
    return "ended";
}

// Handles just the phase found on entry. The tests are chained because RingOnce may replace the
// phase, and a second test would then act on the new one in the same tick.
void Call::Tick(const LineState& line, CommandInterpreter& commands, Clock::time_point now, Actions& out) {
    if (auto* asking = std::get_if<AskingPhase>(&phase_)) {
        if (asking->challenge.Check(now) == Challenge::State::Failed) {
            phase_ = EndedPhase{};
            out.Add(act::Log{Guard::LogLine(Admission::ChallengeFailed, caller_.address)});
            out.Add(act::Close{std::string(Guard::RefusalText(Admission::ChallengeFailed))});
        }
    } else if (auto* ringing = std::get_if<RingingPhase>(&phase_)) {
        // During a hunt nextRing is still its zero default and would look long overdue; HasLine
        // keeps that from ringing.
        if (HasLine() && now >= ringing->nextRing) RingOnce(line, commands, now, out);
    } else if (auto* connected = std::get_if<ConnectedPhase>(&phase_)) {
        if (connected->online && connected->escape.Check(now)) {
            connected->online = false;  // online command mode: the call stays up
            out.ToLine(commands.Result(ResultCode::Ok));
        }
    } else if (auto* closing = std::get_if<ClosingPhase>(&phase_)) {
        if (now >= closing->closeBy) {
            phase_ = EndedPhase{};
            out.Add(act::Close{{}, true});
        }
    }
}

void Call::Pump(const LineState& line, std::size_t callerQueued, Clock::time_point now, Actions& out) {
    auto* connected = std::get_if<ConnectedPhase>(&phase_);
    if (!connected) return;
    // Runs in online command mode too: what the program sent before the escape still goes to the
    // caller. The backlog only decides whether to send; the queue then goes out whole unless
    // paced.
    if (!connected->fromLine.Empty() && callerQueued < CallerBacklog) {
        std::size_t count = connected->fromLine.Size();
        if (connected->paceOut) count = std::min(count, connected->paceOut->Allowance(now));
        if (count > 0) {
            out.ToCaller(connected->fromLine.View().substr(0, count));
            if (connected->paceOut) connected->paceOut->Spend(count);
            bytesOut_ += count;
            connected->fromLine.Drop(count);
        }
    }
    if (connected->online && !connected->fromCaller.Empty() && line.open && !line.dropping &&
        line.queued < LineBacklog) {
        // The check above keeps this subtraction from wrapping. With 10,000 bytes waiting, at most
        // 6,384 more go out, filling the line to 16,384.
        std::size_t count = std::min(connected->fromCaller.Size(), LineBacklog - line.queued);
        if (connected->paceIn) count = std::min(count, connected->paceIn->Allowance(now));
        if (count > 0) {
            out.ToLine(connected->fromCaller.View().substr(0, count));
            if (connected->paceIn) connected->paceIn->Spend(count);
            bytesIn_ += count;
            connected->fromCaller.Drop(count);
        }
    }
}

// Must match the conditions in Tick and Pump. A time given for work they would refuse to do wakes
// the loop for nothing; one left out delays a ring, an escape or paced data until some other
// event.
std::optional<Clock::time_point> Call::Deadline(const LineState& line, std::size_t callerQueued) const {
    if (const auto* asking = std::get_if<AskingPhase>(&phase_)) return asking->challenge.Deadline();
    if (const auto* ringing = std::get_if<RingingPhase>(&phase_)) {
        if (HasLine()) return ringing->nextRing;
        // The hunt ends by Ring or Busy, not by time.
        return std::nullopt;
    }
    if (const auto* closing = std::get_if<ClosingPhase>(&phase_)) return closing->closeBy;
    const auto* connected = std::get_if<ConnectedPhase>(&phase_);
    if (!connected) return std::nullopt;
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (connected->online) {
        if (auto at = connected->escape.Deadline()) consider(*at);
    }
    // Only paced data needs a time. Without a pacer Pump sends as soon as the backlog allows, and
    // that changes through other events.
    if (connected->paceOut && !connected->fromLine.Empty() && callerQueued < CallerBacklog) {
        consider(connected->paceOut->Next());
    }
    if (connected->paceIn && connected->online && !connected->fromCaller.Empty() && line.open && !line.dropping &&
        line.queued < LineBacklog) {
        consider(connected->paceIn->Next());
    }
    return next;
}

bool Call::ReadsCaller(std::size_t callerQueued) const {
    // A caller who sends and never reads (a negotiation flood gets an
    // answer each time) is read no further until it reads.
    if (std::holds_alternative<ClosingPhase>(phase_) || Ended()) return false;
    if (callerQueued >= CallerBacklog) return false;
    const auto* connected = std::get_if<ConnectedPhase>(&phase_);
    // The size is tested before a read, so the queue can pass the limit by what one read brings.
    // While asking or ringing nothing is queued here, and reading goes on.
    return !connected || connected->fromCaller.Size() < CallerBacklog;
}

bool Call::ReadsLine(std::size_t callerQueued) const {
    // Commands are handled as they arrive and never queued, so a lagging caller does not keep the
    // program from typing ATH.
    if (!InDataMode()) return true;
    const auto& connected = std::get<ConnectedPhase>(phase_);
    return connected.fromLine.Size() < LineBacklog && callerQueued < CallerBacklog;
}

// False in online command mode, although Connected() is still true there.
bool Call::InDataMode() const {
    const auto* connected = std::get_if<ConnectedPhase>(&phase_);
    return connected && connected->online;
}

}  // namespace vmodem
