/*
 * Runs telephone-style calls between network callers and pseudo-terminal lines in a single poll()
 * loop. A caller passes the guard, may have to pass a challenge, then hunts for a free line, rings
 * it and is connected by an answer command or by the auto-answer register. Bytes then move through
 * fromLine and toCaller one way and fromCaller the other, with Pump and WriteCaller doing the work
 * and size limits holding back a side that runs ahead. Handlers share now_, taken once after each
 * poll(), and end a call by emptying its descriptor; Run removes the Call object at the end of the
 * turn. A Node and its Call point at each other from Hunt until Detach, or until Ring gives up a
 * line that went down.
 */
#include "modem.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace vmodem {

namespace {

constexpr std::size_t CallerBacklog = 64 * 1024;  // stop reading a side whose other side lags this far
// Limits the bytes queued towards a line and the line's own bytes waiting to be paced out. It is
// also the largest chunk Pump gives a line at once.
constexpr std::size_t LineBacklog = 4096;
// After the line hangs up, the caller has this long to take what is still in toCaller; then Timers
// closes the connection regardless.
constexpr auto ClosingPatience = std::chrono::seconds(5);
constexpr std::string_view BusyText = "\r\nAll lines are busy. Please call again later.\r\n";
constexpr std::string_view SshGoodbye = "\r\nNO CARRIER\r\n";

// Log lines go to stderr with the local time, so that a sysop (or
// fail2ban) reading a redirected log can place them.
void LogLine(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

// The guard's own log lines go straight to LogLine, so they carry the time stamp but not this
// prefix.
void Log(const std::string& text) { LogLine("korvex-vmodem: " + text); }

// The port is left out when it is 0, which is the case for callers from TakeSshCallers, as they
// are handed over without one.
std::string CallerName(const CallerStream& caller) {
    std::string name = caller.user.empty() ? "" : caller.user + "@";
    name += caller.address;
    if (caller.port != 0) name += " port " + std::to_string(caller.port);
    if (caller.kind == CallerStream::Kind::Ssh) name += " (ssh)";
    return name;
}

// The result must fit in 16 bytes with its terminator, or strftime leaves the buffer's content
// undefined. The caller ID formats give four characters: "%m%d" on 5 March gives "0305".
std::string LocalStamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

// The index is a position in the vector passed in, so Hunt builds its vector of nodes in the same
// order. With the first line in a call, the second off hook and the third idle, the result is 2.
std::optional<std::size_t> FirstFreeLine(const std::vector<LineStatus>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].callUp && !lines[i].offHook && !lines[i].down) return i;
    }
    return std::nullopt;
}

// guard_ reads options_.guard and not the parameter, which has been moved from by then. This works
// because options_ is declared before guard_ and so is initialised first.
Modem::Modem(ModemOptions options) : options_(std::move(options)), guard_(options_.guard) {
    sigset_t mask;
    sigemptyset(&mask);
    // The signals must be blocked for signalfd to deliver them; otherwise their default action
    // would end the process. Threads started later inherit this mask.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, number);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_ = Fd(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");
    ::signal(SIGPIPE, SIG_IGN);
    // Must exist before the lines are built, since each Line is given this descriptor for its
    // watch.
    inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) throw std::system_error(errno, std::generic_category(), "inotify_init1");

    // Listeners come before lines, so a port in use throws before any line has been set up.
    for (const ListenAddress& where : options_.telnet) listeners_.push_back(std::make_unique<Listener>(where));
    for (const ListenAddress& where : options_.ssh) sshListeners_.push_back(std::make_unique<Listener>(where));
    if (!sshListeners_.empty()) ssh_ = std::make_unique<SshServer>(options_.sshSettings);
    for (const std::string& link : options_.links) {
        // nodes_ is a std::list, so the address of a Node stays the same as more are added.
        // Call::node and the poll slots rely on that.
        Node& node = nodes_.emplace_back();
        node.line = std::make_unique<Line>(link, inotify_.Get());
        Log("line " + link + " on " + node.line->SlaveName());
    }
    for (const auto& listener : listeners_) {
        Log("listening on " + listener->Bound() + (options_.raw ? " (plain TCP)" : " (telnet)"));
    }
    for (const auto& listener : sshListeners_) Log("listening on " + listener->Bound() + " (ssh)");
}

