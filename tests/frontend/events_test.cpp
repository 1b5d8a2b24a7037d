/*
 * Tests the timed events from their text lines to the exit code a due event ends the program with.
 * ParseEventLine is checked on single lines, LoadEvents on whole KORVEX.EVT files, and CheckEvents
 * on the rule that decides when an event is due. The later cases run the complete front end and
 * compare KORVEX.STS and KORVEX.LOG afterwards. Events and their last run dates are matched by
 * position, so both files have to be set up in the same order.
 */
#include "frontend/events.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/state.h"
#include "tests/support/front_end_harness.h"
#include "tests/support/test_machine.h"
#include "winlib/windows.h"

namespace {

using harness::Lines;

// One line of text and the fields expected from it; eventName is the parsed name, while name
// labels the case.
struct EventLineCase {
    std::string name;
    std::string line;
    std::string eventName;
    int16_t hour, minute, exitCode;
};

class EventLineTest : public ::testing::TestWithParam<EventLineCase> {};

TEST_P(EventLineTest, LineIsNameCommaTimeCommaCode) {
    const EventEntry entry = ParseEventLine(GetParam().line);
    EXPECT_EQ(entry.name.Str(), GetParam().eventName);
    EXPECT_EQ(entry.hour, GetParam().hour);
    EXPECT_EQ(entry.minute, GetParam().minute);
    EXPECT_EQ(entry.exitCode, GetParam().exitCode);
}

// The time has fixed places: two characters for the hour, one skipped, then the minute. "3:30"
// therefore gives hour "3:" and minute "0", both 0. Without a comma the line is taken as a time
// with no name. The code is everything after the second comma, so "5,6" is not a number and gives
// 0, while "$32" is hex for 50. Names are cut at 40 characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, EventLineTest,
    ::testing::Values(EventLineCase{"Conventional", "Nightly Maintenance,03:30,50", "Nightly Maintenance", 3, 30, 50},
                      EventLineCase{"Blank", "", "", 0, 0, 0},
                      EventLineCase{"OneDigitHourReadsAsZero", "Job,3:30,5", "Job", 0, 0, 5},
                      EventLineCase{"CharacterThreeIsNotExamined", "Job,03.30,5", "Job", 3, 30, 5},
                      EventLineCase{"NoExitCode", "Job,03:30", "Job", 3, 30, 0},
                      EventLineCase{"NoCommaAtAll", "12:34", "", 12, 34, 0},
                      EventLineCase{"CodeWithLeadingBlank", "Job,03:30, 50", "Job", 3, 30, 50},
                      EventLineCase{"CodeWithTrailingBlankIsZero", "Job,03:30,50 ", "Job", 3, 30, 0},
                      EventLineCase{"CodeTakesTheRestAfterTheSecondComma", "Job,03:30,5,6", "Job", 3, 30, 0},
                      EventLineCase{"Negative", "Job,-1:-1,-1", "Job", -1, -1, -1},
                      EventLineCase{"CodeAbove255", "Job,23:45,300", "Job", 23, 45, 300},
                      EventLineCase{"HexCode", "Job,01:02,$32", "Job", 1, 2, 50},
                      EventLineCase{"LongNameIsCut", std::string(50, 'N') + ",01:02,3", std::string(40, 'N'), 1, 2, 3}),
    [](const auto& info) { return info.param.name; });

class LoadEventsTest : public ::testing::Test {
protected:
    void SetUp() override { test::Boot(); }
};

// No file and an empty file differ: this one gives no event, the next gives one.
TEST_F(LoadEventsTest, MissingFileMeansNoEvents) {
    LoadEvents();
    EXPECT_EQ(FrontEnd.eventCount, 0);
}

// The single blank event has hour, minute and code 0, so it is due at any time of day;
// BlankEventRunsAtOnceWithCodeZero shows the effect.
TEST_F(LoadEventsTest, EmptyFileMakesOneBlankEvent) {
    test::WriteFile("KORVEX.EVT", "");
    LoadEvents();
    EXPECT_EQ(FrontEnd.eventCount, 1);
    EXPECT_TRUE(FrontEnd.events[1].name.Empty());
}

// The line end after A does not start another event, but the empty line that follows it counts as
// one.
TEST_F(LoadEventsTest, BlankLastLineMakesAnEvent) {
    test::WriteFile("KORVEX.EVT", "A,01:00,1\r\n\r\n");
    LoadEvents();
    EXPECT_EQ(FrontEnd.eventCount, 2);
}

