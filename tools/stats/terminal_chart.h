// The report in the terminal: bar charts drawn in block characters, as wide
// as the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/stats/statistics.h"

namespace stats {

inline constexpr int DefaultWidth = 80;
inline constexpr int NarrowestWidth = 40;

// The terminal's width when known, else $COLUMNS when it is a number, else
// 80; never below 40, so that every chart keeps room for its bars.
int ChooseWidth(std::optional<int> terminalColumns, const char* columnsVariable);

struct BarRow {
    std::string label;  // UTF-8
    std::uint64_t first = 0;
    std::uint64_t second = 0;  // only in a chart of two series
};

struct BarChart {
    std::string title;  // UTF-8
    std::vector<BarRow> rows;
    bool twoSeries = false;  // BBS and fax calls stacked
};

// Rows of "label │bar value", each at most `width` characters. One series
// is drawn to an eighth of a cell; two are stacked, BBS in █ and fax in ▒.
std::vector<std::string> DrawBarChart(const BarChart& chart, int width);

// The whole report: totals, the busiest day, the charts, and one closing
// line naming the lines that could not be read.
std::string TerminalReport(const Figures& figures, std::string_view source, int width);

// The node's name: its directory's, or for a log given by its path the
// directory the log is in.
std::string NodeName(std::string_view given, std::string_view logPath);
NodeFigures NodeFiguresOf(std::string name, const LogContents& log, std::optional<std::chrono::year_month_day> since);
// Appends the records of `more` to `into`; line numbers of unreadable lines
// stay with each node, so the totals carry none.
void AddLog(LogContents& into, const LogContents& more);
// "node1, node2".
std::string NodeNames(const std::vector<NodeFigures>& nodes);
// The calls of each node as a chart, and each node's unreadable lines.
std::string NodesReport(const std::vector<NodeFigures>& nodes, int width);

// "2 lines not read: 7, 12", the first ten numbers named; empty when every
// line was read.
std::string UnreadableSummary(const std::vector<std::size_t>& lineNumbers);

}  // namespace stats