Modem::~Modem() = default;

int Modem::Run() {
    enum class Kind { Signals, Inotify, Listener, SshListener, SshReady, Line, Caller };
    // slots[i] describes watch[i]; the type behind "what" follows from the kind, and the casts
    // below depend on the two agreeing.
    struct Slot {
        Kind kind;
        void* what;
    };
    std::vector<pollfd> watch;
    std::vector<Slot> slots;
    auto add = [&](int fd, short events, Kind kind, void* what) {
        watch.push_back({fd, events, 0});
        slots.push_back({kind, what});
    };
    while (!stop_) {
        // Both vectors are rebuilt on each turn, because what to wait for depends on how full the
        // buffers are and on which calls still exist.
        watch.clear();
        slots.clear();
        add(signals_.Get(), POLLIN, Kind::Signals, nullptr);
        add(inotify_.Get(), POLLIN, Kind::Inotify, nullptr);
        for (auto& listener : listeners_) add(listener->Get(), POLLIN, Kind::Listener, listener.get());
        for (auto& listener : sshListeners_) add(listener->Get(), POLLIN, Kind::SshListener, listener.get());
        if (ssh_) add(ssh_->ReadyFd(), POLLIN, Kind::SshReady, nullptr);
        for (Node& node : nodes_) {
            // A line is read unless its data would pile up. During an online call, reading stops
            // at 4096 bytes in fromLine or 64 KiB in toCaller, so the program on the line is held
            // back by its own full terminal buffer.
            short events = POLLIN;
            if (Call* call = node.call;
                call && call->phase == Call::Phase::Connected && call->online &&
                (call->fromLine.size() >= LineBacklog || call->toCaller.size() >= CallerBacklog)) {
                events = 0;
            }
            if (node.line->Queued() >= CallerBacklog) events = 0;  // echoes and results not read: wait
            if (node.line->Queued() > 0) events |= POLLOUT;
            // With nothing to wait for, the master is left out altogether: poll() reports a hangup
            // even when no events are asked for, which could wake the loop again and again.
            if (events) add(node.line->Master(), events, Kind::Line, &node);
        }
        for (auto& call : calls_) {
            if (!call->caller.fd) continue;
            short events = 0;
            // A caller who sends and never reads (a negotiation flood gets an
            // answer each time) is read no further until it reads.
            if (call->phase != Call::Phase::Closing && call->fromCaller.size() < CallerBacklog &&
                call->toCaller.size() < CallerBacklog) {
                events |= POLLIN;
            }
            if (!call->toCaller.empty()) events |= POLLOUT;
            // Added even when events is 0, so that a hangup or an error on the connection is still
            // reported.
            add(call->caller.fd.Get(), events, Kind::Caller, call.get());
        }

        const int ready = ::poll(watch.data(), watch.size(), Timeout());
        // One reading of the clock serves the whole turn, so handlers and timers agree on what is
        // due.
        now_ = Clock::now();
        // An interrupted poll() is no failure: ready stays negative, the loop over the descriptors
        // is skipped, and timers and pumping still run.
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        for (std::size_t i = 0; ready > 0 && i < watch.size(); ++i) {
            const short got = watch[i].revents;
            if (!got) continue;
            switch (slots[i].kind) {
                case Kind::Signals: {
                    signalfd_siginfo info{};
                    // Reads until the descriptor is empty, as several signals may be waiting. A
                    // stop takes effect at the loop condition, after the rest of this turn is
                    // done.
                    while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
                        if (info.ssi_signo == SIGHUP) {
                            guard_.ReloadDenyList();
                        } else {
                            stop_ = true;
                        }
                    }
                    break;
                }
                case Kind::Inotify: OnInotify(); break;
                case Kind::Listener:
                case Kind::SshListener:
                    Accept(*static_cast<Listener*>(slots[i].what), slots[i].kind == Kind::SshListener);
                    break;
                case Kind::SshReady: TakeSshCallers(); break;
                case Kind::Line: {
                    Node& node = *static_cast<Node*>(slots[i].what);
                    // Flushing first makes room in the queue before new input adds echoes and
                    // results to it.
                    if (got & POLLOUT) node.line->Flush();
                    if (got & (POLLIN | POLLHUP | POLLERR)) OnLineReadable(node);
                    break;
                }
                case Kind::Caller: {
                    Call& call = *static_cast<Call*>(slots[i].what);
                    // An earlier handler in this turn may have closed this call. The object lives
                    // until the end of the turn, so the pointer holds, but the descriptor has to
                    // be tested. It is tested again below because WriteCaller can close the call
                    // too.
                    if (call.caller.fd && (got & POLLOUT)) WriteCaller(call);
                    if (call.caller.fd && (got & (POLLIN | POLLHUP | POLLERR))) OnCallerReadable(call);
                    break;
                }
            }
        }
        // Timers run after the descriptors, so bytes that arrived in this turn are taken into
        // account before a deadline is.
        Timers();
        // Gives paced data its next share when the pacer's time, and not a descriptor, ended the
        // wait.
        for (auto& call : calls_) {
            if (call->caller.fd) Pump(*call);
        }
        // While the loop runs, calls are destroyed only here. Doing it in a handler would leave
        // pointers in slots, or a loop over calls_, referring to a dead object.
        calls_.remove_if([](const std::unique_ptr<Call>& call) { return !call->caller.fd; });
    }
    for (auto& call : calls_) {
        // Detach also writes the log entry for the call. A caller still at the challenge has no
        // line and is closed without one.
        if (call->caller.fd && call->node) Detach(*call, "the modem stopped");
        if (call->caller.fd) CloseCaller(*call);
    }
    calls_.clear();
    return 0;
}