TEST_F(LoadEventsTest, LastLineWithoutLineEndIsAnEvent) {
    test::WriteFile("KORVEX.EVT", "A,01:00,1\r\nB,02:03,2");
    LoadEvents();
    EXPECT_EQ(FrontEnd.eventCount, 2);
    EXPECT_EQ(FrontEnd.events[2].name, "B");
    EXPECT_EQ(FrontEnd.events[2].minute, 3);
    EXPECT_EQ(FrontEnd.events[2].exitCode, 2);
}

// Twelve lines are written and ten kept. Entries count from 1, so E10 sits at index 10, the last
// one used.
TEST_F(LoadEventsTest, LinesAfterTheTenthAreIgnored) {
    std::string file;
    for (int i = 1; i <= 12; ++i) file += "E" + std::to_string(i) + ",01:00," + std::to_string(i) + "\r\n";
    test::WriteFile("KORVEX.EVT", file);
    LoadEvents();
    EXPECT_EQ(FrontEnd.eventCount, 10);
    EXPECT_EQ(FrontEnd.events[10].name, "E10");
    EXPECT_EQ(FrontEnd.events[10].exitCode, 10);
}

TEST_F(LoadEventsTest, LfOnlyFileReadsAsItsLines) {
    // Written with a Linux editor: the same events as with CR LF.
    for (const std::string& content : {std::string("A,01:00,1\nB,02:00,2\n"), std::string("A,01:00,1\r\nB,02:00,2\n"),
                                       std::string("A,01:00,1\nB,02:00,2")}) {
        // Cleared in each round, so that a count of 2 left by the previous content cannot pass for
        // a fresh one.
        FrontEnd.eventCount = 0;
        test::WriteFile("KORVEX.EVT", content);
        LoadEvents();
        EXPECT_EQ(FrontEnd.eventCount, 2) << content;
        EXPECT_EQ(FrontEnd.events[1].name, "A");
        EXPECT_EQ(FrontEnd.events[1].exitCode, 1);
        EXPECT_EQ(FrontEnd.events[2].name, "B");
        EXPECT_EQ(FrontEnd.events[2].hour, 2);
        EXPECT_EQ(FrontEnd.events[2].exitCode, 2);
    }
}

// The part beyond the cut is dropped, not read as further lines; otherwise B would not be event 2.
TEST_F(LoadEventsTest, LongLinesAreCutAndTheNextLineIsRead) {
    test::WriteFile("KORVEX.EVT", harness::Repeat(10000, 'x') + "\r\nB,02:00,2\r\n");
    LoadEvents();
    EXPECT_EQ(FrontEnd.eventCount, 2);
    EXPECT_EQ(FrontEnd.events[2].exitCode, 2);
}

// An event line, the time on the clock, and whether CheckEvents should fire it.
struct DueCase {
    std::string name;
    std::string event;
    int hour, minute;
    bool due;
};

class DueRuleTest : public ::testing::TestWithParam<DueCase> {};

// Hour and minute are compared separately, as unsigned numbers.
TEST_P(DueRuleTest, EventIsDueByHourAndMinuteSeparately) {
    test::Boot();
    test::SetDateTime(2026, 12, 22, GetParam().hour, GetParam().minute, 0);
    InitWindowLibrary();
    FrontEnd.eventCount = 1;
    FrontEnd.events[1] = ParseEventLine(GetParam().event);
    // Set after the parse, which replaces the whole entry. It is the day before the test date, so
    // just the time decides.
    FrontEnd.events[1].lastRun = "12-21-26";
    bool fired = false;
    try {
        // On the test machine the end of the program arrives as a ProcessEnded exception;
        // CheckEvents simply returns when nothing is due.
        CheckEvents();
    } catch (const test::ProcessEnded& ended) {
        fired = true;
        EXPECT_EQ(ended.code, 7);
    }
    EXPECT_EQ(fired, GetParam().due);
}

