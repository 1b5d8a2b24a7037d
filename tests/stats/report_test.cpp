// The terminal charts, the JSON text and the text helpers.
#include <gtest/gtest.h>

#include "tools/stats/json_writer.h"
#include "tools/stats/svg_writer.h"
#include "tools/stats/terminal_chart.h"
#include "tools/stats/text.h"

namespace stats {
namespace {

using namespace std::chrono;

// The terminal's own width wins over the COLUMNS text, and 80 is the last resort. A terminal width
// of 0 counts as unknown.
TEST(TerminalChart, WidthComesFromTheTerminalThenColumnsThenEighty) {
    EXPECT_EQ(ChooseWidth(132, "100"), 132);
    EXPECT_EQ(ChooseWidth(std::nullopt, "100"), 100);
    EXPECT_EQ(ChooseWidth(0, "100"), 100);
    EXPECT_EQ(ChooseWidth(std::nullopt, nullptr), 80);
    // The text must be a positive number from end to end; "100x" is not read as 100.
    for (const char* wrong : {"", "abc", "100x", "-5", "0"}) EXPECT_EQ(ChooseWidth(std::nullopt, wrong), 80) << wrong;
    // A width below the minimum is raised to it, not replaced by 80.
    EXPECT_EQ(ChooseWidth(20, nullptr), NarrowestWidth);
}

TEST(TerminalChart, BarsFitTheWidthAndTheLargestFillsIt) {
    BarChart chart{"Calls", {{"a", 10, 0}, {"bbb", 5, 0}, {"c", 0, 0}, {"d", 1, 0}}, false};
    for (int width : {40, 80, 200}) {
        const std::vector<std::string> lines = DrawBarChart(chart, width);
        // One title line and four bars. Widths are compared in display columns, because a block
        // glyph takes several bytes but one column.
        ASSERT_EQ(lines.size(), 5u);
        for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), static_cast<std::size_t>(width)) << line;
        EXPECT_EQ(DisplayWidth(lines[1]), static_cast<std::size_t>(width)) << lines[1];
        // Labels are padded to the longest, "bbb", and a space comes before the axis. A zero count
        // gets neither a bar nor a figure.
        EXPECT_EQ(lines[3], "c   │");
    }
}

// Repeats a glyph to build an expected bar. The fill constructor of std::string repeats a single
// char, and these glyphs are several bytes long.
std::string Cells(std::string_view glyph, int count) {
    std::string cells;
    for (int i = 0; i < count; ++i) cells += glyph;
    return cells;
}

TEST(TerminalChart, OneSeriesIsDrawnToAnEighth) {
    // At 40 columns: label 1, axis 2, space 1 and value 2 leave 34 cells.
    const std::vector<std::string> lines = DrawBarChart({"t", {{"a", 16, 0}, {"b", 3, 0}}, false}, 40);
    EXPECT_EQ(lines[1], "a │" + Cells("█", 34) + " 16");
    // 3/16 of 34 cells is 6 cells and 3 eighths.
    EXPECT_EQ(lines[2], "b │██████▍ 3");
    // A count too small for an eighth still shows one.
    EXPECT_EQ(DrawBarChart({"t", {{"a", 1000, 0}, {"b", 1, 0}}, false}, 40)[2], "b │▏ 1");
}

TEST(TerminalChart, TwoSeriesStackBbsThenFax) {
    // At 41 columns: label 1, axis 2, space 1 and value "10+10" 5 leave 32 cells.
    const std::vector<std::string> lines = DrawBarChart({"t", {{"x", 10, 10}, {"y", 20, 0}, {"z", 0, 1}}, true}, 41);
    EXPECT_EQ(lines[1], "x │" + Cells("█", 16) + Cells("▒", 16) + " 10+10");
    EXPECT_EQ(lines[2], "y │" + Cells("█", 32) + " 20+0");
    EXPECT_EQ(lines[3], "z │▒▒ 0+1");
    // One fax call beside many BBS calls keeps a cell of its own.
    const std::vector<std::string> crowded = DrawBarChart({"t", {{"x", 1000, 1}}, true}, 41);
    // The value "1000+1" takes 6 columns and leaves 31 cells. The fax share is about 0.03 of a
    // cell, so it is given one full cell and the BBS part yields it, which keeps the bar within
    // the width.
    EXPECT_EQ(crowded[1], "x │" + Cells("█", 30) + "▒ 1000+1");
}