// Finds the earliest moment at which something is due, or -1 to wait for descriptors alone. A
// deadline counts only if the loop could act on it then; one that is past but cannot be acted on
// would make poll() return at once, over and over.
int Modem::Timeout() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    for (const auto& call : calls_) {
        if (!call->caller.fd) continue;
        switch (call->phase) {
            case Call::Phase::Asking: consider(call->challenge->Deadline()); break;
            case Call::Phase::Ringing: consider(call->nextRing); break;
            case Call::Phase::Connected:
                if (call->online) {
                    if (auto at = call->escape.Deadline()) consider(*at);
                }
                // The pacer matters only while there is data to send and room for it. With
                // toCaller full, the socket becoming writable is what wakes the loop.
                if (call->paceOut && !call->fromLine.empty() && call->toCaller.size() < CallerBacklog) {
                    consider(call->paceOut->Next());
                }
                // Data for a closed line or a full queue waits for the open event or for POLLOUT,
                // not for the pacer.
                if (call->paceIn && call->online && !call->fromCaller.empty() && call->node &&
                    call->node->line->IsOpen() && call->node->line->Queued() < LineBacklog) {
                    consider(call->paceIn->Next());
                }
                break;
            case Call::Phase::Closing: consider(call->closeBy); break;
        }
    }
    for (const Node& node : nodes_) {
        if (auto at = node.line->DropCheck()) consider(*at);
    }
    if (!next) return -1;
    // Rounded up, so 0.4 ms becomes 1 and not 0, which would spin until the deadline. The clock is
    // read afresh because the handlers took time since now_ was set.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    // An overdue deadline gives 0, as a negative value would mean waiting without limit. The cap
    // of one hour, 3600000 ms, keeps the value within int; waking early merely computes it again.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60 * 60 * 1000));
}

void Modem::Timers() {
    for (auto& entry : calls_) {
        Call& call = *entry;
        if (!call.caller.fd) continue;
        // A call in this phase has no node yet, so it is closed directly, without Detach or a call
        // entry in the log.
        if (call.phase == Call::Phase::Asking && call.challenge->Check(now_) == Challenge::State::Failed) {
            LogLine(Guard::LogLine(Admission::ChallengeFailed, call.caller.address));
            Close(call.caller, Guard::RefusalText(Admission::ChallengeFailed));
        } else if (call.phase == Call::Phase::Ringing && now_ >= call.nextRing) {
            Ring(call);
        } else if (call.phase == Call::Phase::Connected && call.online && call.escape.Check(now_)) {
            // From now on the line's bytes go to OnCommandBytes, and the caller's gather in
            // fromCaller until data mode resumes. Line data already in fromLine is still sent.
            call.online = false;  // online command mode: the call stays up
            SendToLine(*call.node, call.node->commands.Result(ResultCode::Ok));
        } else if (call.phase == Call::Phase::Closing && now_ >= call.closeBy) {
            CloseCaller(call);
        }
    }
    // A carrier drop outlives its call, so it is advanced per node and not per call.
    for (Node& node : nodes_) {
        if (node.line->Dropping()) node.line->StepDrop(now_);
    }
}