// Due means hour >= event hour and minute >= event minute. For 03:30, 04:00 fails because 0 < 30,
// while 04:30 passes. An event at 00:15 is due at 13:15 by the same rule. Taken as unsigned, -1 is
// the largest value, so no hour or minute reaches it.
INSTANTIATE_TEST_SUITE_P(Times, DueRuleTest,
                         ::testing::Values(DueCase{"AtItsTime", "E,03:30,7", 3, 30, true},
                                           DueCase{"MinuteBefore", "E,03:30,7", 3, 29, false},
                                           DueCase{"LateInTheHour", "E,03:30,7", 3, 59, true},
                                           DueCase{"NextHourEarlyMinutes", "E,03:30,7", 4, 0, false},
                                           DueCase{"NextHourBeforeTheMinute", "E,03:30,7", 4, 29, false},
                                           DueCase{"NextHourAtTheMinute", "E,03:30,7", 4, 30, true},
                                           DueCase{"HourBefore", "E,03:30,7", 2, 45, false},
                                           DueCase{"LateEvent", "E,23:45,7", 23, 45, true},
                                           DueCase{"LateEventBefore", "E,23:45,7", 23, 44, false},
                                           DueCase{"EarlyEventEveryHour", "E,00:15,7", 13, 15, true},
                                           DueCase{"EarlyEventBeforeItsMinute", "E,00:15,7", 13, 14, false},
                                           DueCase{"MinuteZeroAnyMinute", "E,05:00,7", 5, 1, true},
                                           DueCase{"NegativeHourNever", "E,-1:00,7", 23, 59, false},
                                           DueCase{"NegativeMinuteNever", "E,00:-1,7", 23, 59, false}),
                         [](const auto& info) { return info.param.name; });

class EventRunTest : public ::testing::Test {
protected:
    // The configuration file is needed for the runs below: without it the front end stops at
    // start-up with code 0, before it checks an event.
    void SetUp() override {
        test::Boot();
        test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    }
};

TEST_F(EventRunTest, DueEventIsLoggedCountedDatedAndEndsWithItsCode) {
    test::SetDateTime(1992, 12, 22, 3, 30, 2);
    test::WriteFile("KORVEX.EVT", "Nightly Maintenance,03:30,50\r\n");
    test::WriteFile("KORVEX.STS", Lines({"1", "2", "3", "12-21-92"}));
    // An existing log, even an empty one, gets no heading, so the file holds just the event's line
    // afterwards.
    test::WriteFile("KORVEX.LOG", "");
    EXPECT_EQ(harness::RunFrontEnd(), 50);
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"), Lines({"12-22-92 03:30:02 Nightly Maintenance Errorlevel = 50"}));
    // The third counter goes from 3 to 4 and the event's date moves to today; the other two
    // counters stay.
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"1", "2", "4", "12-22-92"}));
}

// Midnight may pass between reading the date that made the event due and
// the rest of the firing: the date stored is the one it ran for, so the next
// day still gets its run.
TEST_F(EventRunTest, EventFiringAtMidnightIsDatedWithTheDayItRanFor) {
    test::SetDateTime(2026, 12, 22, 23, 59, 59);
    test::WriteFile("KORVEX.EVT", "Late,23:00,60\r\n");
    test::WriteFile("KORVEX.STS", Lines({"0", "0", "0", "12-21-26"}));
    test::WriteFile("KORVEX.LOG", "");
    // Becomes true at the first key poll, which keeps the date reads of the start-up out of the
    // count.
    bool inLoop = false;
    int dateReads = 0;
    test::OnKeyPoll([&](uint64_t) { inLoop = true; });
    test::OnClockRead([&](bool date) {
        // The first date read in the loop finds the event due on the 22nd; the second moves the
        // clock to the 23rd. A firing that took its date from a later read would store 12-23-26
        // and lose that day's run.
        if (inLoop && date && ++dateReads == 2) test::SetDateTime(2026, 12, 23, 0, 0, 0);
    });
    EXPECT_EQ(harness::RunFrontEnd(), 60);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "1", "12-22-26"}));
}

