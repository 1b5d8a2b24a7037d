/*
 * Draws the figures as one SVG page, from the top down. SvgPicture writes the heading and the
 * legend, then passes each set of counts as Columns to ColumnChart and the events to EventChart,
 * moving y below each chart. Everything is appended to the body of a single Svg, so what is drawn
 * later covers what was drawn earlier. The page height is known only after the last chart, which
 * is why Finish comes at the end. y grows downwards, so columns rise by subtracting from their
 * base line.
 */
#include "tools/stats/svg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/stats/text.h"

namespace stats {
namespace {

using namespace std::chrono;

constexpr double Margin = 20;
// Put into a double-quoted attribute as it stands, so it must not contain a double quote.
constexpr const char* Font = "DejaVu Sans, Verdana, Arial, sans-serif";

// One category of a chart: `first` stands on the base line and `second` on top of it. A chart with
// a single series leaves `second` at 0, and nothing is drawn for it.
struct Column {
    std::string label;  // clean UTF-8
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

// The outer box of a chart, with its title, axis labels and captions; ColumnChart takes the
// plotting area out of it.
struct Panel {
    double x, y, width, height;
};

// SVG wants a point as the decimal mark, which snprintf gives as long as the program sets no
// locale with another one.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

class Svg {
public:
    // Only `text` is escaped. The anchor and the transform go in as they are, so callers must
    // build them from fixed words and numbers. y is the base line of the letters, not their top.
    void Text(double x, double y, std::string_view text, int size, const char* anchor = "start", bool bold = false,
              std::string_view transform = {}) {
        body_ += "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" font-size=\"" + std::to_string(size) +
                 "\" text-anchor=\"" + anchor + "\"";
        if (bold) body_ += " font-weight=\"bold\"";
        if (!transform.empty()) body_ += " transform=\"" + std::string(transform) + "\"";
        body_ += ">" + XmlText(text) + "</text>\n";
    }
    void Rect(double x, double y, double width, double height, std::string_view fill) {
        body_ += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(width) + "\" height=\"" +
                 Number(height) + "\" fill=\"" + std::string(fill) + "\"/>\n";
    }
    void Line(double x1, double y1, double x2, double y2, std::string_view stroke) {
        body_ += "<line x1=\"" + Number(x1) + "\" y1=\"" + Number(y1) + "\" x2=\"" + Number(x2) + "\" y2=\"" +
                 Number(y2) + "\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"1\"/>\n";
    }
    // The white rectangle comes before the body so that it lies behind everything else.
    std::string Finish(double height) const {
        const std::string h = Number(height);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
               std::to_string(SvgWidth) + "\" height=\"" + h + "\" viewBox=\"0 0 " + std::to_string(SvgWidth) + " " +
               h + "\" font-family=\"" + Font + "\" shape-rendering=\"crispEdges\">\n" +
               "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(SvgWidth) + "\" height=\"" + h +
               "\" fill=\"#ffffff\"/>\n" + body_ + "</svg>\n";
    }

private:
    std::string body_;
};

// A round step for about five grid lines up to `largest`.
std::uint64_t TickStep(std::uint64_t largest) {
    // Small charts get a line for every count. This also keeps 0 away from log10, and a step of at
    // least 1 lets the callers' tick loops end.
    if (largest <= 5) return 1;
    const double raw = static_cast<double>(largest) / 5;
    // The raw step is rounded up to 1, 2, 5 or 10 times a power of ten. A largest count of 37
    // gives 7.4 and so 10; 120 gives 24, with magnitude 10, and so 50.
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * magnitude >= raw) return static_cast<std::uint64_t>(factor * magnitude);
    }
    return static_cast<std::uint64_t>(10 * magnitude);
}

// A column chart: counts up the side, one column per category, the second
// series stacked on the first.
void ColumnChart(Svg& svg, const Panel& panel, std::string_view title, std::string_view xTitle,
                 const std::vector<Column>& columns, std::string_view firstColour, std::string_view secondColour,
                 bool slantLabels) {
    svg.Text(panel.x, panel.y + 16, title, 15, "start", true);
    const double left = panel.x + 48;
    const double right = panel.x + panel.width - 8;
    const double top = panel.y + 34;
    // Slanted labels hang lower than level ones and need more room above the axis title.
    const double bottom = panel.y + panel.height - (slantLabels ? 62 : 40);

    std::uint64_t largest = 0;
    for (const Column& column : columns) largest = std::max(largest, column.first + column.second);
    const std::uint64_t step = TickStep(largest);
    // The top of the scale is the next multiple of the step: 37 with step 10 gives 46 / 10 = 4, so
    // 40. With no calls at all the maximum makes it 1, which keeps the division below from being
    // by zero.
    const std::uint64_t ceiling = std::max<std::uint64_t>(step, (largest + step - 1) / step * step);
    // Units of height per call: a slanted panel 280 high leaves 280 - 34 - 62 = 184, so a ceiling
    // of 40 gives 4.6.
    const double perCount = (bottom - top) / static_cast<double>(ceiling);

    for (std::uint64_t tick = 0; tick <= ceiling; tick += step) {
        const double y = bottom - static_cast<double>(tick) * perCount;
        svg.Line(left, y, right, y, tick == 0 ? "#333333" : "#dddddd");
        svg.Text(left - 6, y + 4, std::to_string(tick), 11, "end");
    }
    svg.Line(left, top, left, bottom, "#333333");
    const double middle = (top + bottom) / 2;
    svg.Text(panel.x + 12, middle, "calls", 12, "middle", false,
             "rotate(-90 " + Number(panel.x + 12) + " " + Number(middle) + ")");
    svg.Text((left + right) / 2, panel.y + panel.height - 4, xTitle, 12, "middle");

    // An empty chart still shows its title and axes; going on would divide by zero columns.
    if (columns.empty()) return;
    const double slot = (right - left) / static_cast<double>(columns.size());
    // Bars fill 70 percent of their slot, but never get thinner than one unit, so that many
    // columns stay visible.
    const double barWidth = std::max(1.0, slot * 0.7);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& column = columns[i];
        const double centre = left + slot * (static_cast<double>(i) + 0.5);
        const double firstHeight = static_cast<double>(column.first) * perCount;
        const double secondHeight = static_cast<double>(column.second) * perCount;
        if (column.first > 0) svg.Rect(centre - barWidth / 2, bottom - firstHeight, barWidth, firstHeight, firstColour);
        if (column.second > 0) {
            svg.Rect(centre - barWidth / 2, bottom - firstHeight - secondHeight, barWidth, secondHeight, secondColour);
        }
        const std::uint64_t total = column.first + column.second;
        // In narrower slots the totals of neighbouring columns would run into each other.
        if (total > 0 && slot >= 14) {
            svg.Text(centre, bottom - firstHeight - secondHeight - 3, std::to_string(total), 10, "middle");
        }
        if (slantLabels) {
            // The text ends at the point it is turned around, so it hangs down to the left of its
            // column.
            const double y = bottom + 14;
            svg.Text(centre + 4, y, column.label, 11, "end", false,
                     "rotate(-45 " + Number(centre + 4) + " " + Number(y) + ")");
        } else {
            svg.Text(centre, bottom + 15, column.label, 11, "middle");
        }
    }
}