void Modem::Accept(Listener& listener, bool ssh) {
    // At most 16 connections are taken per wakeup, so that a burst cannot hold up calls in
    // progress. The rest stay in the kernel's queue, and poll() reports the listener again.
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener.Accept();
        if (!accepted) return;
        CallerStream caller;
        caller.fd = std::move(accepted->fd);
        caller.kind =
            ssh ? CallerStream::Kind::Ssh : (options_.raw ? CallerStream::Kind::Raw : CallerStream::Kind::Telnet);
        caller.address = accepted->address;
        caller.port = accepted->port;
        // The guard decides before anything else happens: a flood costs
        // one line of text and a log line, never a RING.
        const Admission admission = guard_.Admit(caller.address, now_);
        if (admission != Admission::Admitted) {
            LogLine(Guard::LogLine(admission, caller.address));
            const std::string_view text = Guard::RefusalText(admission);
            ::send(caller.fd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(caller.fd.Get(), SHUT_WR);
            continue;
        }
        // The guard has already admitted this caller. TakeSshCallers either releases that
        // admission or sets admitted, which makes Close release it later.
        if (ssh) {
            // The handshake runs off this loop; the caller comes back
            // through TakeSshCallers.
            ssh_->Start(caller.fd.Release(), caller.address);
            continue;
        }
        caller.admitted = true;
        AddCaller(std::move(caller));
    }
}

void Modem::TakeSshCallers() {
    for (SshCaller& ready : ssh_->TakeReady()) {
        // A negative descriptor means the session did not come about. No CallerStream exists for
        // it, so the guard's admission is given back here.
        if (ready.fd < 0) {
            guard_.Release(ready.address);  // never became a call
            continue;
        }
        CallerStream caller;
        caller.fd = Fd(ready.fd);
        caller.kind = CallerStream::Kind::Ssh;
        caller.address = ready.address;
        caller.user = ready.user;
        caller.admitted = true;
        AddCaller(std::move(caller));
    }
}

// The call joins calls_ before it hunts, because the node will keep a pointer to it. The list
// holds unique_ptrs, so the Call itself does not move.
void Modem::AddCaller(CallerStream caller) {
    auto call = std::make_unique<Call>();
    call->caller = std::move(caller);
    call->started = now_;
    if (call->caller.kind == CallerStream::Kind::Telnet) {
        call->codec.emplace();
        // The codec's opening bytes go in first, so they reach the caller ahead of the prompt.
        call->toCaller = call->codec->Start();
    }
    Call& placed = *calls_.emplace_back(std::move(call));
    if (options_.challenge) {
        placed.phase = Call::Phase::Asking;
        placed.challenge.emplace(now_);
        const std::string prompt = options_.challengeText + "\r\n";
        if (placed.codec) {
            placed.codec->Encode(prompt, placed.toCaller);
        } else {
            placed.toCaller += prompt;
        }
        WriteCaller(placed);
        return;
    }
    Hunt(placed);
}

void Modem::Hunt(Call& call) {
    std::vector<LineStatus> lines;
    std::vector<Node*> byIndex;
    for (Node& node : nodes_) {
        // A line still dropping its carrier counts as busy although its call is gone. Without
        // this, a new caller could ring a program that has not yet seen the last hangup.
        lines.push_back({node.call != nullptr || node.line->Dropping(), node.offHook, node.line->IsDown(now_)});
        byIndex.push_back(&node);
    }
    const std::optional<std::size_t> free = FirstFreeLine(lines);
    if (!free) {
        Refuse(call.caller, BusyText, "all lines busy");
        return;
    }
    call.phase = Call::Phase::Ringing;
    // Restarts the duration, so that the time spent on the challenge, or ringing a line that was
    // given up, is not logged as part of the call.
    call.started = now_;
    // Both pointers are set before Ring, which needs call.node and may connect at once when
    // auto-answer is 1.
    call.node = byIndex[*free];
    call.node->call = &call;
    Ring(call);
    WriteCaller(call);
}

