#include "tools/vmodem/calls/modem.h"

#include <algorithm>
#include <span>

namespace vmodem {

// The switchboard's side of its lines: what the programs on them do (open,
// close, write), what may be sent to them, and what each line is watched
// for.

Loop::Watch Modem::WatchLine(Node& node) {
    return Loop::Watch(loop_, node.line->Master(), [this, &node](unsigned events) { OnLineEvents(node, events); });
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

void Modem::SendToLine(Node& node, std::string_view bytes) {
    // Nobody listens on a closed line: results then are lost, as a modem's
    // are on a serial port nobody reads.
    if (!bytes.empty() && node.line->IsOpen() && !node.line->Dropping()) node.line->Send(bytes);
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

}  // namespace vmodem
