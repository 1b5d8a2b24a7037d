/*
 * Turns the figures of one or several logs into text for a terminal. Each chart is first filled as
 * a BarChart of labelled rows; DrawBarChart measures all its rows, works out how many cells remain
 * for the bars and returns finished lines, which Append adds to the report with a blank line after
 * them. StackedBar and FineBar scale against the largest row of the same chart, so bar lengths in
 * different charts cannot be compared. Labels are measured in characters and not bytes, since they
 * are UTF-8. Nothing is remembered between calls.
 */
#include "tools/stats/terminal_chart.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "tools/stats/text.h"

namespace stats {
namespace {

using namespace std::chrono;

constexpr std::string_view Full = "█";
constexpr std::string_view Fax = "▒";
constexpr std::string_view Axis = " │";
constexpr std::size_t MostMonths = 24;
// A cell's first seven eighths, from the left.
constexpr std::string_view Eighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};

std::string Repeat(std::string_view piece, std::uint64_t times) {
    std::string result;
    for (std::uint64_t i = 0; i < times; ++i) result += piece;
    return result;
}

// The test comes before the subtraction because both are unsigned: a text already wider would wrap
// to a huge padding.
std::string PadRight(std::string text, std::size_t width) {
    const std::size_t have = DisplayWidth(text);
    if (have < width) text.append(width - have, ' ');
    return text;
}

// value / largest of cells, rounded half up, in whole numbers.
std::uint64_t Scale(std::uint64_t value, std::uint64_t cells, std::uint64_t largest) {
    // Adding half the divisor rounds half up: 1 of 3 in 10 cells is (20 + 3) / 6 = 3. `largest`
    // must not be 0, which DrawBarChart checks before it draws a bar.
    return (2 * value * cells + largest) / (2 * largest);
}

// A row without calls gets no number; with two series a single zero is still written, as in
// "12+0".
std::string ValueText(const BarRow& row, bool twoSeries) {
    if (row.first + row.second == 0) return {};
    if (!twoSeries) return std::to_string(row.first);
    return std::to_string(row.first) + "+" + std::to_string(row.second);
}

// The total and the BBS part are rounded and the fax part is what remains, so that the two blocks
// add up to the bar's length. Two parts rounded on their own could differ from it by a cell.
std::string StackedBar(const BarRow& row, std::uint64_t cells, std::uint64_t largest) {
    const std::uint64_t total = row.first + row.second;
    // A total above zero gets at least one cell, however small it is beside the largest row.
    std::uint64_t all = std::max<std::uint64_t>(Scale(total, cells, largest), total > 0 ? 1 : 0);
    std::uint64_t bbs = Scale(row.first, cells, largest);
    if (row.first > 0 && bbs == 0) bbs = 1;
    if (bbs > all) all = bbs;
    std::uint64_t fax = all - bbs;
    // A single fax call stays visible beside many BBS calls.
    if (row.second > 0 && fax == 0) {
        // A bar with room grows by a cell: 1000+1 against a largest of 2002 in 50 cells rounds to
        // 25 in all and 25 BBS, and becomes 26 with one for fax. When 1000+1 is itself the
        // largest, it fills all 50 cells and gives up a BBS cell instead: 49 and 1. With only one
        // cell to share, the BBS block keeps it.
        if (all < cells) {
            ++all;
        } else if (bbs > 1) {
            --bbs;
        }
        fax = all - bbs;
    }
    return Repeat(Full, bbs) + Repeat(Fax, fax);
}

std::string FineBar(std::uint64_t value, std::uint64_t cells, std::uint64_t largest) {
    // Scaled in eighths, then split: 1 of 3 in 10 cells is (160 + 3) / 6 = 27 eighths, which is 3
    // full cells and the three-eighths glyph. The largest value comes to exactly cells * 8, so its
    // bar ends without a partial glyph and stays within its cells.
    std::uint64_t eighths = Scale(value, cells * 8, largest);
    if (value > 0 && eighths == 0) eighths = 1;
    return Repeat(Full, eighths / 8) + std::string(Eighths[eighths % 8]);
}

std::string MonthDay(year_month_day date) {
    char text[16];
    // The year is left out here; the daily chart's title gives it in both its dates.
    std::snprintf(text, sizeof text, "%s %02u-%02u", WeekdayName(WeekdayIndex(date)),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string TwoDigit(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value);
    return text;
}

std::string SpeedLabel(const SpeedFigure& figure) {
    return figure.speed ? std::to_string(*figure.speed) : std::string("no speed");
}

std::string EventLabel(const EventFigure& figure) {
    // The name is converted before DrawBarChart measures the label, which counts UTF-8 characters.
    const std::string name = figure.name.empty() ? std::string("(no name)") : Cp437ToUtf8(figure.name);
    return name + " (" + std::to_string(figure.exitCode) + ")";
}

void Append(std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out += line + "\n";
    out += "\n";
}

}  // namespace

int ChooseWidth(std::optional<int> terminalColumns, const char* columnsVariable) {
    int width = DefaultWidth;
    // A positive width from the terminal wins even when it is narrow: 30 becomes 40 and the
    // variable is not read. A reported 0 counts as unknown.
    if (terminalColumns && *terminalColumns > 0) {
        width = *terminalColumns;
    } else if (columnsVariable != nullptr) {
        const char* end = columnsVariable + std::strlen(columnsVariable);
        int value = 0;
        const auto [stop, failed] = std::from_chars(columnsVariable, end, value);
        // The whole text must be a positive number: from_chars stops at the first character it
        // cannot use, so "120x" leaves `stop` before `end` and the default stays.
        if (failed == std::errc{} && stop == end && value > 0) width = value;
    }
    return std::max(width, NarrowestWidth);
}

std::vector<std::string> DrawBarChart(const BarChart& chart, int width) {
    const auto columns = static_cast<std::size_t>(std::max(width, NarrowestWidth));
    std::vector<std::string> lines{FitWidth(chart.title, columns)};

    std::size_t labelWidth = 0;
    std::size_t valueWidth = 0;
    std::uint64_t largest = 0;
    for (const BarRow& row : chart.rows) {
        labelWidth = std::max(labelWidth, DisplayWidth(row.label));
        // Bytes equal characters here, as the value is only digits and a plus sign.
        valueWidth = std::max(valueWidth, ValueText(row, chart.twoSeries).size());
        // `second` counts even in a chart of one series, so such rows must leave it at 0 or the
        // bars come out too short.
        largest = std::max(largest, row.first + row.second);
    }
    // Long event names give way to the bars.
    labelWidth = std::min(labelWidth, columns / 3);
    // With 80 columns, labels of 9 and a widest value of "12+3", the fixed part is 9 + 2 + 1 + 4 =
    // 16, which leaves 64 cells.
    const std::size_t fixed = labelWidth + DisplayWidth(Axis) + 1 + valueWidth;
    // The subtraction is unsigned: without the test, a fixed part wider than the line would wrap
    // to a huge number of cells.
    const std::uint64_t cells = columns > fixed ? columns - fixed : 1;

    for (const BarRow& row : chart.rows) {
        // Cut first and padded after, so that the axis stands in the same column in every row.
        std::string line = PadRight(FitWidth(row.label, labelWidth), labelWidth) + std::string(Axis);
        // When all rows are zero they show label and axis only, since Scale would divide by zero.
        if (largest > 0) {
            line += chart.twoSeries ? StackedBar(row, cells, largest) : FineBar(row.first, cells, largest);
        }
        const std::string value = ValueText(row, chart.twoSeries);
        if (!value.empty()) line += " " + value;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string UnreadableSummary(const std::vector<std::size_t>& lineNumbers) {
    if (lineNumbers.empty()) return {};
    constexpr std::size_t Named = 10;
    std::string text =
        std::to_string(lineNumbers.size()) + (lineNumbers.size() == 1 ? " line" : " lines") + " not read: ";
    for (std::size_t i = 0; i < lineNumbers.size() && i < Named; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(lineNumbers[i]);
    }
    // Twelve numbers give the first ten, then " and 2 more".
    if (lineNumbers.size() > Named) text += " and " + std::to_string(lineNumbers.size() - Named) + " more";
    return text;
}

namespace {

// The calls of each month ("1999-12") or year ("1999") from the first day
// to the last, quiet ones included.
std::vector<BarRow> PeriodRows(const std::vector<DayFigure>& days, bool years) {
    std::vector<BarRow> rows;
    for (const DayFigure& day : days) {
        std::array<char, 16> label{};
        // The year format leaves the month argument over, which snprintf ignores.
        std::snprintf(label.data(), label.size(), years ? "%04d" : "%04d-%02u", static_cast<int>(day.date.year()),
                      static_cast<unsigned>(day.date.month()));
        // Only the last row is compared, so the days must come in date order; a month met again
        // later would get a second row.
        if (rows.empty() || rows.back().label != label.data()) rows.push_back(BarRow{label.data(), 0, 0});
        rows.back().first += day.calls.bbs;
        rows.back().second += day.calls.fax;
    }
    return rows;
}

}  // namespace

std::string TerminalReport(const Figures& figures, std::string_view source, int width) {
    const auto columns = static_cast<std::size_t>(std::max(width, NarrowestWidth));
    std::string out;
    std::string heading = "KORVEX log";
    // `last` is read without a test, so it must be set whenever `first` is.
    if (figures.first) heading += ", " + IsoDate(*figures.first) + " to " + IsoDate(*figures.last);
    out += FitWidth(heading, columns) + "\n";
    // The path is told whole, even where it is wider than the charts.
    out += "Log: " + CleanUtf8(source);
    if (figures.since) out += ", since " + IsoDate(*figures.since);
    out += "\n";
    out += "BBS calls " + std::to_string(figures.bbsCalls) + ", fax calls " + std::to_string(figures.faxCalls) +
           ", events run " + std::to_string(figures.eventsRun) + "\n";
    if (figures.busiestDay) {
        const DayFigure& busiest = *figures.busiestDay;
        out += "Busiest day: " + std::string(WeekdayName(WeekdayIndex(busiest.date))) + " " + IsoDate(busiest.date) +
               ", " + Counted(busiest.calls.Total(), "call") + " (" + std::to_string(busiest.calls.bbs) + " BBS, " +
               std::to_string(busiest.calls.fax) + " fax)\n";
    }
    out += "Bars: █ BBS calls, ▒ fax calls; counts as BBS+fax\n\n";

    if (!figures.first) {
        out += "No calls or events to show.\n";
    } else {
        // front() and back() need `recentDays` to hold at least one day whenever `first` is set.
        BarChart daily{"Calls a day, " + IsoDate(figures.recentDays.front().date) + " to " +
                           IsoDate(figures.recentDays.back().date),
                       {},
                       true};
        for (const DayFigure& day : figures.recentDays) {
            daily.rows.push_back(BarRow{MonthDay(day.date), day.calls.bbs, day.calls.fax});
        }
        Append(out, DrawBarChart(daily, width));

        // Months and years for a log that spans more than the daily chart:
        // a node's year at a glance.
        const std::vector<BarRow> months = PeriodRows(figures.days, false);
        if (months.size() > 1) {
            BarChart monthly{"Calls by month", {}, true};
            // Of 30 months the first six are dropped and the newest 24 kept. The size test keeps
            // the start iterator inside the vector.
            monthly.rows.assign(months.size() > MostMonths ? months.end() - MostMonths : months.begin(), months.end());
            if (months.size() > MostMonths) monthly.title += ", the last " + std::to_string(MostMonths);
            Append(out, DrawBarChart(monthly, width));
        }
        const std::vector<BarRow> years = PeriodRows(figures.days, true);
        if (years.size() > 1) Append(out, DrawBarChart(BarChart{"Calls by year", years, true}, width));

        BarChart hourly{"Calls by hour of the day", {}, true};
        for (unsigned hour = 0; hour < figures.hours.size(); ++hour) {
            hourly.rows.push_back(BarRow{TwoDigit(hour), figures.hours[hour].bbs, figures.hours[hour].fax});
        }
        Append(out, DrawBarChart(hourly, width));

        BarChart weekly{"Calls by weekday", {}, true};
        for (unsigned day = 0; day < figures.weekdays.size(); ++day) {
            weekly.rows.push_back(BarRow{WeekdayName(day), figures.weekdays[day].bbs, figures.weekdays[day].fax});
        }
        Append(out, DrawBarChart(weekly, width));

        BarChart speeds{"Connection speeds, all calls", {}, false};
        for (const SpeedFigure& speed : figures.speeds) speeds.rows.push_back(BarRow{SpeedLabel(speed), speed.calls});
        // A placeholder row of value 0 saves the chart from being a bare title; it shows as label
        // and axis.
        if (speeds.rows.empty()) speeds.rows.push_back(BarRow{"no calls", 0});
        Append(out, DrawBarChart(speeds, width));

        BarChart events{"Events run", {}, false};
        for (const EventFigure& event : figures.events) events.rows.push_back(BarRow{EventLabel(event), event.runs});
        if (events.rows.empty()) events.rows.push_back(BarRow{"no events", 0});
        Append(out, DrawBarChart(events, width));
    }

    // Placed after both branches, so that a log without calls or events still tells of its
    // unreadable lines.
    const std::string unreadable = UnreadableSummary(figures.unreadableLines);
    if (!unreadable.empty()) out += unreadable + "\n";
    return out;
}

std::string NodeName(std::string_view given, std::string_view logPath) {
    // "logs/node1/a.log" is cut here to "logs/node1", and further down to "node1".
    std::string_view path = logPath;
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
        path = path.substr(0, slash);
    } else {
        // A log path without a slash lies in the current directory, called "." when the log itself
        // was given; otherwise the given name is used.
        path = given == logPath ? std::string_view(".") : given;
    }
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    // The second test keeps a path of just "/" whole, as nothing follows its slash.
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash + 1 < path.size())
        path = path.substr(slash + 1);
    return CleanUtf8(path);
}

NodeFigures NodeFiguresOf(std::string name, const LogContents& log, std::optional<year_month_day> since) {
    const Figures figures = ComputeFigures(log, since);
    return NodeFigures{std::move(name), CallCount{figures.bbsCalls, figures.faxCalls}, figures.eventsRun,
                       figures.unreadableLines};
}

void AddLog(LogContents& into, const LogContents& more) {
    // Records are appended and not sorted, so they stand log after log and not by time. `more`
    // must be another object than `into`: a vector cannot insert a range of itself.
    into.calls.insert(into.calls.end(), more.calls.begin(), more.calls.end());
    into.events.insert(into.events.end(), more.events.begin(), more.events.end());
    into.logStarts.insert(into.logStarts.end(), more.logStarts.begin(), more.logStarts.end());
    into.lines += more.lines;
}

std::string NodeNames(const std::vector<NodeFigures>& nodes) {
    std::string names;
    for (const NodeFigures& node : nodes) names += (names.empty() ? "" : ", ") + node.name;
    return names;
}

std::string NodesReport(const std::vector<NodeFigures>& nodes, int width) {
    BarChart chart{"Calls by node", {}, true};
    for (const NodeFigures& node : nodes) chart.rows.push_back(BarRow{node.name, node.calls.bbs, node.calls.fax});
    std::string out;
    Append(out, DrawBarChart(chart, width));
    for (const NodeFigures& node : nodes) {
        out += node.name + ": BBS calls " + std::to_string(node.calls.bbs) + ", fax calls " +
               std::to_string(node.calls.fax) + ", events run " + std::to_string(node.eventsRun) + "\n";
    }
    // A loop of its own keeps the totals of all nodes together. The name leads because the line
    // numbers belong to that node's log.
    for (const NodeFigures& node : nodes) {
        const std::string unreadable = UnreadableSummary(node.unreadableLines);
        if (!unreadable.empty()) out += node.name + ": " + unreadable + "\n";
    }
    return out;
}

}  // namespace stats