void Modem::Refuse(CallerStream& caller, std::string_view text, std::string_view why) {
    Log("refused " + CallerName(caller) + ": " + std::string(why));
    Close(caller, text);
}

// Does nothing when the descriptor is already empty, so a second call is harmless. The goodbye to
// a plain socket is sent without waiting and is lost if the socket's buffer is full.
void Modem::Close(CallerStream& caller, std::string_view goodbye) {
    if (!caller.fd) return;
    if (caller.kind == CallerStream::Kind::Ssh && ssh_) {
        // Release gives the descriptor up to the SSH server, which also delivers the goodbye; here
        // it counts as closed from now on.
        ssh_->Goodbye(caller.fd.Release(), goodbye);
    } else {
        if (!goodbye.empty()) ::send(caller.fd.Get(), goodbye.data(), goodbye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(caller.fd.Get(), SHUT_WR);
        caller.fd.Reset();
    }
    // Clearing the flag makes sure one admission is released once.
    if (caller.admitted) guard_.Release(caller.address);
    caller.admitted = false;
}

void Modem::OnInotify() {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: a 16-byte header, then len bytes of name. With len 0 the
            // next record is 16 bytes on, with len 16 it is 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) Log("warning: line events were lost; open counts may be off");
            for (Node& node : nodes_) {
                if (node.line->Watch() != event->wd) continue;
                switch (node.line->OnEvent(event->mask, now_)) {
                    case Line::Change::Opened: OnLineOpened(node); break;
                    case Line::Change::Closed: OnLineClosed(node); break;
                    case Line::Change::None: break;
                }
            }
        }
    }
}

void Modem::OnLineOpened(Node& node) {
    // What the caller sent while the line was closed has been waiting in fromCaller; the open lets
    // Pump deliver it.
    if (node.call) Pump(*node.call);
}

// Reads at most 64 chunks of 4096 bytes, 256 KiB, so a program that keeps writing cannot hold the
// loop here. node.call is fetched again for each chunk because a command in the last one may have
// ended the call.
void Modem::OnLineClosed(Node& node) {
    // What the program wrote before it closed still counts (a goodbye).
    for (int i = 0; i < 64 && node.line->Queued() < LineBacklog; ++i) {
        char buffer[4096];
        const std::size_t got = node.line->Read(buffer);
        if (got == 0) break;
        Call* call = node.call;
        if (call && call->phase == Call::Phase::Connected && call->online) {
            LineData(*call, std::string_view(buffer, got));
        } else {
            OnCommandBytes(node, std::string_view(buffer, got));
        }
    }
    // During a drop the close is part of the hangup, and StepDrop deals with the line.
    if (node.line->Dropping()) return;
    Call* call = node.call;
    if (call && call->phase == Call::Phase::Connected) {
        if (node.line->ClosedWithHupcl()) HangUpByLine(*call, "the line was closed with HUPCL set");
        // HUPCL clear: DTR stays up, the call waits for the next program.
        return;
    }
    // With no call connected, leftover input and a half-typed command are dropped, so that the
    // next program does not have them put in front of its first command.
    node.line->FlushInput();
    node.commands.ClearTyped();
}

// Commands and data come through the same descriptor; only the state of the call decides which one
// these bytes are.
void Modem::OnLineReadable(Node& node) {
    char buffer[4096];
    const std::size_t got = node.line->Read(buffer);
    if (got == 0) return;
    const std::string_view bytes(buffer, got);
    Call* call = node.call;
    if (call && call->phase == Call::Phase::Connected && call->online) {
        LineData(*call, bytes);
    } else {
        OnCommandBytes(node, bytes);
    }
}

void Modem::LineData(Call& call, std::string_view bytes) {
    constexpr auto LineEndPatience = std::chrono::milliseconds(250);
    if (call.commandEnded && !bytes.empty()) {
        // Only the first byte after the command is looked at, and the mark is cleared whatever it
        // was. A line feed later than 250 ms is taken as data.
        if (bytes.front() == '\n' && now_ - *call.commandEnded < LineEndPatience) bytes.remove_prefix(1);
        call.commandEnded.reset();
    }
    const auto& s = call.node->commands.Settings().s;
    // The guard register counts in units of 20 ms, so a value of 50 asks for one second of
    // silence. The escape characters themselves are passed on to the caller as data too.
    call.escape.Data(bytes, now_, s[sreg::EscapeChar], std::chrono::milliseconds(20) * s[sreg::EscapeGuard]);
    call.fromLine.append(bytes);
    Pump(call);
}

