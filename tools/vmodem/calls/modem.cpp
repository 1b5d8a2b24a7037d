#include "tools/vmodem/calls/modem.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vmodem {

namespace {

WallTime WallNow() { return {LocalStamp("%m%d"), LocalStamp("%H%M")}; }

}  // namespace

std::optional<std::size_t> FirstFreeLine(const std::vector<LineStatus>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].callUp && !lines[i].offHook && !lines[i].down) return i;
    }
    return std::nullopt;
}

Modem::Modem(ModemOptions options) : options_(std::move(options)), guard_(options_.guard) {
    loop_.OnSignals({SIGINT, SIGTERM, SIGHUP}, [this](int number) {
        if (number == SIGHUP) {
            guard_.ReloadDenyList();
        } else {
            loop_.Stop();
        }
    });
    ::signal(SIGPIPE, SIG_IGN);
    inotify_ = common::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    inotifyWatch_ = Loop::Watch(loop_, inotify_.Get(), [this](unsigned) { OnInotify(); });
    inotifyWatch_.Want(Loop::Readable);

    for (const ListenAddress& where : options_.telnet) {
        listeners_.push_back(std::make_unique<Listener>(where));
        Listener& listener = *listeners_.back();
        listenerWatches_.emplace_back(loop_, listener.Get(), [this, &listener](unsigned) { Accept(listener, false); });
    }
    const std::size_t telnetListeners = listeners_.size();
    for (const ListenAddress& where : options_.ssh) {
        listeners_.push_back(std::make_unique<Listener>(where));
        Listener& listener = *listeners_.back();
        listenerWatches_.emplace_back(loop_, listener.Get(), [this, &listener](unsigned) { Accept(listener, true); });
    }
    for (Loop::Watch& watch : listenerWatches_) watch.Want(Loop::Readable);
    if (!options_.ssh.empty()) {
        ssh_ = std::make_unique<SshServer>(options_.sshSettings);
        sshWatch_ = Loop::Watch(loop_, ssh_->ReadyFd(), [this](unsigned) { TakeSshCallers(); });
        sshWatch_.Want(Loop::Readable);
    }
    for (const std::string& link : options_.links) {
        Node& node = nodes_.emplace_back();
        node.line = std::make_unique<Line>(link, inotify_.Get());
        node.watch =
            Loop::Watch(loop_, node.line->Master(), [this, &node](unsigned events) { OnLineEvents(node, events); });
        node.dropTimer = Loop::Timer(loop_, [this, &node] {
            // The pty is replaced when the line hangs up: its watch goes first.
            node.watch = Loop::Watch();
            node.line->StepDrop(Clock::now());
            node.watch =
                Loop::Watch(loop_, node.line->Master(), [this, &node](unsigned events) { OnLineEvents(node, events); });
            Touch(node);
            if (node.call) Touch(*node.call);
        });
        Touch(node);
        Log("line " + link + " on " + node.line->SlaveName());
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        const char* kind = i >= telnetListeners ? " (ssh)" : (options_.raw ? " (plain TCP)" : " (telnet)");
        Log("listening on " + listeners_[i]->Bound() + kind);
    }
    loop_.BeforeSleep([this] { Settle(); });
}

Modem::~Modem() = default;

int Modem::Run() {
    loop_.Run();
    const Clock::time_point now = Clock::now();
    for (Slot& slot : calls_) {
        Actions actions;
        slot.call.Stop(now, actions);
        Carry(slot, actions);
    }
    calls_.clear();
    return 0;
}

void Modem::Accept(Listener& listener, bool ssh) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener.Accept();
        if (!accepted) return;
        // The guard decides before anything else happens: a flood costs
        // one line of text and a log line, never a RING.
        const Admission admission = guard_.Admit(accepted->address, now);
        if (admission != Admission::Admitted) {
            LogLine(Guard::LogLine(admission, accepted->address));
            const std::string_view text = Guard::RefusalText(admission);
            ::send(accepted->fd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(accepted->fd.Get(), SHUT_WR);
            continue;
        }
        if (ssh) {
            // The handshake runs off this loop; the caller comes back
            // through TakeSshCallers.
            ssh_->Start(accepted->fd.Release(), accepted->address);
            continue;
        }
        CallerInfo info{options_.raw ? "raw" : "telnet", accepted->address, accepted->port, {}};
        if (options_.raw) {
            AddCaller(std::make_unique<RawStream>(std::move(accepted->fd), std::move(info)));
        } else {
            AddCaller(std::make_unique<TelnetStream>(std::move(accepted->fd), std::move(info)));
        }
    }
}

void Modem::TakeSshCallers() {
    for (SshCaller& ready : ssh_->TakeReady()) {
        if (ready.fd < 0) {
            guard_.Release(ready.address);  // never became a call
            continue;
        }
        CallerInfo info{"ssh", ready.address, 0, ready.user};
        AddCaller(std::make_unique<SshStream>(common::Fd(ready.fd), std::move(info), *ssh_));
    }
    sshWatch_.Want(Loop::Readable);
}

