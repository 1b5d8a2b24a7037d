/*
 * Checks how counters, event dates and the log last from one run to the next, by planting files,
 * running the front end to its exit and reading the files back. Most runs end through a scripted
 * Alt-X or a CONNECT line, and the status is loaded at start and saved on the way out. The later
 * tests put links, FIFOs, directories and leftovers in the way: the status file is replaced
 * through a temporary copy, whereas the log is appended in place or left alone. Files have to be
 * planted before the run starts.
 */
#include "frontend/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/state.h"
#include "tests/support/front_end_harness.h"
#include "tests/support/hostile_files_kit.h"
#include "tests/support/test_machine.h"

namespace {

using harness::Lines;

// The header of a log begun at the fixture's noon; a test that sets another time has to spell out
// its own.
const std::string LogHeader =
    Lines({harness::Repeat(60, '='), "           *** LOG STARTED 12-22-26 12:00:00 ***", harness::Repeat(60, '=')});

// Adds the plainest complete run to the shared fixture: no call, no event, exit code 0, and yet a
// load and a save of the status.
class StatusTest : public harness::FrontEndTest {
protected:
    // Start-up, then Alt-X on the first pass.
    int RunAndTerminate() {
        harness::Script({{1, [] { test::PushExtended(0x2D); }}});
        return harness::RunFrontEnd();
    }
};

// Without a status file the counters start at 0 and each event gets the date 00-00-00, one line
// per event. The log holds the header alone, since ending by key is not logged.
TEST_F(StatusTest, FirstRunCreatesBothFilesAndWritesNoCallLine) {
    test::WriteFile("KORVEX.EVT", "A,03:30,50\r\nB,04:00,51\r\n");
    // One o'clock is before both events. At the fixture's noon they would be due, and the run
    // would end with an event's exit code instead of 0.
    test::SetDateTime(2026, 12, 22, 1, 0, 0);
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "0", "00-00-00", "00-00-00"}));
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"),
              Lines({harness::Repeat(60, '='), "           *** LOG STARTED 12-22-26 01:00:00 ***",
                     harness::Repeat(60, '=')}));
}

// The header belongs to a new log only; an existing one is continued even when it has none.
TEST_F(StatusTest, ExistingLogGetsNoHeaderAndNewLinesFollowIt) {
    test::WriteFile("KORVEX.LOG", "old line\r\n");
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"), Lines({"old line", "12-22-26 12:00:00 Incoming BBS Call! CONNECT 2400"}));
}

// The events of 23:00 are not due at noon, so the dates pass through unchanged. Dates have no name
// beside them: the fourth line belongs to the first event and the fifth to the second, and events
// are counted from 1.
TEST_F(StatusTest, CountersAndDatesAreLoadedAndSavedByPosition) {
    test::WriteFile("KORVEX.EVT", "A,23:00,50\r\nB,23:00,51\r\n");
    test::WriteFile("KORVEX.STS", Lines({"12", "-3", "7", "12-20-26", "12-21-26"}));
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_EQ(FrontEnd.counters.bbsCalls, 12);
    EXPECT_EQ(FrontEnd.counters.faxCalls, -3);
    EXPECT_EQ(FrontEnd.counters.eventsRun, 7);
    EXPECT_EQ(FrontEnd.events[1].lastRun, "12-20-26");
    EXPECT_EQ(FrontEnd.events[2].lastRun, "12-21-26");
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"12", "-3", "7", "12-20-26", "12-21-26"}));
}

// A status file that exists but is too short gives the new event an empty date, not the 00-00-00
// of a missing file. The save writes it as an empty line, which keeps the positions of later
// events right.
TEST_F(StatusTest, NewEventWithoutDateLineGetsAnEmptyDateAndALineAtTheNextSave) {
    test::WriteFile("KORVEX.EVT", "A,23:00,50\r\nB,23:00,51\r\n");
    test::WriteFile("KORVEX.STS", Lines({"1", "2", "3", "12-20-26"}));
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_TRUE(FrontEnd.events[2].lastRun.Empty());
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"1", "2", "3", "12-20-26", ""}));
}