// Fed byte by byte, because a command can switch to data mode in the middle of a buffer. If a
// ringing line gets "ATA", CR and "hello" in one read, the CR connects the call and "hello" goes
// to LineData.
void Modem::OnCommandBytes(Node& node, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        CommandStep step = node.commands.Feed(bytes[i]);
        SendToLine(node, step.output);
        for (Action action : step.actions) {
            // Looked up again for each action, since the one before may have detached the call.
            Call* call = node.call;
            const bool connected = call && call->phase == Call::Phase::Connected;
            switch (action) {
                case Action::HangUp:
                case Action::Reset:
                    node.offHook = false;
                    // A call that is only ringing is not ended by these commands: it stays on the
                    // line and rings on.
                    if (connected) HangUpByLine(*call, action == Action::HangUp ? "ATH" : "ATZ");
                    if (action == Action::Reset) node.commands.ClearTyped();
                    break;
                case Action::OffHook:
                    node.offHook = true;
                    if (call && call->phase == Call::Phase::Ringing) {
                        call->endedBy = "the line went off hook";
                        // Detach comes before Refuse so that the call is logged with its line's
                        // name and the node no longer points at a call about to close.
                        Detach(*call, call->endedBy);
                        Refuse(call->caller, BusyText, "the line went off hook");
                    }
                    break;
                case Action::Answer:
                    node.offHook = false;
                    if (call && call->phase == Call::Phase::Ringing) {
                        Connect(*call);
                    } else {
                        SendToLine(node, node.commands.Result(ResultCode::NoCarrier));
                    }
                    break;
                case Action::Online:
                    // Going back online needs a connected call that is in command mode; otherwise
                    // the program is told there is no carrier.
                    if (connected && !call->online) {
                        call->online = true;
                        call->escape.Start(now_);
                        SendToLine(node,
                                   node.commands.Result(ResultCode::Connect, " " + std::to_string(options_.speed)));
                    } else {
                        SendToLine(node, node.commands.Result(ResultCode::NoCarrier));
                    }
                    break;
            }
        }
        // After CONNECT the rest of what the program wrote is data.
        if (node.call && node.call->phase == Call::Phase::Connected && node.call->online) {
            if (!step.actions.empty()) node.call->commandEnded = now_;
            if (i + 1 < bytes.size()) LineData(*node.call, bytes.substr(i + 1));
            return;
        }
    }
}

void Modem::OnCallerReadable(Call& call) {
    char buffer[16384];
    const ssize_t got = ::read(call.caller.fd.Get(), buffer, sizeof buffer);
    // End of stream and real errors both mean that the caller is gone. EAGAIN and EINTR only mean
    // there is nothing to read yet.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        CallerLeft(call);
        return;
    }
    if (got < 0) return;
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    std::string data;
    if (call.codec) {
        // Decoding may also put protocol answers into toCaller, in any phase. The Pump at the end
        // sends them, even when the data itself is thrown away.
        call.codec->Decode(bytes, data, call.toCaller);
    } else {
        data = bytes;
    }
    // Before the answer there is no carrier: what the caller types is lost,
    // as on a telephone line.
    if (call.phase == Call::Phase::Connected) {
        call.fromCaller += data;
    } else if (call.phase == Call::Phase::Asking) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        if (call.challenge->Feed({bytes, data.size()}, now_) == Challenge::State::Passed) {
            // If Hunt finds no line, the phase stays Asking with no challenge in place. That does
            // no harm, as the descriptor is then empty and Timers and Timeout skip such a call.
            call.challenge.reset();
            Hunt(call);
        }
    }
    Pump(call);
}

