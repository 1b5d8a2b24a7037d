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

// The index is a position in the vector passed in, so Hunt builds its vector of nodes in the same
// order. With the first line in a call, the second off hook and the third idle, the result is 2.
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
            // A break goes to the program when its face can carry one (a
            // pty cannot); before the answer it is lost, as data is.
            if (slot.stream->TakeBreak() && slot.node && slot.node->emulator && slot.call.Connected()) {
                slot.node->emulator->Break();
            }
        }
    }
    Carry(slot, actions);
    Touch(slot);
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

}  // namespace vmodem
