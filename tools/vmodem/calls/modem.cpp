#include "tools/vmodem/calls/modem.h"

#include <signal.h>

#include <algorithm>
#include <span>
#include <utility>

#include "tools/vmodem/callerfile/caller_file.h"

namespace vmodem {

namespace {

WallTime WallNow() { return {LocalStamp("%m%d"), LocalStamp("%H%M")}; }

// The ended calls the sysop's view keeps.
constexpr std::size_t LastCallsKept = 20;

}  // namespace

std::optional<std::size_t> FirstFreeLine(const std::vector<LineStatus>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].callUp && !lines[i].offHook && !lines[i].down) return i;
    }
    return std::nullopt;
}

Modem::Modem(ModemOptions options) : options_(std::move(options)) {
    loop_.OnSignals({SIGINT, SIGTERM, SIGHUP}, [this](int number) {
        if (number == SIGHUP) {
            reception_->ReloadDenyList();
        } else {
            loop_.Stop();
        }
    });
    ::signal(SIGPIPE, SIG_IGN);
    reception_ = std::make_unique<Reception>(
        options_.callers, loop_, [this](std::unique_ptr<CallerStream> stream) { AddCaller(std::move(stream)); });
    lineWatch_ = Loop::Watch(loop_, lineEvents_.Get(), [this](unsigned) { OnLineChanges(); });
    lineWatch_.Want(Loop::Readable);
    for (const std::string& link : options_.links) {
        Node& node = nodes_.emplace_back();
        node.line = std::make_unique<Line>(link, lineEvents_.Get(), options_.access, &guardian_);
        node.watch = WatchLine(node);
        node.dropTimer = Loop::Timer(loop_, [this, &node] {
            // The pty is replaced when the line hangs up: its watch goes first.
            node.watch = Loop::Watch();
            node.line->StepDrop(Clock::now());
            if (const std::string why = node.line->TakeFailure(); !why.empty()) {
                Log("line " + node.line->Name() + " cannot hang up yet (" + why + "); trying again");
            }
            node.watch = WatchLine(node);
            Touch(node);
            if (node.call) Touch(*node.call);
        });
        node.paceTimer = Loop::Timer(loop_, [this, &node] { Touch(node); });
        Touch(node);
        Log("line " + link + " on " + node.line->SlaveName());
        for (const EmulatorOption& emulator : options_.emulators) {
            if (emulator.link == link) AttachEmulator(node, emulator.address);
        }
    }
    reception_->OnSshWindowChange([this] {
        for (Slot& slot : calls_) TerminalNews(slot);
    });
    reception_->Announce();
    loop_.BeforeSleep([this] { Settle(); });
}