void Modem::Ring(Call& call) {
    Node& node = *call.node;
    if (node.line->IsDown(now_)) {
        // The program left during the rings and has not come back (KORVEX
        // stopped for an event): the caller is not rung unheard any longer
        // but moves to another line, or hears busy.
        node.call = nullptr;
        call.node = nullptr;
        // The count starts over, so the next line gets the caller ID on its first ring and its own
        // full auto-answer count.
        call.rings = 0;
        // This cannot go round in circles: Hunt passes over lines that are down at the same now_.
        Hunt(call);
        return;
    }
    ++call.rings;
    // The register holds one byte. Without the limit, ring 256 would be stored as 0.
    node.commands.SetRegister(sreg::RingCount, static_cast<std::uint8_t>(std::min(call.rings, 255)));
    std::string text = node.commands.Result(ResultCode::Ring);
    // Caller ID goes out with the first ring only, in the same send as the RING result.
    if (call.rings == 1 && node.commands.Settings().callerId) {
        text += node.commands.Info("DATE = " + LocalStamp("%m%d"));
        text += node.commands.Info("TIME = " + LocalStamp("%H%M"));
        text += node.commands.Info("NMBR = " + call.caller.address);
        if (!call.caller.user.empty()) text += node.commands.Info("NAME = " + call.caller.user);
    }
    SendToLine(node, text);
    call.nextRing = now_ + RingInterval;
    const int autoAnswer = node.commands.Settings().s[sreg::AutoAnswer];
    // A setting of 0 turns auto-answer off, and 2 connects on the second ring, about three seconds
    // after the first. A value lowered during the rings takes effect at the next one.
    if (autoAnswer > 0 && call.rings >= autoAnswer) Connect(call);
}

// Caller data is kept only once the phase is Connected, so the CONNECT result is handed to the
// line ahead of it.
void Modem::Connect(Call& call) {
    call.phase = Call::Phase::Connected;
    call.online = true;
    call.answered = now_;
    call.answeredOnce = true;
    call.escape.Start(now_);
    if (options_.pace) {
        // Each direction has its own pacer, so traffic one way does not use up the allowance of
        // the other.
        call.paceIn.emplace(options_.speed, now_);
        call.paceOut.emplace(options_.speed, now_);
    }
    SendToLine(*call.node, call.node->commands.Result(ResultCode::Connect, " " + std::to_string(options_.speed)));
}

void Modem::CallerLeft(Call& call) {
    // A call that is closing was detached and logged by HangUpByLine, and one without a node never
    // got a line, so only the connection is left to close.
    if (call.phase == Call::Phase::Closing || !call.node) {
        CloseCaller(call);
        return;
    }
    Node& node = *call.node;
    if (call.phase == Call::Phase::Connected && node.line->IsOpen()) {
        // The caller's last bytes first, then the carrier drop.
        if (call.online) {
            call.bytesIn += call.fromCaller.size();
            // Goes straight to the line, past pacing and the backlog limit, since no later turn
            // could deliver it. In command mode the caller's data is not sent, as it would mix
            // with command results.
            node.line->Send(call.fromCaller);
            call.fromCaller.clear();
        }
        // The result must be sent before BeginDrop; SendToLine discards everything for a line that
        // is dropping.
        node.line->Send(node.commands.Result(ResultCode::NoCarrier));
        node.line->BeginDrop(now_);
    }
    call.endedBy = call.phase == Call::Phase::Ringing ? "the caller left while ringing" : "the caller left";
    Detach(call, call.endedBy);
    CloseCaller(call);
}

void Modem::HangUpByLine(Call& call, std::string_view why) {
    // What the program sent before hanging up still reaches the caller.
    if (!call.fromLine.empty()) {
        if (call.codec) {
            // The rest is encoded in one go without pacing, because Pump no longer moves fromLine
            // once the phase is Closing.
            call.codec->Encode(call.fromLine, call.toCaller);
        } else {
            call.toCaller += call.fromLine;
        }
        call.bytesOut += call.fromLine.size();
        call.fromLine.clear();
    }
    call.endedBy = std::string("hung up: ") + std::string(why);
    // The line is let go before the caller has read everything, so a new call can use it while
    // this one drains.
    Detach(call, call.endedBy);
    // The phase is set before WriteCaller, which closes the connection in this phase as soon as
    // toCaller is empty. If the caller is slow, closeBy ends the wait after five seconds.
    call.phase = Call::Phase::Closing;
    call.closeBy = now_ + ClosingPatience;
    WriteCaller(call);
}

