/*
 * Checks the step between parsing and reporting: ComputeFigures takes parsed log contents and an
 * optional start date and returns totals, a day series, hour and weekday tables, speeds and
 * events. Most tests work on the fixture log, parsed anew for each use, and compare it with counts
 * worked out beforehand. Short logs written in the tests cover cases such as ties and long spans
 * of time. The sums over days, weekdays and speeds have to agree with the totals, so a record that
 * is lost or counted twice shows up.
 */
#include "tools/stats/statistics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace stats {
namespace {

using namespace std::chrono;

// Reads the file in binary mode, so its line ends and bytes above 0x7F are unchanged, and parses
// it. If the file cannot be opened the log is empty, and the counts in the tests fail.
LogContents FixtureLog() {
    std::ifstream file(STATS_FIXTURE_DIR "/KORVEX.LOG", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return ReadLog(text.str());
}

TEST(Statistics, FixtureTotals) {
    const Figures figures = ComputeFigures(FixtureLog(), std::nullopt);
    EXPECT_EQ(figures.bbsCalls, 7u);
    EXPECT_EQ(figures.faxCalls, 2u);
    EXPECT_EQ(figures.eventsRun, 5u);
    EXPECT_EQ(figures.unreadableLines.size(), 6u);
    EXPECT_EQ(figures.first, year_month_day{1999y / December / 20});
    EXPECT_EQ(figures.last, year_month_day{2000y / January / 3});
    ASSERT_TRUE(figures.busiestDay);
    EXPECT_EQ(figures.busiestDay->date, year_month_day{1999y / December / 20});
    EXPECT_EQ(figures.busiestDay->calls.bbs, 2u);
    EXPECT_EQ(figures.busiestDay->calls.fax, 1u);
}

TEST(Statistics, EveryDayFromFirstToLastAcrossTheCentury) {
    const Figures figures = ComputeFigures(FixtureLog(), std::nullopt);
    // 20 to 31 December are 12 days and 1 to 3 January are 3, so there are 15 entries, those
    // without calls included.
    ASSERT_EQ(figures.days.size(), 15u);
    EXPECT_EQ(figures.days.front().date, year_month_day{1999y / December / 20});
    EXPECT_EQ(figures.days.back().date, year_month_day{2000y / January / 3});
    std::uint64_t bbs = 0, fax = 0;
    for (const DayFigure& day : figures.days) {
        bbs += day.calls.bbs;
        fax += day.calls.fax;
    }
    EXPECT_EQ(bbs, 7u);
    EXPECT_EQ(fax, 2u);
    // Twelve December days fill indexes 0 to 11, so index 12 is the first day of the new year.
    const DayFigure& newYear = figures.days[12];
    EXPECT_EQ(newYear.date, year_month_day{2000y / January / 1});
    EXPECT_EQ(newYear.calls.bbs, 0u);
    EXPECT_EQ(newYear.calls.fax, 1u);
}

TEST(Statistics, RecentDaysAreThirtyEndingOnTheNewestDate) {
    const Figures figures = ComputeFigures(FixtureLog(), std::nullopt);
    ASSERT_EQ(figures.recentDays.size(), 30u);
    // The window has a fixed length and may begin before the first record: 5 to 31 December are 27
    // days, and three in January make 30. The days before 20 December are filled in without calls.
    EXPECT_EQ(figures.recentDays.front().date, year_month_day{1999y / December / 5});
    EXPECT_EQ(figures.recentDays.back().date, year_month_day{2000y / January / 3});
    EXPECT_EQ(figures.recentDays.back().calls.bbs, 2u);
}

TEST(Statistics, RecentDaysOfALongLogLeaveTheOlderOut) {
    const Figures figures = ComputeFigures(ReadLog("01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "03-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "03-02-93 10:00:00 Incoming Fax Call! CONNECT 9600/FAX\r\n"),
                                           std::nullopt);
    ASSERT_EQ(figures.recentDays.size(), 30u);
    // Counting 30 days back from 2 March 1993 gives the 28 days of February and two of March. The
    // January call falls outside, so two of the three calls remain.
    EXPECT_EQ(figures.recentDays.front().date, year_month_day{1993y / February / 1});
    std::uint64_t calls = 0;
    for (const DayFigure& day : figures.recentDays) calls += day.calls.Total();
    EXPECT_EQ(calls, 2u);
    // The full series is not cut to the window: 31 + 28 + 2 = 61 days.
    EXPECT_EQ(figures.days.size(), 61u);
}

TEST(Statistics, HoursWeekdaysSpeedsAndEvents) {
    const Figures figures = ComputeFigures(FixtureLog(), std::nullopt);
    struct Hour {
        unsigned hour;
        std::uint64_t bbs, fax;
    };
    // The listed counts add up to the seven BBS and two fax calls of the totals, which leaves none
    // for other hours. Hours 3 and 12 stand for those at zero.
    for (const Hour& h : {Hour{0, 0, 1}, Hour{9, 2, 0}, Hour{14, 1, 0}, Hour{18, 2, 0}, Hour{21, 0, 1}, Hour{23, 2, 0},
                          Hour{3, 0, 0}, Hour{12, 0, 0}}) {
        EXPECT_EQ(figures.hours[h.hour].bbs, h.bbs) << h.hour;
        EXPECT_EQ(figures.hours[h.hour].fax, h.fax) << h.hour;
    }
    // Monday first: Mon 4+1, Tue 1, Fri 2, Sat 0+1.
    const std::uint64_t bbs[7] = {4, 1, 0, 0, 2, 0, 0};
    const std::uint64_t fax[7] = {1, 0, 0, 0, 0, 1, 0};
    for (unsigned day = 0; day < 7; ++day) {
        EXPECT_EQ(figures.weekdays[day].bbs, bbs[day]) << WeekdayName(day);
        EXPECT_EQ(figures.weekdays[day].fax, fax[day]) << WeekdayName(day);
    }

    // Speeds are in ascending order with the unknown one last. The counts 3 + 2 + 1 + 1 + 2 give
    // 9, so a call without a speed is still counted.
    ASSERT_EQ(figures.speeds.size(), 5u);
    const std::optional<std::uint32_t> speeds[] = {2400, 9600, 12000, 14400, std::nullopt};
    const std::uint64_t calls[] = {3, 2, 1, 1, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(figures.speeds[i].speed, speeds[i]) << i;
        EXPECT_EQ(figures.speeds[i].calls, calls[i]) << i;
    }

    // Five runs give four entries, because the two runs of "Nightly Maintenance" with code 50 are
    // counted together.
    ASSERT_EQ(figures.events.size(), 4u);
    EXPECT_EQ(figures.events[0].name, "Nightly Maintenance");
    EXPECT_EQ(figures.events[0].exitCode, 50);
    EXPECT_EQ(figures.events[0].runs, 2u);
    EXPECT_EQ(figures.events[1].name, "");
    // Names keep their code page 437 bytes here, so a writer has to convert them before output.
    // The literal is split to end the hex escape before the "c".
    EXPECT_EQ(figures.events[2].name,
              "B\x84"
              "ckup");
    EXPECT_EQ(figures.events[2].exitCode, -1);
    EXPECT_EQ(figures.events[3].name, "Weekly Errorlevel = 5");
    EXPECT_EQ(figures.events[3].exitCode, 60);
}

TEST(Statistics, SameNameWithAnotherCodeIsAnotherEvent) {
    const Figures figures = ComputeFigures(ReadLog("01-01-93 03:30:00 Nightly Errorlevel = 50\r\n"
                                                   "01-02-93 03:30:00 Nightly Errorlevel = 51\r\n"
                                                   "01-03-93 03:30:00 Nightly Errorlevel = 51\r\n"),
                                           std::nullopt);
    // Name and exit code together identify an event. Code 51 comes first because it ran twice,
    // although 50 is both the smaller code and the earlier in the log.
    ASSERT_EQ(figures.events.size(), 2u);
    EXPECT_EQ(figures.events[0].exitCode, 51);
    EXPECT_EQ(figures.events[0].runs, 2u);
    EXPECT_EQ(figures.events[1].exitCode, 50);
}

TEST(Statistics, SinceCountsThatDateAndLaterOnly) {
    // The start date itself is included: the fax call of 1 January is the one counted below.
    const Figures figures = ComputeFigures(FixtureLog(), year_month_day{2000y / January / 1});
    EXPECT_EQ(figures.bbsCalls, 2u);
    EXPECT_EQ(figures.faxCalls, 1u);
    EXPECT_EQ(figures.eventsRun, 4u);
    EXPECT_EQ(figures.unreadableLines.size(), 6u);  // undated, so always told
    EXPECT_EQ(figures.first, year_month_day{2000y / January / 1});
    // Without a start date the window would be padded to 30 days. Here it covers just 1 to 3
    // January.
    ASSERT_EQ(figures.recentDays.size(), 3u);  // the chart starts at the date asked for
    EXPECT_EQ(figures.recentDays.front().date, year_month_day{2000y / January / 1});
    ASSERT_TRUE(figures.busiestDay);
    EXPECT_EQ(figures.busiestDay->date, year_month_day{2000y / January / 3});
}

TEST(Statistics, SinceAfterTheLastDateLeavesNothing) {
    const Figures figures = ComputeFigures(FixtureLog(), year_month_day{2001y / January / 1});
    EXPECT_EQ(figures.bbsCalls + figures.faxCalls + figures.eventsRun, 0u);
    // With no records left there is no date range, so first and busiestDay are empty and both day
    // lists have no entries. Callers must test the optionals before using them.
    EXPECT_FALSE(figures.first);
    EXPECT_TRUE(figures.days.empty());
    EXPECT_TRUE(figures.recentDays.empty());
    EXPECT_FALSE(figures.busiestDay);
}

TEST(Statistics, BusiestDayTieGoesToTheEarlier) {
    // The later date stands first in the log, so a tie settled by reading order would give 5
    // January. A BBS call and a fax call weigh the same here.
    const Figures figures = ComputeFigures(ReadLog("01-05-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n"
                                                   "01-02-93 10:00:00 Incoming Fax Call! CONNECT FAX\r\n"),
                                           std::nullopt);
    ASSERT_TRUE(figures.busiestDay);
    EXPECT_EQ(figures.busiestDay->date, year_month_day{1993y / January / 2});
}

}  // namespace
}  // namespace stats