// Line feeds alone must separate the lines on loading, or the counters and dates would run
// together. The save then writes CR LF again.
TEST_F(StatusTest, StatusFileWithLineFeedEndsKeepsItsCountersAndDates) {
    test::WriteFile("KORVEX.EVT", "A,23:00,50\r\nB,23:00,51\r\n");
    test::WriteFile("KORVEX.STS", "12\n-3\n7\n12-20-26\n12-21-26\n");
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_EQ(FrontEnd.counters.faxCalls, -3);
    EXPECT_EQ(FrontEnd.counters.eventsRun, 7);
    EXPECT_EQ(FrontEnd.events[2].lastRun, "12-21-26");
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"12", "-3", "7", "12-20-26", "12-21-26"}));
}

// "12-20-2026 extra" becomes "12-20-20", which is a cut and not a conversion of the year. A
// shorter text is taken as it stands, without a check that it is a date.
TEST_F(StatusTest, DateLinesKeepTheirFirstEightCharacters) {
    test::WriteFile("KORVEX.EVT", "A,23:00,50\r\nB,23:00,51\r\n");
    test::WriteFile("KORVEX.STS", Lines({"1", "2", "3", "12-20-2026 extra", "12-2"}));
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_EQ(FrontEnd.events[1].lastRun, "12-20-20");
    EXPECT_EQ(FrontEnd.events[2].lastRun, "12-2");
}

// The raw content of a status file and the three counters it must load as.
struct CounterCase {
    std::string name;
    std::string content;
    int16_t bbs, fax, events;
};

// Inherits RunAndTerminate; the counters are checked in memory after the run, where no call or
// event has changed them.
class StatusCounterTest : public StatusTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(StatusCounterTest, MalformedCounterLinesReadAsZero) {
    test::WriteFile("KORVEX.STS", GetParam().content);
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_EQ(FrontEnd.counters.bbsCalls, GetParam().bbs);
    EXPECT_EQ(FrontEnd.counters.faxCalls, GetParam().fax);
    EXPECT_EQ(FrontEnd.counters.eventsRun, GetParam().events);
}

// A bad number uses up its own line only, so "x" gives 0 and the 2 and 3 after it still land in
// their places. Text after a blank is ignored, and 40000 gives 0 and does not wrap. Lines missing
// at the end count as 0, and a line of 10000 digits must not spill into the next counter.
INSTANTIATE_TEST_SUITE_P(
    Files, StatusCounterTest,
    ::testing::Values(CounterCase{"Plain", "1\r\n2\r\n3\r\n", 1, 2, 3},
                      CounterCase{"LeadingBlanks", "  1\r\n 2\r\n3\r\n", 1, 2, 3},
                      // Line ends before a number are skipped like blanks.
                      CounterCase{"BlankLinesBeforeANumber", "\r\n\r\n1\r\n \r\n2\r\n3\r\n", 1, 2, 3},
                      CounterCase{"NotANumber", "x\r\n2\r\n3\r\n", 0, 2, 3},
                      CounterCase{"RestOfLineSkipped", "1 calls\r\n2\r\n3\r\n", 1, 2, 3},
                      CounterCase{"BeyondSixteenBits", "40000\r\n-40000\r\n3\r\n", 0, 0, 3},
                      CounterCase{"JustBeyondSixteenBits", "32768\r\n-32769\r\n3\r\n", 0, 0, 3},
                      CounterCase{"Extremes", "32767\r\n-32768\r\n0\r\n", 32767, -32768, 0},
                      CounterCase{"Empty", "", 0, 0, 0}, CounterCase{"Truncated", "5\r\n", 5, 0, 0},
                      CounterCase{"LongLine", harness::Repeat(10000, '9') + "\r\n2\r\n3\r\n", 0, 2, 3},
                      CounterCase{"CrOnly", "1\r2\r3\r", 1, 2, 3}),
    [](const auto& info) { return info.param.name; });

// One call on top of 32767 gives -32768. That value is within the range the loader accepts, so the
// next start reads it back unchanged.
TEST_F(StatusTest, CounterPastTheTopWrapsAndIsWrittenWithItsSign) {
    test::WriteFile("KORVEX.STS", Lines({"32767", "0", "0"}));
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"-32768", "0", "0"}));
}

// Names every file that may be in the directory after a run, so any forgotten temporary file
// fails, whatever it is called.
TEST_F(StatusTest, SaveLeavesNoTemporaryFileBehind) {
    EXPECT_EQ(RunAndTerminate(), 0);
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "KORVEX.CFG" || name == "KORVEX.STS" || name == "KORVEX.LOG") << name;
    }
}