void Modem::AddCaller(std::unique_ptr<CallerStream> stream) {
    const Clock::time_point now = Clock::now();
    CallerInfo info = stream->Info();
    Slot& slot = calls_.emplace_back(std::move(stream), Call(std::move(info), options_.call, now));
    slot.admitted = true;
    slot.watch =
        Loop::Watch(loop_, slot.stream->Descriptor(), [this, &slot](unsigned events) { OnCallerEvents(slot, events); });
    slot.timer = Loop::Timer(loop_, [this, &slot] {
        Actions actions;
        slot.call.Tick(StateOf(slot.node), CommandsOf(slot), Clock::now(), actions);
        Carry(slot, actions);
    });
    Actions actions;
    slot.call.Begin(actions);
    Carry(slot, actions);
}

CommandInterpreter& Modem::CommandsOf(Slot& slot) { return slot.node ? slot.node->commands : noLine_; }

LineState Modem::StateOf(const Node* node) {
    if (!node) return {};
    const Clock::time_point now = Clock::now();
    return {node->line->IsOpen(), node->line->IsDown(now), node->line->Dropping(), node->line->Queued()};
}

// Carries out a call's actions in order; those that ask the modem (the
// hunt) give further actions, carried out in their turn.
void Modem::Carry(Slot& slot, Actions& actions) {
    while (!actions.Empty()) {
        for (CallAction& action : actions.Take()) {
            if (auto* toLine = std::get_if<act::ToLine>(&action)) {
                if (slot.node) SendToLine(*slot.node, toLine->bytes);
            } else if (auto* toCaller = std::get_if<act::ToCaller>(&action)) {
                slot.stream->Send(toCaller->bytes);
            } else if (std::holds_alternative<act::DropCarrier>(action)) {
                if (slot.node) slot.node->line->BeginDrop(Clock::now());
            } else if (std::holds_alternative<act::LeaveLine>(action)) {
                if (slot.node) {
                    slot.node->call = nullptr;
                    Touch(*slot.node);
                }
                slot.node = nullptr;
            } else if (std::holds_alternative<act::Hunt>(action)) {
                Hunt(slot, actions);
            } else if (auto* refuse = std::get_if<act::Refuse>(&action)) {
                Log("refused " + CallerName(slot.stream->Info()) + ": " + refuse->why);
                CloseStream(slot, act::Close{std::string(BusyText)});
            } else if (auto* close = std::get_if<act::Close>(&action)) {
                CloseStream(slot, *close);
            } else if (auto* record = std::get_if<act::Record>(&action)) {
                Log(CallLine(record->record));
            } else if (auto* log = std::get_if<act::Log>(&action)) {
                LogLine(log->line);
            }
        }
    }
    Touch(slot);
}

void Modem::Hunt(Slot& slot, Actions& actions) {
    const Clock::time_point now = Clock::now();
    std::vector<LineStatus> lines;
    std::vector<Node*> byIndex;
    for (Node& node : nodes_) {
        lines.push_back({node.call != nullptr || node.line->Dropping(), node.offHook, node.line->IsDown(now)});
        byIndex.push_back(&node);
    }
    const std::optional<std::size_t> free = FirstFreeLine(lines);
    if (!free) {
        slot.call.Busy(actions);
        return;
    }
    Node& node = *byIndex[*free];
    slot.node = &node;
    node.call = &slot;
    slot.call.Ring(node.line->Name(), StateOf(&node), node.commands, WallNow(), now, actions);
    Touch(node);
}

void Modem::CloseStream(Slot& slot, const act::Close& close) {
    if (!slot.stream->IsOpen()) return;
    slot.watch = Loop::Watch();  // before the descriptor goes
    if (close.hungUp) {
        slot.stream->HangUp();
    } else {
        slot.stream->Goodbye(close.goodbye);
    }
    if (slot.admitted) guard_.Release(slot.stream->Info().address);
    slot.admitted = false;
}

void Modem::OnInotify() {
    alignas(inotify_event) char buffer[4096];
    const Clock::time_point now = Clock::now();
    for (;;) {
        const ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) Log("warning: line events were lost; open counts may be off");
            for (Node& node : nodes_) {
                if (node.line->Watch() != event->wd) continue;
                switch (node.line->OnEvent(event->mask, now)) {
                    case Line::Change::Opened:
                        if (node.call) Touch(*node.call);
                        break;
                    case Line::Change::Closed: OnLineClosed(node); break;
                    case Line::Change::None: break;
                }
                Touch(node);
            }
        }
    }
    inotifyWatch_.Want(Loop::Readable);
}

void Modem::OnLineEvents(Node& node, unsigned events) {
    if (events & Loop::Writable) node.line->Flush();
    if (events & (Loop::Readable | Loop::Hangup)) {
        char buffer[4096];
        const std::size_t got = node.line->Read(buffer);
        if (got > 0) LineBytes(node, std::string_view(buffer, got));
    }
    Touch(node);
    if (node.call) Touch(*node.call);
}

