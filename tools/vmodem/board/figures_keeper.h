#pragma once
// The call figures of the node directories the board shows: korvex-stats
// run for today and for the month of each, again on a timer and when asked
// (after a call), the last answers kept as one JSON text for the page.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/vmodem/board/stats_child.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem::board {

class FiguresKeeper {
public:
    // `changed` runs on the loop whenever a run has ended.
    FiguresKeeper(Loop& loop, std::string program, std::vector<std::string> directories, std::function<void()> changed);
    FiguresKeeper(const FiguresKeeper&) = delete;
    FiguresKeeper& operator=(const FiguresKeeper&) = delete;

    // Counts again now; a run still going is followed by one more.
    void Refresh();
    // {"nodes":[{"directory":D,"today":P,"month":P}]} where P is
    // {"since":"YYYY-MM-DD","figures":{...}} or {"since":...,"error":"..."},
    // or {"since":...,"pending":true} before the first answer.
    std::string Json() const;

private:
    struct Slot {
        std::string since;
        std::unique_ptr<StatsChild> child;
        bool again = false;
        nlohmann::json last;
    };
    struct Node {
        std::string directory;
        Slot today;
        Slot month;
    };

    void Start(Node& node, Slot& slot, const std::string& since);

    Loop& loop_;
    std::string program_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::function<void()> changed_;
};

}  // namespace vmodem::board