void Modem::Detach(Call& call, std::string_view why) {
    // Callers may pass a view of endedBy itself. It is assigned only when empty, so such a view is
    // not overwritten while in use.
    if (call.endedBy.empty()) call.endedBy = why;
    // Logged before the node is unlinked, since the entry names the line.
    LogCall(call);
    if (call.node) call.node->call = nullptr;
    call.node = nullptr;
}

void Modem::LogCall(Call& call) {
    // A call gets one log entry, however many paths lead here.
    if (call.logged) return;
    call.logged = true;
    const auto seconds = std::chrono::duration<double>(now_ - call.started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", seconds);
    std::string text = "call on " + (call.node ? call.node->line->Name() : std::string("?")) + " from " +
                       CallerName(call.caller) + ": ";
    // rings stops counting at the answer, so it still tells which ring was answered.
    text += call.answeredOnce ? "answered on ring " + std::to_string(call.rings) : "not answered";
    text += ", " + std::string(duration) + ", " + std::to_string(call.bytesIn) + " bytes in, " +
            std::to_string(call.bytesOut) + " bytes out (" + call.endedBy + ")";
    Log(text);
}

void Modem::SendToLine(Node& node, std::string_view bytes) {
    // Nobody listens on a closed line: results then are lost, as a modem's
    // are on a serial port nobody reads.
    if (!bytes.empty() && node.line->IsOpen() && !node.line->Dropping()) node.line->Send(bytes);
}

void Modem::Pump(Call& call) {
    if (call.phase == Call::Phase::Connected) {
        // This does not depend on online: what the program wrote before the escape still goes out
        // while it types commands.
        if (!call.fromLine.empty() && call.toCaller.size() < CallerBacklog) {
            std::size_t count = call.fromLine.size();
            // With 10000 bytes waiting and an allowance of 50, 50 are sent and 9950 stay; Timeout
            // then wakes the loop for the next share.
            if (call.paceOut) count = std::min(count, call.paceOut->Allowance(now_));
            if (count > 0) {
                const std::string_view out = std::string_view(call.fromLine).substr(0, count);
                if (call.codec) {
                    call.codec->Encode(out, call.toCaller);
                } else {
                    call.toCaller += out;
                }
                if (call.paceOut) call.paceOut->Spend(count);
                // Counts the program's bytes before encoding, so telnet overhead does not show in
                // the log.
                call.bytesOut += count;
                call.fromLine.erase(0, count);
            }
        }
        // Until the line takes no more: nothing else would wake the loop
        // for what is left when the master took a whole chunk at once.
        Node* node = call.node;
        while (node && call.online && !call.fromCaller.empty() && node->line->IsOpen() && !node->line->Dropping() &&
               node->line->Queued() < LineBacklog) {
            // Unpaced, 10000 bytes go as 4096, 4096 and 1808, provided the line's queue stays
            // below the limit in between.
            std::size_t count = std::min(call.fromCaller.size(), LineBacklog);
            if (call.paceIn) count = std::min(count, call.paceIn->Allowance(now_));
            // The allowance is used up; going on would loop without moving anything.
            if (count == 0) break;
            node->line->Send(std::string_view(call.fromCaller).substr(0, count));
            if (call.paceIn) call.paceIn->Spend(count);
            call.bytesIn += count;
            call.fromCaller.erase(0, count);
        }
    }
    WriteCaller(call);
}

void Modem::WriteCaller(Call& call) {
    while (call.caller.fd && !call.toCaller.empty()) {
        const ssize_t sent =
            ::send(call.caller.fd.Get(), call.toCaller.data(), call.toCaller.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // A short write is normal: what is left is tried again until the socket would block.
            // Then toCaller is not empty, and Run asks for POLLOUT.
            call.toCaller.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            return;
        } else {
            // What is left cannot be delivered, so it is dropped before the call ends as if the
            // caller had left.
            call.toCaller.clear();
            CallerLeft(call);
            return;
        }
    }
    if (call.caller.fd && call.phase == Call::Phase::Closing && call.toCaller.empty()) CloseCaller(call);
}

void Modem::CloseCaller(Call& call) {
    // The line's owner hung up: an SSH session ends with a word, not a
    // silent drop.
    const bool byLine = call.phase == Call::Phase::Closing && call.caller.kind == CallerStream::Kind::Ssh;
    Close(call.caller, byLine ? SshGoodbye : std::string_view{});
}

}  // namespace vmodem
