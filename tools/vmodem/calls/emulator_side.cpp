#include "tools/vmodem/calls/modem.h"

namespace vmodem {

// The switchboard's side of a line's emulator face (--emulator): who may
// connect, what the emulator's serial port says, and its control lines
// from the line's call.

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