// Bars across, one row per event, with their names at the left.
double EventChart(Svg& svg, double y, const std::vector<EventFigure>& events) {
    const double x = Margin;
    const double width = SvgWidth - 2 * Margin;
    svg.Text(x, y + 16, "Events run", 15, "start", true);
    // The return value is the y at which the next part of the page may start, here just below the
    // sentence.
    if (events.empty()) {
        svg.Text(x, y + 40, "No event ran in this period.", 12);
        return y + 56;
    }
    // Names are set flush right against this edge. The 40 units kept free at the far right hold
    // the run count after the longest bar.
    const double labelRight = x + 250;
    const double left = labelRight + 8;
    const double right = x + width - 40;
    const double top = y + 30;
    const double rowHeight = 22;
    // The chart grows with its rows: 3 events make it 66 high. That is why the caller needs the
    // returned y.
    const double bottom = top + rowHeight * static_cast<double>(events.size());

    std::uint64_t largest = 0;
    for (const EventFigure& event : events) largest = std::max(largest, event.runs);
    // The same scale as in ColumnChart, laid on its side.
    const std::uint64_t step = TickStep(largest);
    const std::uint64_t ceiling = std::max<std::uint64_t>(step, (largest + step - 1) / step * step);
    const double perRun = (right - left) / static_cast<double>(ceiling);
    for (std::uint64_t tick = 0; tick <= ceiling; tick += step) {
        const double tickX = left + static_cast<double>(tick) * perRun;
        svg.Line(tickX, top, tickX, bottom, tick == 0 ? "#333333" : "#dddddd");
        svg.Text(tickX, bottom + 14, std::to_string(tick), 11, "middle");
    }
    svg.Text((left + right) / 2, bottom + 32, "runs (exit code in brackets)", 12, "middle");

    for (std::size_t i = 0; i < events.size(); ++i) {
        const EventFigure& event = events[i];
        const double rowTop = top + rowHeight * static_cast<double>(i);
        // Names are in code page 437 and must become UTF-8 before FitWidth shortens them. The exit
        // code is added after the cut, so a long name cannot push it out.
        const std::string name = event.name.empty() ? std::string("(no name)") : Cp437ToUtf8(event.name);
        svg.Text(labelRight, rowTop + 15, FitWidth(name, 34) + " (" + std::to_string(event.exitCode) + ")", 12, "end");
        const double length = static_cast<double>(event.runs) * perRun;
        svg.Rect(left, rowTop + 4, length, rowHeight - 8, EventColour);
        svg.Text(left + length + 4, rowTop + 15, std::to_string(event.runs), 11);
    }
    // Clears the tick numbers at 14 and the caption at 32 below the bars.
    return bottom + 44;
}