// The clock is past 03:30, yet the stored date is today's, so the loop goes on until Alt-X on pass
// 3. Code 0 instead of 50 shows that the event stayed quiet.
TEST_F(EventRunTest, EventThatRanTodayIsNotDueAgain) {
    test::SetDateTime(1992, 12, 22, 3, 45, 0);
    test::WriteFile("KORVEX.EVT", "Nightly,03:30,50\r\n");
    test::WriteFile("KORVEX.STS", Lines({"0", "0", "1", "12-22-92"}));
    harness::Script({{3, [] { test::PushExtended(0x2D); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
}

TEST_F(EventRunTest, BlankEventRunsAtOnceWithCodeZero) {
    test::SetDateTime(2026, 12, 22, 0, 0, 0);
    test::WriteFile("KORVEX.EVT", "");
    test::WriteFile("KORVEX.LOG", "");
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    // The two blanks before Errorlevel surround an empty name. A terminate also gives code 0, so
    // the log and the count are what show that an event ran.
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"), Lines({"12-22-26 00:00:00  Errorlevel = 0"}));
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "1", "12-22-26"}));
}

struct CodeCase {
    std::string code;
    int exitCode;
};

class EventCodeTest : public EventRunTest, public ::testing::WithParamInterface<CodeCase> {};

// A batch file sees an exit code as one byte: 256 becomes 0, 300 becomes 300 - 256 = 44, and -1
// becomes 255. The clock stands at 12:00, which is past the event time of 01:00 by hour and level
// with it by minute.
TEST_P(EventCodeTest, ExitCodeReachesTheBatchFileAsItsLowByte) {
    test::SetDateTime(2026, 12, 22, 12, 0, 0);
    test::WriteFile("KORVEX.EVT", "Job,01:00," + GetParam().code + "\r\n");
    EXPECT_EQ(harness::RunFrontEnd(), GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(Codes, EventCodeTest,
                         ::testing::Values(CodeCase{"50", 50}, CodeCase{"255", 255}, CodeCase{"256", 0},
                                           CodeCase{"300", 44}, CodeCase{"-1", 255}),
                         [](const auto& info) { return "Code" + std::to_string(info.index); });

// Both events are due at 03:58, but the first ends the program. The second keeps 00-00-00, the
// date of an event that has not run yet.
TEST_F(EventRunTest, FirstDueEventFiresAndTheOtherOnTheNextStart) {
    test::SetDateTime(2026, 12, 22, 3, 58, 0);
    test::WriteFile("KORVEX.EVT", "First,03:58,41\r\nSecond,03:58,42\r\n");
    EXPECT_EQ(harness::RunFrontEnd(), 41);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "1", "12-22-26", "00-00-00"}));
}

// Continues from the status file the previous case ends with, one minute later. First carries
// today's date and is passed over, so Second fires with 42.
TEST(EventRestart, SecondEventFiresOnTheFirstPassOfTheNextRun) {
    test::Boot();
    test::SetDateTime(2026, 12, 22, 3, 59, 0);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    test::WriteFile("KORVEX.EVT", "First,03:58,41\r\nSecond,03:58,42\r\n");
    test::WriteFile("KORVEX.STS", Lines({"0", "0", "1", "12-22-26", "00-00-00"}));
    EXPECT_EQ(harness::RunFrontEnd(), 42);
}

// B now stands first, is taken to have run today and is skipped. A has 00-00-00 in second place,
// so it fires with 51 although both are due.
TEST(EventRestart, StoredDatesStayWithThePositions) {
    test::Boot();
    test::SetDateTime(2026, 12, 22, 5, 0, 0);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    // Reordered: the date stored for the first event now belongs to B.
    test::WriteFile("KORVEX.EVT", "B,05:00,52\r\nA,05:00,51\r\n");
    test::WriteFile("KORVEX.STS", Lines({"0", "0", "1", "12-22-26", "00-00-00"}));
    EXPECT_EQ(harness::RunFrontEnd(), 51);
}

// Eleven events are written but ten loaded, so the file ends up with three counters and ten dates.
// At 12:00 the 23:00 events are not due, which leaves Alt-X to end the run.
TEST_F(EventRunTest, EleventhEventGetsNoStatusLine) {
    test::SetDateTime(2026, 12, 22, 12, 0, 0);
    std::string file;
    for (int i = 1; i <= 11; ++i) file += "E,23:00,1\r\n";
    test::WriteFile("KORVEX.EVT", file);
    harness::Script({{1, [] { test::PushExtended(0x2D); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    std::vector<std::string> lines = {"0", "0", "0"};
    for (int i = 1; i <= 10; ++i) lines.push_back("00-00-00");
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines(lines));
}

// Nothing is due at 03:29 when the run starts. The clock reaches 03:30 on pass 5, and as no key is
// pushed, the run can end with 60 only if the loop itself keeps checking.
TEST_F(EventRunTest, EventChecksRunOnEveryPass) {
    test::SetDateTime(2026, 12, 22, 3, 29, 0);
    test::WriteFile("KORVEX.EVT", "Job,03:30,60\r\n");
    harness::Script({{5, [] { test::SetDateTime(2026, 12, 22, 3, 30, 0); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 60);
}

TEST_F(EventRunTest, DueEventWakesTheScreenBeforeTheHandOff) {
    test::SetDateTime(2026, 12, 22, 3, 0, 0);
    // Appended last, so this ST line overrides any earlier one; the negative delay still enables
    // the saver.
    test::WriteFile("KORVEX.CFG", harness::StandardConfig + "ST=-1\r\n");
    test::WriteFile("KORVEX.EVT", "Job,04:00,60\r\n");
    harness::Script({{3, [] { test::SetDateTime(2026, 12, 22, 4, 0, 0); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 60);
    // The saver went first, then the main window: nothing is left open.
    EXPECT_EQ(WindowDepth, 0);
}

}  // namespace
