#include "tools/vmodem/calls/modem.h"

namespace vmodem {

// The sysop's view and hand: the control asks, the switchboard answers
// from its lines and carries it out as any other event of a call.

Modem::Node* Modem::NodeAt(std::size_t line) {
    if (line >= nodes_.size()) return nullptr;
    return &*std::next(nodes_.begin(), static_cast<std::ptrdiff_t>(line));
}

std::vector<control::LineReport> Modem::Lines() const {
    const Clock::time_point now = Clock::now();
    std::vector<control::LineReport> lines;
    for (const Node& node : nodes_) {
        control::LineReport& report = lines.emplace_back();
        report.link = node.line->Name();
        report.device = node.line->SlaveName();
        report.held = node.held;
        report.programOpen = node.line->IsOpen();
        report.offHook = node.offHook;
        report.autoAnswer = node.commands.Settings().s[sreg::AutoAnswer];
        report.callerId = node.commands.Settings().callerId;
        report.since = node.idleSince;
        if (const Slot* slot = node.call) {
            report.state = slot->call.PhaseName();
            report.caller = slot->call.Caller();
            report.since = slot->call.Since();
            report.speed = slot->call.Speed();
            report.bytesIn = slot->call.BytesIn();
            report.bytesOut = slot->call.BytesOut();
        } else if (node.line->Dropping()) {
            report.state = "closing";
        } else {
            report.state = node.line->IsDown(now) ? "down" : "free";
        }
    }
    return lines;
}

std::vector<std::string> Modem::LastCalls() const { return {lastCalls_.begin(), lastCalls_.end()}; }

std::vector<std::string> Modem::Listeners() const { return reception_->Where(); }

std::vector<control::BanReport> Modem::Bans() const {
    std::vector<control::BanReport> bans;
    for (const Guard::BanInForce& ban : reception_->Bans()) bans.push_back({ban.address, ban.until});
    return bans;
}

void Modem::Hold(std::size_t line, bool held) {
    if (Node* node = NodeAt(line)) node->held = held;
}

bool Modem::HangUp(std::size_t line) {
    Node* node = NodeAt(line);
    if (!node || !node->call) return false;
    Slot& slot = *node->call;
    Actions actions;
    slot.call.SysopHangUp(StateOf(node), node->commands, Clock::now(), actions);
    Carry(slot, actions);
    return true;
}

void Modem::Ban(const std::string& address, std::optional<std::chrono::seconds> length) {
    reception_->Ban(address, length);
}

bool Modem::Unban(const std::string& address) { return reception_->Unban(address); }

void Modem::AddSpy(std::size_t line, control::Spy& spy) {
    if (Node* node = NodeAt(line)) node->spies.push_back(&spy);
}

void Modem::RemoveSpy(std::size_t line, control::Spy& spy) {
    if (Node* node = NodeAt(line)) std::erase(node->spies, &spy);
}

bool Modem::Type(std::size_t line, std::string_view bytes) {
    Node* node = NodeAt(line);
    if (!node || !node->call || !node->call->call.Connected()) return false;
    Slot& slot = *node->call;
    Actions actions;
    slot.call.CallerData(bytes, Clock::now(), actions);
    Carry(slot, actions);
    Touch(slot);
    return true;
}

}  // namespace vmodem
