/*
 * Runs the stats program twice for each node directory, from today's date and from the first of
 * the month, and keeps the last answers as JSON. Refresh asks for every count, Start launches a
 * run or notes that another is due, and the run's callback stores the answer and then tells the
 * owner.
 */
#include "tools/vmodem/board/figures_keeper.h"

#include <ctime>

namespace vmodem::board {

namespace {

Periods Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return PeriodsOf(local);
}

}  // namespace

FiguresKeeper::FiguresKeeper(Loop& loop, std::string program, std::vector<std::string> directories,
                             std::function<void()> changed)
    : loop_(loop), program_(std::move(program)), changed_(std::move(changed)) {
    for (std::string& directory : directories) {
        // Each node has its own heap block, so the references that Start's callback holds stay
        // good however nodes_ moves its elements.
        auto node = std::make_unique<Node>();
        node->directory = std::move(directory);
        nodes_.push_back(std::move(node));
    }
}

void FiguresKeeper::Refresh() {
    const Periods periods = Now();
    for (const auto& node : nodes_) {
        Start(*node, node->today, periods.today);
        Start(*node, node->month, periods.month);
    }
}

void FiguresKeeper::Start(Node& node, Slot& slot, const std::string& since) {
    if (slot.child) {
        // Three requests during one run still lead to a single further run.
        slot.again = true;  // this run may have read the log before the call's line
        return;
    }
    slot.since = since;
    slot.again = false;
    slot.child = std::make_unique<StatsChild>(
        loop_, StatsArguments(program_, node.directory, since), [this, &node, &slot](RunOutcome outcome) {
            auto figures = FiguresOf(outcome);
            nlohmann::json answer = {{"since", slot.since}};
            if (auto* error = std::get_if<std::string>(&figures)) {
                answer["error"] = std::move(*error);
            } else {
                answer["figures"] = std::move(std::get<nlohmann::json>(figures));
            }
            slot.last = std::move(answer);
            // The child must go before Start is called again, or Start would take it for a run
            // still going.
            slot.child.reset();
            if (slot.again) {
                // The clock is read afresh, so a run that began before midnight is followed by one
                // for the new day.
                const Periods periods = Now();
                Start(node, slot, &slot == &node.today ? periods.today : periods.month);
            }
            if (changed_) changed_();
        });
}

std::string FiguresKeeper::Json() const {
    nlohmann::json nodes = nlohmann::json::array();
    const auto period = [](const Slot& slot) {
        // A new run leaves the old answer showing, with the date it was counted from.
        return slot.last.is_null() ? nlohmann::json{{"since", slot.since}, {"pending", true}} : slot.last;
    };
    for (const auto& node : nodes_) {
        nodes.push_back(
            {{"directory", node->directory}, {"today", period(node->today)}, {"month", period(node->month)}});
    }
    // A directory name need not be valid UTF-8; with the default handler dump would throw on it.
    return nlohmann::json{{"nodes", nodes}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vmodem::board
