// The report's counts in words and its month and year charts.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log_reader.h"
#include "statistics.h"
#include "terminal_chart.h"

namespace stats {
namespace {

TEST(TerminalChart, OneCallIsOneCallNotOneCalls) {
    const Figures figures =
        ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"), std::nullopt);
    const std::string report = TerminalReport(figures, "KORVEX.LOG", 80);
    EXPECT_NE(report.find("Busiest day: Mon 1999-12-20, 1 call (1 BBS, 0 fax)\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("1 calls"), std::string::npos) << report;
}

TEST(TerminalChart, LogOfSeveralMonthsAndYearsShowsCallsByMonthAndByYear) {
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
    EXPECT_EQ(report.substr(december, report.find('\n', december) - december).find_first_of("0123456789", 9),
              std::string::npos)
        << "December shows calls";
    EXPECT_NE(report.find("1+1\n", report.find("2000-01 │")), std::string::npos) << report;

    const std::string oneMonth = TerminalReport(
        ComputeFigures(ReadLog("12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"), std::nullopt), "L", 80);
    EXPECT_EQ(oneMonth.find("Calls by month"), std::string::npos) << oneMonth;
    EXPECT_EQ(oneMonth.find("Calls by year"), std::string::npos) << oneMonth;
}

}  // namespace
}  // namespace stats
