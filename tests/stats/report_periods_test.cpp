// The report's counts in words and its month and year charts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/stats/log_reader.h"
#include "tools/stats/statistics.h"
#include "tools/stats/terminal_chart.h"

namespace stats {
namespace {

TEST(TerminalChart, OneCallIsOneCallNotOneCalls) {
    const Figures figures =
        ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"), std::nullopt);
    const std::string report = TerminalReport(figures, "KORVEX.LOG", 80);
    EXPECT_NE(report.find("Busiest day: Mon 1999-12-20, 1 call (1 BBS, 0 fax)\n"), std::string::npos) << report;
    // The whole report is searched, so other sentences that count this call are held to the
    // singular as well.
    EXPECT_EQ(report.find("1 calls"), std::string::npos) << report;
}

TEST(TerminalChart, LogOfSeveralMonthsAndYearsShowsCallsByMonthAndByYear) {
    // The log runs from November 1999 to January 2000, so it crosses both a month and a year
    // boundary, the condition for the two period charts.
    const Figures figures = ComputeFigures(ReadLog("11-30-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "01-02-00 10:15:02 Incoming Fax Call! CONNECT 9600/FAX\r\n"
                                                   "01-03-00 10:15:02 Incoming BBS Call! CONNECT 2400\r\n"),
                                           std::nullopt);
    const std::string report = TerminalReport(figures, "KORVEX.LOG", 80);
    // Quiet months count too: December has no call.
    for (const char* expected :
         {"Calls by month\n", "1999-11 │", "1999-12 │", "2000-01 │", "Calls by year\n", "1999 │", "2000 │"}) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
    const std::size_t december = report.find("1999-12 │");
    // The label "1999-12 " fills bytes 0 to 7 and the axis sign begins at 8. Searching from 9
    // skips the digits of the label and lands inside the sign's UTF-8 bytes, none of which is a
    // digit, so a digit found here could only be a count.
    EXPECT_EQ(report.substr(december, report.find('\n', december) - december).find_first_of("0123456789", 9),
              std::string::npos)
        << "December shows calls";
    // January has one BBS and one fax call, written as BBS+fax. The search starts at its label so
    // that earlier rows cannot satisfy it.
    EXPECT_NE(report.find("1+1\n", report.find("2000-01 │")), std::string::npos) << report;

    // With a single month and year there is nothing to compare, so both charts are left out along
    // with their titles.
    const std::string oneMonth = TerminalReport(
        ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"), std::nullopt), "L", 80);
    EXPECT_EQ(oneMonth.find("Calls by month"), std::string::npos) << oneMonth;
    EXPECT_EQ(oneMonth.find("Calls by year"), std::string::npos) << oneMonth;
}

TEST(TerminalChart, NodesAreNamedAfterTheirDirectories) {
    // The given path may be a directory, with or without a trailing slash, or the log itself. In
    // either case the name is that of the directory holding the log, and a bare file name gives
    // ".".
    const struct {
        const char* given;
        const char* log;
        const char* name;
    } cases[] = {
        {"/srv/korvex/node1", "/srv/korvex/node1/KORVEX.LOG", "node1"},
        {"/srv/korvex/node2/", "/srv/korvex/node2/korvex.log", "node2"},
        {"node3/KORVEX.LOG", "node3/KORVEX.LOG", "node3"},
        {"KORVEX.LOG", "KORVEX.LOG", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(NodeName(c.given, c.log), c.name) << c.given;
}

TEST(TerminalChart, SeveralNodesGiveTotalsAndACallsByNodeChart) {
    const LogContents first = ReadLog(
        "12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"
        "12-20-99 10:15:02 Incoming Fax Call! CONNECT 9600/FAX\r\n");
    const LogContents second = ReadLog("12-21-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\nbroken\r\n");
    std::vector<NodeFigures> nodes = {NodeFiguresOf("node1", first, std::nullopt),
                                      NodeFiguresOf("node2", second, std::nullopt)};
    LogContents all;
    AddLog(all, first);
    AddLog(all, second);
    const Figures totals = ComputeFigures(all, std::nullopt);
    EXPECT_EQ(totals.bbsCalls, 2u);
    EXPECT_EQ(totals.faxCalls, 1u);
    EXPECT_TRUE(totals.unreadableLines.empty()) << "a line number of one node's log among the totals";
    EXPECT_EQ(NodeNames(nodes), "node1, node2");
    const std::string report = NodesReport(nodes, 60);
    for (const char* expected : {"Calls by node\n", "node1 │", " 1+1\n", "node2 │", " 1+0\n",
                                 "node1: BBS calls 1, fax calls 1, events run 0\n", "node2: 1 line not read: 2\n"}) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
}

}  // namespace
}  // namespace stats