// The call is lost from the count, but the exit code is still 20 and the old numbers stay
// readable: the old file is not touched until a complete new one exists.
TEST_F(StatusTest, SaveThatCannotWriteKeepsTheOldStatusWhole) {
    test::WriteFile("KORVEX.STS", Lines({"5", "6", "7"}));
    // The place of the new copy is taken, so no new status can be written.
    std::filesystem::create_directory("KORVEX.$$$");
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"5", "6", "7"}));
}

// A missing status file is created before the absent driver ends the run, while the log is not
// begun at that point.
TEST_F(StatusTest, MissingDriverLeavesTheNewStatusFileWhole) {
    test::SetFossilPresent(false);
    test::WriteFile("KORVEX.EVT", "A,23:00,50\r\n");
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "0", "00-00-00"}));
    EXPECT_FALSE(test::FileThere("KORVEX.LOG"));
}

// The planted file has only two lines. A save would have completed it with a third, so the
// unchanged text proves that none took place.
TEST_F(StatusTest, MissingDriverLeavesAnExistingStatusFileUntouched) {
    test::SetFossilPresent(false);
    test::WriteFile("KORVEX.STS", "9\r\n8\r\n");
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), "9\r\n8\r\n");
}

// The count is read at pass 6, once the five bytes queued at pass 1 are through, to show that
// there was a ring to reset. The value after the run would be 0 in either case.
TEST_F(StatusTest, SaveResetsTheRingCount) {
    int16_t ringsBeforeExit = 0;
    harness::Script({{1, [] { test::QueueModemBytes("RING\r"); }}, {6, [&ringsBeforeExit] {
                                                                        ringsBeforeExit = FrontEnd.ringCount;
                                                                        test::PushExtended(0x2D);
                                                                    }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(ringsBeforeExit, 1);
    EXPECT_EQ(FrontEnd.ringCount, 0);
}

// --- files planted in the way ---------------------------------------------------

namespace fs = std::filesystem;

// Reading follows the link, so the first counter goes from 7 to 8, but saving replaces the link
// with a file of its own and leaves the target at 7.
TEST_F(StatusTest, LinkAtTheStatusFileIsReplacedAndItsTargetLeftAlone) {
    test::WriteFile("precious", Lines({"7", "8", "9"}));
    fs::create_symlink(fs::current_path() / "precious", "KORVEX.STS");
    fs::create_symlink(fs::current_path() / "elsewhere", "KORVEX.$$$");
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_FALSE(fs::is_symlink("KORVEX.STS"));
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"8", "8", "9"}));
    EXPECT_EQ(test::ReadFile("precious"), Lines({"7", "8", "9"}));
    EXPECT_FALSE(test::FileThere("elsewhere"));
}

// The leftover status holds believable numbers, yet it may be from a save that never finished, so
// it is removed and not loaded. The real file keeps 9, 8, 7.
TEST_F(StatusTest, LeftoversOfAKilledSaveAreRemovedAtStart) {
    test::WriteFile("KORVEX.STS", Lines({"9", "8", "7"}));
    test::WriteFile("KORVEX.$$$", Lines({"1", "0", "0"}));
    test::WriteFile("BBSEXE.$$$", "RUNBBS 2400 -p1\r\n");
    test::SetFossilPresent(false);  // ends before any save
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_FALSE(test::FileThere("KORVEX.$$$"));
    EXPECT_FALSE(test::FileThere("BBSEXE.$$$"));
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"9", "8", "7"}));
}

// Reading a FIFO that has no writer could wait forever, so it is treated as no file and the
// counters start at 0. Replacing it is a normal save and leaves no note.
TEST_F(StatusTest, FifoAtTheStatusFileCountsAsMissingAndIsReplaced) {
    ASSERT_TRUE(posix::MakeFifo("KORVEX.STS"));
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_TRUE(fs::is_regular_file("KORVEX.STS"));
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "0"}));
    EXPECT_EQ(test::ExitNoteLines(), "");
}

// The name also picks what Plant puts in the way, so it has to match one of the texts compared
// there.
struct PlantedLogCase {
    std::string name;
    std::string note;  // reason on standard error
};