void Modem::LineBytes(Node& node, std::string_view bytes) {
    if (Slot* slot = node.call) {
        Actions actions;
        slot->call.LineBytes(bytes, node.commands, node.offHook, Clock::now(), actions);
        Carry(*slot, actions);
    } else {
        Actions actions;
        Call::IdleLineBytes(bytes, node.commands, node.offHook, actions);
        for (const CallAction& action : actions.List()) {
            if (const auto* toLine = std::get_if<act::ToLine>(&action)) SendToLine(node, toLine->bytes);
        }
    }
}

void Modem::OnLineClosed(Node& node) {
    // What the program wrote before it closed still counts (a goodbye).
    for (int i = 0; i < 64 && node.line->Queued() < LineBacklog; ++i) {
        char buffer[4096];
        const std::size_t got = node.line->Read(buffer);
        if (got == 0) break;
        LineBytes(node, std::string_view(buffer, got));
    }
    if (node.line->Dropping()) return;
    if (Slot* slot = node.call; slot && slot->call.Connected()) {
        Actions actions;
        slot->call.LineClosed(node.line->ClosedWithHupcl(), Clock::now(), actions);
        Carry(*slot, actions);
        return;
    }
    node.line->FlushInput();
    node.commands.ClearTyped();
}

void Modem::OnCallerEvents(Slot& slot, unsigned events) {
    const Clock::time_point now = Clock::now();
    Actions actions;
    if ((events & Loop::Writable) && !slot.stream->Flush()) {
        slot.call.CallerLeft(StateOf(slot.node), CommandsOf(slot), now, actions);
        Carry(slot, actions);
        return;
    }
    if (events & (Loop::Readable | Loop::Hangup)) {
        std::string data;
        const CallerStream::Read read = slot.stream->Receive(data);
        if (read == CallerStream::Read::Left) {
            slot.call.CallerLeft(StateOf(slot.node), CommandsOf(slot), now, actions);
        } else if (!data.empty()) {
            slot.call.CallerData(data, now, actions);
        }
    }
    Carry(slot, actions);
}

void Modem::SendToLine(Node& node, std::string_view bytes) {
    // Nobody listens on a closed line: results then are lost, as a modem's
    // are on a serial port nobody reads.
    if (!bytes.empty() && node.line->IsOpen() && !node.line->Dropping()) node.line->Send(bytes);
}

void Modem::Touch(Slot& slot) { touchedCalls_.push_back(&slot); }

void Modem::Touch(Node& node) { touchedNodes_.push_back(&node); }

void Modem::Settle() {
    // Settling a call can touch its line and the other way round.
    for (int round = 0; round < 4 && (!touchedCalls_.empty() || !touchedNodes_.empty()); ++round) {
        std::vector<Slot*> calls = std::exchange(touchedCalls_, {});
        std::sort(calls.begin(), calls.end());
        calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
        for (Slot* slot : calls) Settle(*slot);
        std::vector<Node*> nodes = std::exchange(touchedNodes_, {});
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        for (Node* node : nodes) Settle(*node);
    }
    calls_.remove_if([this](const Slot& slot) {
        if (slot.stream->IsOpen()) return false;
        std::erase(touchedCalls_, &slot);
        return true;
    });
}

void Modem::Settle(Slot& slot) {
    if (!slot.stream->IsOpen()) return;
    const Clock::time_point now = Clock::now();
    // Until the line takes no more: nothing else would wake the loop for
    // what is left when the pty took a whole chunk at once.
    for (int i = 0; i < 64 && slot.stream->IsOpen(); ++i) {
        Actions actions;
        slot.call.Pump(StateOf(slot.node), slot.stream->Queued(), now, actions);
        if (actions.Empty()) break;
        Carry(slot, actions);
    }
    if (slot.stream->Queued() > 0 && !slot.stream->Flush()) {
        Actions actions;
        slot.call.CallerLeft(StateOf(slot.node), CommandsOf(slot), now, actions);
        Carry(slot, actions);
    }
    if (slot.stream->IsOpen() && slot.stream->Queued() == 0) {
        Actions actions;
        slot.call.CallerDrained(actions);
        Carry(slot, actions);
    }
    if (!slot.stream->IsOpen()) {
        slot.timer.At(std::nullopt);
        return;
    }
    const std::size_t queued = slot.stream->Queued();
    slot.watch.Want((slot.call.ReadsCaller(queued) ? Loop::Readable : 0u) | (queued > 0 ? Loop::Writable : 0u));
    slot.timer.At(slot.call.Deadline(StateOf(slot.node), queued));
    if (slot.node) Touch(*slot.node);
}

void Modem::Settle(Node& node) {
    unsigned events = Loop::Readable;
    if (Slot* slot = node.call; slot && !slot->call.ReadsLine(slot->stream->Queued())) events = 0;
    if (node.line->Queued() >= CallerBacklog) events = 0;  // echoes and results not read: wait
    if (node.line->Queued() > 0) events |= Loop::Writable;
    node.watch.Want(events);
    node.dropTimer.At(node.line->DropCheck());
}

}  // namespace vmodem