std::string MonthDay(year_month_day date) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u-%02u", static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return text;
}

}  // namespace

std::string SvgPicture(const Figures& figures, std::string_view source, const std::vector<NodeFigures>& nodes) {
    Svg svg;
    const double width = SvgWidth - 2 * Margin;
    std::string title = "KORVEX calls and events";
    // ComputeFigures sets first and last together, so testing one is enough to use both.
    if (figures.first) {
        title += ", " + IsoDate(*figures.first) + " to " + IsoDate(*figures.last);
    } else {
        title += ": none in this period";
    }
    svg.Text(Margin, 34, title, 22, "start", true);
    std::string summary = "BBS calls " + std::to_string(figures.bbsCalls) + " · fax calls " +
                          std::to_string(figures.faxCalls) + " · events run " + std::to_string(figures.eventsRun);
    // There can be events without a single call, and then there is no busiest day.
    if (figures.busiestDay) {
        summary += " · busiest day " + std::string(WeekdayName(WeekdayIndex(figures.busiestDay->date))) + " " +
                   IsoDate(figures.busiestDay->date) + " (" + Counted(figures.busiestDay->calls.Total(), "call") + ")";
    }
    svg.Text(Margin, 56, summary, 13);
    std::string origin = "From " + CleanUtf8(source);
    if (figures.since) origin += ", calls and events since " + IsoDate(*figures.since);
    // Shortened because the legend stands at the right on the same line.
    svg.Text(Margin, 74, FitWidth(origin, 110), 12);
    svg.Rect(SvgWidth - Margin - 150, 62, 12, 12, BbsColour);
    svg.Text(SvgWidth - Margin - 134, 73, "BBS", 12);
    svg.Rect(SvgWidth - Margin - 80, 62, 12, 12, FaxColour);
    svg.Text(SvgWidth - Margin - 64, 73, "fax", 12);

    // From here on y is the top of the next chart. Each step down is the panel's height plus a gap
    // of 20: 280 + 20, then 240 + 20.
    double y = 90;
    std::vector<Column> columns;
    for (const DayFigure& day : figures.recentDays)
        columns.push_back({MonthDay(day.date), day.calls.bbs, day.calls.fax});
    std::string dailyTitle = "Calls a day";
    if (!figures.recentDays.empty()) {
        dailyTitle +=
            ", " + IsoDate(figures.recentDays.front().date) + " to " + IsoDate(figures.recentDays.back().date);
    }
    ColumnChart(svg, {Margin, y, width, 280}, dailyTitle, "date (month-day)", columns, BbsColour, FaxColour, true);
    y += 300;

    columns.clear();
    for (unsigned hour = 0; hour < figures.hours.size(); ++hour) {
        char label[4];
        std::snprintf(label, sizeof label, "%02u", hour);
        columns.push_back({label, figures.hours[hour].bbs, figures.hours[hour].fax});
    }
    ColumnChart(svg, {Margin, y, width, 240}, "Calls by hour of the day", "hour", columns, BbsColour, FaxColour, false);
    y += 260;

    // Two charts share this row with a gap of 20 between them, so y moves on only after the
    // second.
    const double half = (width - 20) / 2;
    columns.clear();
    for (unsigned day = 0; day < figures.weekdays.size(); ++day) {
        columns.push_back({WeekdayName(day), figures.weekdays[day].bbs, figures.weekdays[day].fax});
    }
    ColumnChart(svg, {Margin, y, half, 240}, "Calls by weekday", "weekday", columns, BbsColour, FaxColour, false);
    columns.clear();
    for (const SpeedFigure& speed : figures.speeds) {
        // Speeds are not split into BBS and fax, so the second series is 0.
        columns.push_back({speed.speed ? std::to_string(*speed.speed) : std::string("none"), speed.calls, 0});
    }
    ColumnChart(svg, {Margin + half + 20, y, half, 240}, "Connection speeds, all calls", "bits per second", columns,
                SpeedColour, SpeedColour, columns.size() > 6);
    y += 260;

    // Empty for a single log, whose chart would only repeat the totals.
    if (!nodes.empty()) {
        columns.clear();
        for (const NodeFigures& node : nodes)
            columns.push_back({FitWidth(CleanUtf8(node.name), 16), node.calls.bbs, node.calls.fax});
        // With more than 8 nodes, level names of up to 16 characters would overlap.
        ColumnChart(svg, {Margin, y, width, 240}, "Calls by node", "node", columns, BbsColour, FaxColour,
                    columns.size() > 8);
        y += 260;
    }

    y = EventChart(svg, y, figures.events);
    if (!figures.unreadableLines.empty()) {
        std::string note = std::to_string(figures.unreadableLines.size()) + " log line" +
                           (figures.unreadableLines.size() == 1 ? "" : "s") + " could not be read.";
        svg.Text(Margin, y + 4, note, 12);
        y += 16;
    }
    // y now lies below the last thing drawn, so the page ends one margin further down.
    return svg.Finish(y + Margin);
}

}  // namespace stats