TEST(TerminalChart, LongLabelsAreCutToLeaveRoomForBars) {
    BarChart chart{"t", {{std::string(60, 'n'), 1, 0}}, false};
    const std::vector<std::string> lines = DrawBarChart(chart, 60);
    EXPECT_EQ(DisplayWidth(lines[1]), 60u);
    // The 60-column label comes down to 20 columns, 19 letters and an ellipsis, and the bar takes
    // up the rest. Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(lines[1].rfind(std::string(19, 'n') + "…", 0), 0u) << lines[1];
}

TEST(TerminalChart, UnreadableSummaryNamesTheFirstTen) {
    // No unreadable lines give no sentence at all, so a caller can add the result without a
    // special case.
    EXPECT_EQ(UnreadableSummary({}), "");
    EXPECT_EQ(UnreadableSummary({7}), "1 line not read: 7");
    EXPECT_EQ(UnreadableSummary({7, 12}), "2 lines not read: 7, 12");
    EXPECT_EQ(UnreadableSummary({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
              "12 lines not read: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more");
}

TEST(TerminalChart, ReportShowsTotalsChartsAndTheClosingLine) {
    // The event name is split after \x84 because a hex escape takes in all hex digits that follow,
    // and the "c" would become part of it. The byte is "ä" in code page 437, which is why the
    // report must show "Nächtly".
    const Figures figures = ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "12-20-99 10:15:02 Incoming Fax Call! CONNECT 9600/FAX\r\n"
                                                   "12-21-99 03:30:02 N\x84"
                                                   "chtly Errorlevel = 50\r\n"
                                                   "broken\r\n"),
                                           std::nullopt);
    const std::string report = TerminalReport(figures, "KORVEX.LOG", 80);
    // The daily chart covers 30 days that end on the newest date, so with records from 20 December
    // on it still begins on 22 November.
    for (const char* expected :
         {"KORVEX log, 1999-12-20 to 1999-12-21\nLog: KORVEX.LOG\n", "BBS calls 1, fax calls 1, events run 1\n",
          "Busiest day: Mon 1999-12-20, 2 calls (1 BBS, 1 fax)\n",
          "Bars: █ BBS calls, ▒ fax calls; counts as BBS+fax\n", "Calls a day, 1999-11-22 to 1999-12-21", "Mon 12-20 │",
          "Calls by hour of the day", "Calls by weekday", "Connection speeds, all calls", "2400 │", "Events run",
          "Nächtly (50) │", "\n1 line not read: 4\n"}) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
    // The notice about unreadable lines comes last, after the charts.
    EXPECT_TRUE(report.ends_with("1 line not read: 4\n"));
    // Walks the report line by line and holds each one to the requested 80 columns, headings and
    // sentences as well as bars.
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t end = report.find('\n', start);
        EXPECT_LE(DisplayWidth(report.substr(start, end - start)), 80u) << report.substr(start, end - start);
        start = end + 1;
    }
}

TEST(TerminalChart, EmptyLogSaysSo) {
    const std::string report = TerminalReport(ComputeFigures(ReadLog(""), std::nullopt), "KORVEX.LOG", 80);
    // A log without records gets a sentence in place of its charts.
    EXPECT_NE(report.find("No calls or events to show."), std::string::npos) << report;
}

TEST(Text, Cp437BecomesUtf8GlyphsWithoutControls) {
    EXPECT_EQ(Cp437ToUtf8("B\x84"
                          "ckup"),
              "Bäckup");
    // Control codes turn into the pictures the code page has for them, so an escape byte in a log
    // is shown as an arrow and cannot steer the terminal.
    EXPECT_EQ(Cp437ToUtf8("\x01\x1B\x7F\xB0\xDB\xE1\xFF"), "☺←⌂░█ß ");
    // NUL has no picture of its own and becomes a space. The explicit length keeps it in the
    // input.
    EXPECT_EQ(Cp437ToUtf8(std::string_view("\0", 1)), " ");
}