// Puts one kind of obstacle at the log's name, beside a file that must survive the run.
class PlantedLogTest : public StatusTest, public ::testing::WithParamInterface<PlantedLogCase> {
protected:
    // Returns void because the fatal assertion inside needs that; such a failure leaves Plant but
    // not the test that called it.
    void Plant() {
        test::WriteFile("precious", "keep me\r\n");
        const std::string& kind = GetParam().name;
        if (kind == "SymbolicLink") fs::create_symlink(fs::current_path() / "precious", "KORVEX.LOG");
        // The target does not exist, so a program that opened the link for writing would create
        // it, which the test looks for afterwards.
        if (kind == "DanglingLink") fs::create_symlink(fs::current_path() / "elsewhere", "KORVEX.LOG");
        // A hard link looks like any regular file and shares its content with "precious"; only the
        // link count gives it away.
        if (kind == "HardLink") fs::create_hard_link("precious", "KORVEX.LOG");
        if (kind == "Fifo") {
            ASSERT_TRUE(posix::MakeFifo("KORVEX.LOG"));
        }
        if (kind == "Directory") fs::create_directory("KORVEX.LOG");
    }
};

// The log can't be swapped for a new file as the status can, since its old lines would be lost.
// The obstacle therefore stays, the line is given up, and the reason goes to standard error.
TEST_P(PlantedLogTest, LogThatIsNoPlainFileIsLeftAloneAndTheLostLineIsSaid) {
    Plant();
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("precious"), "keep me\r\n");
    EXPECT_FALSE(test::FileThere("elsewhere"));
    EXPECT_EQ(test::ExitNoteLines(), "KORVEX.LOG line not written: " + GetParam().note + "\n");
    // The call itself is handed off as ever.
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"1", "0", "0"}));
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 2400 -p1\r\n");
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedLogTest,
                         ::testing::Values(PlantedLogCase{"SymbolicLink", "Is a symbolic link"},
                                           PlantedLogCase{"DanglingLink", "Is a symbolic link"},
                                           PlantedLogCase{"HardLink", "Has other hard links"},
                                           PlantedLogCase{"Fifo", "Not a regular file"},
                                           PlantedLogCase{"Directory", "Is a directory"}),
                         [](const auto& info) { return info.param.name; });

// Reads the log from within the run at pass 1, before the call arrives. A header still waiting in
// a buffer would be missing from what the test sees.
TEST_F(StatusTest, EachLogLineIsInTheFileAsSoonAsItIsWritten) {
    std::string duringRun;
    harness::Script({{1, [&duringRun] { duringRun = test::ReadFile("KORVEX.LOG"); }},
                     {2, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    test::SetDateTime(2026, 12, 22, 12, 0, 0);
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(duringRun, LogHeader);
}

// The cut-off "12-22-26 0" is kept and gets a line end first; otherwise the new line would be
// glued to it.
TEST_F(StatusTest, LogWhoseLastLineHasNoEndGetsTheNextLineOnALineOfItsOwn) {
    test::WriteFile("KORVEX.LOG", "old line\r\n12-22-26 0");
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"),
              Lines({"old line", "12-22-26 0", "12-22-26 12:00:00 Incoming BBS Call! CONNECT 2400"}));
}

// The event of 11:00 is already past at noon, so the run ends by itself with exit code 50 and
// needs no script. The last clock read happens while the event is being recorded and must fall
// under the hold, but start-up must not.
TEST_F(StatusTest, EventIsRecordedWithEndingRequestsHeld) {
    test::WriteFile("KORVEX.EVT", "Nightly,11:00,50\r\n");
    std::vector<bool> heldAtClockReads;
    test::OnClockRead([&heldAtClockReads](bool) { heldAtClockReads.push_back(test::TerminationHeld()); });
    EXPECT_EQ(harness::RunFrontEnd(), 50);
    ASSERT_GE(heldAtClockReads.size(), 2u);
    EXPECT_TRUE(heldAtClockReads.back());
    EXPECT_FALSE(heldAtClockReads.front());
    EXPECT_FALSE(test::TerminationHeld());
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "1", "12-22-26"}));
}

// A directory at the temporary name makes the save fail. The exit code stays 0, so the note is the
// only sign that this run's status was not kept.
TEST_F(StatusTest, StatusThatCannotBeSavedIsSaidOnStandardError) {
    test::WriteFile("KORVEX.STS", Lines({"5", "6", "7"}));
    std::filesystem::create_directory("KORVEX.$$$");
    EXPECT_EQ(RunAndTerminate(), 0);
    EXPECT_EQ(test::ExitNoteLines(), "KORVEX.STS not saved: Is a directory\n");
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"5", "6", "7"}));
}

}  // namespace