Loop::Watch Modem::WatchLine(Node& node) {
    return Loop::Watch(loop_, node.line->Master(), [this, &node](unsigned events) { OnLineEvents(node, events); });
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

void Modem::AddCaller(std::unique_ptr<CallerStream> stream) {
    const Clock::time_point now = Clock::now();
    CallerInfo info = stream->Info();
    info.id = LocalStamp("%Y%m%d%H%M%S") + "-" + std::to_string(++callCount_);
    const std::string id = info.id;
    Slot& slot = calls_.emplace_back(std::move(stream), Call(std::move(info), options_.call, now));
    slot.admitted = true;
    slot.id = id;
    slot.start = LocalIsoTime();
    slot.watch =
        Loop::Watch(loop_, slot.stream->Descriptor(), [this, &slot](unsigned events) { OnCallerEvents(slot, events); });
    slot.timer = Loop::Timer(loop_, [this, &slot] {
        Actions actions;
        slot.call.Tick(StateOf(slot.node), CommandsOf(slot), Clock::now(), actions);
        Carry(slot, actions);
        Touch(slot);  // a pace's deadline has data to move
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
// hunt) give further actions, carried out in their turn. A call whose
// actions were carried out is settled before the loop sleeps.
void Modem::Carry(Slot& slot, Actions& actions) {
    if (actions.Empty()) return;
    while (!actions.Empty()) {
        for (CallAction& action : actions.Take()) {
            if (auto* toLine = std::get_if<act::ToLine>(&action)) {
                if (slot.node) SendToLine(*slot.node, toLine->bytes);
            } else if (auto* toCaller = std::get_if<act::ToCaller>(&action)) {
                slot.stream->Send(toCaller->bytes);
                if (slot.node) {
                    for (control::Spy* spy : slot.node->spies) spy->Seen(toCaller->bytes);
                }
            } else if (std::holds_alternative<act::Answered>(action)) {
                slot.stream->Answered(options_.call.speed);
                if (slot.node) {
                    slot.callerFile = CallerFilePath(slot.node->line->Name());
                    WriteCallerFile(slot);
                }
            } else if (std::holds_alternative<act::DropCarrier>(action)) {
                if (slot.node) slot.node->line->BeginDrop(Clock::now());
            } else if (std::holds_alternative<act::LeaveLine>(action)) {
                if (!slot.callerFile.empty()) RemoveCallerFile(std::exchange(slot.callerFile, {}));
                if (slot.node) {
                    const WindowSize quiet = LineWindow({});
                    slot.node->line->SetWindow(quiet.rows, quiet.columns);
                    slot.node->call = nullptr;
                    slot.node->idleSince = Clock::now();
                    Touch(*slot.node);
                }
                slot.node = nullptr;
            } else if (std::holds_alternative<act::Hunt>(action)) {
                Hunt(slot, actions);
            } else if (auto* refuse = std::get_if<act::Refuse>(&action)) {
                // Not in the refusal form the guard writes: a ban counts those,
                // and a caller who found the lines busy is no attacker.
                Log("busy: " + CallerName(slot.stream->Info()) + ": " + refuse->why);
                CloseStream(slot, act::Close{std::string(BusyText)});
            } else if (auto* close = std::get_if<act::Close>(&action)) {
                CloseStream(slot, *close);
            } else if (auto* record = std::get_if<act::Record>(&action)) {
                Log(CallLine(record->record));
                lastCalls_.push_front(LocalStamp("%Y-%m-%d %H:%M:%S") + " " + CallLine(record->record));
                if (lastCalls_.size() > LastCallsKept) lastCalls_.pop_back();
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
        lines.push_back(
            {node.call != nullptr || node.line->Dropping(), node.offHook, node.held || node.line->IsDown(now)});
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
    slot.stream->TakeNews();
    const WindowSize window = LineWindow(slot.stream->Info().window);
    node.line->SetWindow(window.rows, window.columns);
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
    if (slot.admitted) reception_->Release(slot.stream->Info().address);
    slot.admitted = false;
}

void Modem::OnLineChanges() {
    const Clock::time_point now = Clock::now();
    const bool complete = lineEvents_.Read([&](int watch, std::uint32_t mask) {
        for (Node& node : nodes_) {
            if (node.line->Watch() != watch) continue;
            const Line::Change change = node.line->OnEvent(mask, now);
            if (change == Line::Change::Closed) OnLineClosed(node);
            if (Slot* slot = node.call; change == Line::Change::Opened && slot) {
                slot->call.LineOpened(now);
                Touch(*slot);
            }
            Touch(node);
        }
    });
    if (!complete) Log("warning: line events were lost; open counts may be off");
    lineWatch_.Want(Loop::Readable);
}

void Modem::OnLineEvents(Node& node, unsigned events) {
    if (events & Loop::Writable) node.line->Flush();
    // A few reads a wake-up: the pty gives a page at most each time.
    for (int i = 0; i < 16 && (events & (Loop::Readable | Loop::Hangup)); ++i) {
        char buffer[4096];
        const bool commandMode = !node.call || !node.call->call.InDataMode();
        const std::size_t room =
            commandMode ? std::min(sizeof buffer, node.commandPace.Allowance(Clock::now())) : sizeof buffer;
        if (room == 0) break;
        const std::size_t got = node.line->Read(std::span(buffer, room));
        if (commandMode) node.commandPace.Spend(got);
        if (got == 0) break;
        LineBytes(node, std::string_view(buffer, got));
        if (!node.call) continue;
        Pump(*node.call, Clock::now());
        if (!node.call->call.ReadsLine(node.call->stream->Queued())) break;
    }
    Touch(node);
    if (node.call) Touch(*node.call);
}

void Modem::LineBytes(Node& node, std::string_view bytes) {
    if (Slot* slot = node.call) {
        Actions actions;
        slot->call.LineBytes(bytes, node.commands, node.offHook, Clock::now(), actions);
        Carry(*slot, actions);
        Touch(*slot);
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
        } else if (read == CallerStream::Read::Forged) {
            slot.call.CallerForged(StateOf(slot.node), CommandsOf(slot), now, actions);
        } else {
            TerminalNews(slot);
            if (!data.empty()) slot.call.CallerData(data, now, actions);
        }
    }
    Carry(slot, actions);
    Touch(slot);
}

void Modem::TerminalNews(Slot& slot) {
    if (!slot.stream->IsOpen() || !slot.stream->TakeNews() || !slot.node) return;
    const WindowSize window = LineWindow(slot.stream->Info().window);
    slot.node->line->SetWindow(window.rows, window.columns);
    if (!slot.callerFile.empty()) WriteCallerFile(slot);
}

void Modem::WriteCallerFile(Slot& slot) {
    CallerFacts facts{slot.stream->Info(), options_.call.speed, slot.start};
    facts.caller.id = slot.id;
    vmodem::WriteCallerFile(slot.callerFile, CallerFileText(facts));
}

void Modem::SendToLine(Node& node, std::string_view bytes) {
    // Nobody listens on a closed line: results then are lost, as a modem's
    // are on a serial port nobody reads.
    if (!bytes.empty() && node.line->IsOpen() && !node.line->Dropping()) node.line->Send(bytes);
}

void Modem::Touch(Slot& slot) {
    if (!std::exchange(slot.touched, true)) touchedCalls_.push_back(&slot);
}

void Modem::Touch(Node& node) {
    if (!std::exchange(node.touched, true)) touchedNodes_.push_back(&node);
}

void Modem::Settle() {
    // Settling a call touches its line; a line touches its call only
    // through new actions, and those end with the data.
    while (!touchedCalls_.empty() || !touchedNodes_.empty()) {
        for (Slot* slot : std::exchange(touchedCalls_, {})) {
            slot->touched = false;
            Settle(*slot);
        }
        for (Node* node : std::exchange(touchedNodes_, {})) {
            node->touched = false;
            Settle(*node);
        }
    }
    calls_.remove_if([](const Slot& slot) { return !slot.stream->IsOpen(); });
}

void Modem::Pump(Slot& slot, Clock::time_point now) {
    // Until the line takes no more: nothing else would wake the loop for
    // what is left when the pty took a whole chunk at once.
    for (int i = 0; i < 64 && slot.stream->IsOpen(); ++i) {
        Actions actions;
        slot.call.Pump(StateOf(slot.node), slot.stream->Queued(), now, actions);
        if (actions.Empty()) break;
        Carry(slot, actions);
    }
}

void Modem::Settle(Slot& slot) {
    if (!slot.stream->IsOpen()) return;
    const Clock::time_point now = Clock::now();
    Pump(slot, now);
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
    // Commands are read at a modem's pace, so that a program echoing the
    // modem's echo back costs nothing worth measuring.
    const bool commandMode = !node.call || !node.call->call.InDataMode();
    if (commandMode && (events & Loop::Readable) && node.commandPace.Allowance(Clock::now()) == 0) {
        events &= ~static_cast<unsigned>(Loop::Readable);
        node.paceTimer.At(node.commandPace.Next());
    } else {
        node.paceTimer.At(std::nullopt);
    }
    node.watch.Want(events);
    node.dropTimer.At(node.line->DropCheck());
    SettleEmulator(node, events);
}

void Modem::AttachEmulator(Node& node, const ListenAddress& where) {
    EmulatorFace::Handlers handlers;
    handlers.mayConnect = [this, &node](const std::string& from, bool busy) {
        return EmulatorMayConnect(node, from, busy);
    };
    handlers.opened = [this, &node] {
        Log("emulator on " + node.line->Name() + " connected from " + node.emulator->From());
        Touch(node);
        if (node.call) Touch(*node.call);
    };
    handlers.bytes = [this, &node](std::string_view bytes) { OnEmulatorBytes(node, bytes); };
    handlers.dtrDropped = [this, &node] { OnEmulatorHungUp(node); };
    handlers.closed = [this, &node] { OnEmulatorClosed(node); };
    handlers.drained = [this, &node] {
        Touch(node);
        if (node.call) Touch(*node.call);
    };
    node.emulator = std::make_unique<EmulatorFace>(loop_, where, options_.call.speed, std::move(handlers));
    node.line->Attach(node.emulator.get());
    Log("emulator for " + node.line->Name() + " on " + node.emulator->Bound());
}

bool Modem::EmulatorMayConnect(Node& node, const std::string& from, bool busy) {
    // A program on the pty (KORVEX waiting, or the call's program) has the
    // line: a second program would only take its results and data away.
    if (!busy && !node.line->PtyOpen()) return true;
    Log("emulator on " + node.line->Name() + ": refused " + from +
        (busy ? ": another emulator is connected" : ": the line is open on its pty"));
    return false;
}

void Modem::OnEmulatorBytes(Node& node, std::string_view bytes) {
    LineBytes(node, bytes);
    if (node.call) Pump(*node.call, Clock::now());
    Touch(node);
    if (node.call) Touch(*node.call);
}

void Modem::OnEmulatorHungUp(Node& node) {
    // DTR dropped, or the connection gone: as a close with HUPCL set.
    if (Slot* slot = node.call; slot && slot->call.Connected() && !node.line->Dropping()) {
        Actions actions;
        slot->call.LineClosed(true, Clock::now(), actions);
        Carry(*slot, actions);
    }
    Touch(node);
}

void Modem::OnEmulatorClosed(Node& node) {
    Log("emulator on " + node.line->Name() + " disconnected");
    node.line->FaceClosed(Clock::now());
    OnEmulatorHungUp(node);
    if (!node.line->IsOpen() && !node.call) node.commands.ClearTyped();
}

void Modem::SettleEmulator(Node& node, unsigned events) {
    if (!node.emulator) return;
    node.emulator->Carrier(node.call && node.call->call.Connected());
    node.emulator->HoldInput((events & Loop::Readable) == 0);
}

}  // namespace vmodem