// Valid sequences pass unchanged, and bytes that are invalid or control codes become a question
// mark one by one, so the three bytes of an encoded surrogate give three marks.
TEST(Text, CleanUtf8KeepsGoodTextOnly) {
    EXPECT_EQ(CleanUtf8("KORVEX.LOG"), "KORVEX.LOG");
    EXPECT_EQ(CleanUtf8("Bäckup ☺"), "Bäckup ☺");
    EXPECT_EQ(CleanUtf8("a\xff"
                        "b\x01"
                        "c"),
              "a?b?c");
    EXPECT_EQ(CleanUtf8("\xc3"), "?");            // cut short
    EXPECT_EQ(CleanUtf8("\xc0\xaf"), "??");       // overlong
    EXPECT_EQ(CleanUtf8("\xed\xa0\x80"), "???");  // a surrogate
}

// JsonString adds the surrounding quotes itself, while XmlText returns bare text. XmlText escapes
// both kinds of quote, so its result also fits inside an attribute.
TEST(Text, EscapesForJsonAndXml) {
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString("\x01"), "\"\\u0001\"");
    EXPECT_EQ(XmlText("<a & 'b' \"c\">"), "&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;");
}

TEST(Json, FiguresUnderTheirKeys) {
    // The second call has no speed, the event name holds quotes and the last line is damaged, so
    // null, escaping and the error list are covered by one log. The 20th and the 22nd have one
    // call each, and the earlier is reported as the busiest.
    const Figures figures = ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "12-22-99 10:15:02 Incoming Fax Call! CONNECT FAX\r\n"
                                                   "12-22-99 03:30:02 \"Q\" Errorlevel = 5\r\n"
                                                   "broken\r\n"),
                                           std::nullopt);
    const std::string json = JsonReport(figures, "dir/KORVEX.LOG");
    // 21 December has no call but is written with zeros, so the days form an unbroken series. The
    // entry with an unknown speed comes after the numeric one.
    for (const char* expected :
         {"\"source\": \"dir/KORVEX.LOG\",", "\"since\": null,", "\"first_date\": \"1999-12-20\",", "\"bbs_calls\": 1,",
          "\"fax_calls\": 1,", "\"events_run\": 1,", "\"unreadable_lines\": 1,", "\"unreadable_line_numbers\": [4],",
          "\"busiest_day\": {\"date\": \"1999-12-20\", \"bbs\": 1, \"fax\": 0}",
          "\"1999-12-20\": {\"bbs\": 1, \"fax\": 0},\n    \"1999-12-21\": {\"bbs\": 0, \"fax\": 0},\n"
          "    \"1999-12-22\": {\"bbs\": 0, \"fax\": 1}\n  },",
          "\"09\": {\"bbs\": 1, \"fax\": 0}", "\"Wed\": {\"bbs\": 0, \"fax\": 1}",
          "{\"speed\": 2400, \"calls\": 1},\n    {\"speed\": null, \"calls\": 1}",
          "{\"name\": \"\\\"Q\\\"\", \"exit_code\": 5, \"runs\": 1}"}) {
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    }
}

TEST(Json, EmptyLogHasEmptyCollections) {
    const std::string json = JsonReport(ComputeFigures(ReadLog(""), std::nullopt), "KORVEX.LOG");
    // The keys stay in place when there is nothing to tell: single values become null, and
    // collections are empty.
    for (const char* expected :
         {"\"first_date\": null,", "\"busiest_day\": null,", "\"days\": {},", "\"speeds\": [],", "\"events\": []\n}"}) {
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    }
}

TEST(Svg, TitleNamesTheDateRangeAndTextIsEscaped) {
    const Figures figures = ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "12-22-99 03:30:02 <&> Errorlevel = 5\r\n"),
                                           std::nullopt);
    const std::string svg = SvgPicture(figures, "a&b/KORVEX.LOG");
    // An XML declaration is valid only at the very start of a document, so nothing may be written
    // before it.
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
    EXPECT_NE(svg.find("width=\"800\""), std::string::npos);
    EXPECT_NE(svg.find("KORVEX calls and events, 1999-12-20 to 1999-12-22</text>"), std::string::npos);
    // The event name reaches the picture escaped, followed by its exit code. Unescaped, "<&>"
    // would make the XML malformed.
    EXPECT_NE(svg.find("&lt;&amp;&gt; (5)"), std::string::npos);
    EXPECT_NE(svg.find("From a&amp;b/KORVEX.LOG"), std::string::npos);
    // Compares with the colour constant itself, so the test still holds when the colour is
    // changed.
    EXPECT_NE(svg.find(std::string("fill=\"") + std::string(BbsColour)), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

}  // namespace
}  // namespace stats
