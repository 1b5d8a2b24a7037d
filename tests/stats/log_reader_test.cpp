/*
 * Checks the parser that turns log text into call records, event records, log-start headers and a
 * list of line numbers it could not read. ReadLog takes a whole text at once, while a LogReader is
 * fed pieces in order and gives up its contents at Finish. Line numbers start at 1, and a damaged
 * line is noted without stopping the reading of its neighbours. The last tests cover the date
 * helpers that settle the century of two-digit years and convert ISO dates.
 */
#include "tools/stats/log_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace stats {
namespace {

using namespace std::chrono;

// Opens in binary mode so that CR LF pairs and a Ctrl-Z reach the parser as they stand in the
// file. A file that cannot be opened gives an empty string, which shows up as wrong counts in the
// tests. STATS_FIXTURE_DIR has to be a string literal, since it is joined to the file name at
// compile time.
std::string Fixture() {
    std::ifstream file(STATS_FIXTURE_DIR "/KORVEX.LOG", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(LogReader, FixtureGivesEveryRecordAndNamesTheDamagedLines) {
    const LogContents log = ReadLog(Fixture());
    // Nine calls, five events, one header and six unreadable lines make 21. The other three lines
    // are accepted without leaving a record, as blank lines and rulers are.
    EXPECT_EQ(log.lines, 24u);
    EXPECT_EQ(log.calls.size(), 9u);
    EXPECT_EQ(log.events.size(), 5u);
    ASSERT_EQ(log.logStarts.size(), 1u);
    EXPECT_EQ(log.logStarts[0].date, year_month_day{1999y / December / 20});
    EXPECT_EQ(log.unreadableLines, (std::vector<std::size_t>{9, 15, 16, 19, 20, 24}));
}

TEST(LogReader, CallLineGivesStampKindAndSpeed) {
    const LogContents log = ReadLog("12-21-92 14:05:33 Incoming BBS Call! CONNECT 9600/ARQ\r\n");
    ASSERT_EQ(log.calls.size(), 1u);
    const CallRecord& call = log.calls[0];
    EXPECT_EQ(call.when.date, year_month_day{1992y / December / 21});
    EXPECT_EQ(call.when.hour, 14);
    EXPECT_EQ(call.when.minute, 5);
    EXPECT_EQ(call.when.second, 33);
    EXPECT_FALSE(call.fax);
    // The number ends at the slash, so the "/ARQ" suffix does not spoil it.
    EXPECT_EQ(call.speed, 9600u);
}

TEST(LogReader, SpeedIsTheNumberAfterConnect) {
    struct Case {
        const char* connect;
        std::optional<std::uint32_t> speed;
    };
    // A missing speed is no damage: the line still counts as a call, with an empty speed. Extra
    // spaces before the number are allowed, but some space is needed, so "CONNECT/ARQ" has none.
    // The ten-digit number would fit in 32 bits and is still refused, so the limit is on its
    // length rather than on the type's range.
    const Case cases[] = {
        {"CONNECT 300", 300},          {"CONNECT 2400", 2400},
        {"CONNECT 12000", 12000},      {"CONNECT 115200", 115200},
        {"CONNECT  2400", 2400},       {"CONNECT 9600/FAX", 9600},
        {"CONNECT", std::nullopt},     {"CONNECT FAX", std::nullopt},
        {"CONNECT/ARQ", std::nullopt}, {"CONNECT 1234567890", std::nullopt},
    };
    for (const Case& c : cases) {
        const LogContents log = ReadLog(std::string("01-02-93 10:00:00 Incoming Fax Call! ") + c.connect + "\r\n");
        ASSERT_EQ(log.calls.size(), 1u) << c.connect;
        EXPECT_TRUE(log.calls[0].fax);
        EXPECT_EQ(log.calls[0].speed, c.speed) << c.connect;
    }
}

TEST(LogReader, EventLineGivesNameAndExitCode) {
    struct Case {
        const char* line;
        const char* name;
        std::int32_t code;
    };
    // The last " Errorlevel = " on the line splits name from code, so an earlier one stays part of
    // the name: "A Errorlevel = 1" with code 2. Text that looks like a call is an event when it
    // ends this way. 40000 shows that codes are not held in a signed 16-bit type. The lines have
    // no line end, so the closing of an unfinished last line is exercised as well.
    const Case cases[] = {
        {"12-22-92 03:30:02 Nightly Maintenance Errorlevel = 50", "Nightly Maintenance", 50},
        {"12-22-92 03:30:02  Errorlevel = 0", "", 0},  // an event without a name
        {"12-22-92 03:30:02 Cleanup Errorlevel = -3", "Cleanup", -3},
        {"12-22-92 03:30:02 A Errorlevel = 1 Errorlevel = 2", "A Errorlevel = 1", 2},
        {"12-22-92 03:30:02 Incoming BBS Call! Errorlevel = 7", "Incoming BBS Call!", 7},
        {"12-22-92 03:30:02 Big Errorlevel = 40000", "Big", 40000},
    };
    for (const Case& c : cases) {
        const LogContents log = ReadLog(c.line);
        ASSERT_EQ(log.events.size(), 1u) << c.line;
        EXPECT_EQ(log.events[0].name, c.name) << c.line;
        EXPECT_EQ(log.events[0].exitCode, c.code) << c.line;
        EXPECT_TRUE(log.unreadableLines.empty()) << c.line;
    }
}

TEST(LogReader, DamagedLinesAreCountedNotFatal) {
    // Each entry breaks one rule of an otherwise plausible line. Dates must exist in the calendar,
    // fields have two digits and a dash between them, and a space follows the stamp. The two
    // rulers differ in length from the one accepted in the leap day test, and the headers lack
    // their closing stars or their seconds.
    const char* damaged[] = {
        "12-21-92 14:05",                                     // cut short
        "12-21-92 14:05:33",                                  // stamp alone
        "12-21-92 14:05:33 Incoming BBS Call!",               // no CONNECT line
        "12-21-92 14:05:33 Incoming bbs Call! CONNECT 2400",  // kinds are written in one case
        "12-21-92 14:05:33 Nightly Errorlevel = ",            // no code
        "12-21-92 14:05:33 Nightly Errorlevel = 5x",
        "12-21-92 14:05:33 Nightly Errorlevel = 1234567890",
        "12-21-92 14:05:33 Nightly",
        "12-21-92 14:05:33Nightly Errorlevel = 5",
        "00-21-92 14:05:33 Incoming BBS Call! CONNECT 2400",  // month 0
        "02-30-92 14:05:33 Incoming BBS Call! CONNECT 2400",  // no 30th of February
        "02-29-93 14:05:33 Incoming BBS Call! CONNECT 2400",  // 1993 is no leap year
        "12-21-92 24:00:00 Incoming BBS Call! CONNECT 2400",
        "12-21-92 23:60:00 Incoming BBS Call! CONNECT 2400",
        "12/21/92 14:05:33 Incoming BBS Call! CONNECT 2400",
        "1-21-92 14:05:33 Incoming BBS Call! CONNECT 2400",
        "===========================================================",
        "=============================================================",
        "*** LOG STARTED 12-21-92 14:05:33",
        "*** LOG STARTED 12-21-92 14:05 ***",
        "RING",
    };
    for (const char* line : damaged) {
        const LogContents log = ReadLog(std::string(line) + "\r\n");
        // The text holds a single line, so the number reported must be 1, and nothing of the
        // damaged line may leak into a record.
        EXPECT_EQ(log.unreadableLines, std::vector<std::size_t>{1}) << line;
        EXPECT_TRUE(log.calls.empty() && log.events.empty() && log.logStarts.empty()) << line;
    }
}

TEST(LogReader, LeapDayAndBothHeaderFormsAreRead) {
    const LogContents log = ReadLog(
        "============================================================\r\n"
        "           *** LOG STARTED 02-29-00 00:00:00 ***\r\n"
        "*** LOG STARTED 02-29-96 23:59:59 ***\r\n"
        "02-29-00 12:00:00 Incoming BBS Call! CONNECT 2400\r\n");
    // Year 00 is read as 2000, which is a leap year because it divides by 400, so 29 February is a
    // valid date there. The ruler and the indentation before a header are accepted too.
    EXPECT_TRUE(log.unreadableLines.empty());
    ASSERT_EQ(log.logStarts.size(), 2u);
    EXPECT_EQ(log.logStarts[1].date, year_month_day{1996y / February / 29});
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].when.date, year_month_day{2000y / February / 29});
}

TEST(LogReader, LineEndsCountLinesAsAnEditorDoes) {
    // CR LF, LF alone, a blank line, no line end on the last line.
    const LogContents log = ReadLog(
        "01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n"
        "\r\n"
        "bad\n"
        "01-01-93 11:00:00 Incoming BBS Call! CONNECT 2400\n"
        "bad");
    // The blank line is counted but is not called unreadable, which is why the two bad lines are 3
    // and 5.
    EXPECT_EQ(log.lines, 5u);
    EXPECT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.unreadableLines, (std::vector<std::size_t>{3, 5}));
}

TEST(LogReader, TrailingCtrlZIsTheEndOfTextNotALine) {
    // 0x1A is the DOS end-of-text mark. Treated as text, it would form a second line and be
    // reported as unreadable.
    const LogContents log = ReadLog("01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n\x1A");
    EXPECT_EQ(log.lines, 1u);
    EXPECT_TRUE(log.unreadableLines.empty());
}

TEST(LogReader, PiecesOfAnySizeReadAsTheWholeText) {
    // Every split of the fixture into pieces of one size gives the same
    // records as the whole, line ends and the end-of-text mark included.
    const std::string text = Fixture() + "01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n\x1A\x1A";
    const LogContents whole = ReadLog(text);
    // Size 1 puts CR and LF into different pieces, and the odd sizes cut stamps and words at
    // shifting places, so the reader has to carry its state from one Feed to the next.
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        LogReader reader;
        // substr shortens the last piece by itself when fewer than size bytes remain.
        for (std::size_t at = 0; at < text.size(); at += size) reader.Feed(std::string_view(text).substr(at, size));
        const LogContents pieces = reader.Finish();
        EXPECT_EQ(pieces.lines, whole.lines) << size;
        EXPECT_EQ(pieces.calls.size(), whole.calls.size()) << size;
        EXPECT_EQ(pieces.events.size(), whole.events.size()) << size;
        EXPECT_EQ(pieces.unreadableLines, whole.unreadableLines) << size;
    }
}

TEST(LogReader, OverlongLineIsUnreadableAndItsNeighboursStillCount) {
    const std::string call = "01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n";
    struct Case {
        std::string middle;
        std::vector<std::size_t> unreadable;
    };
    const std::string stamped = "01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400";
    // The padding fills the first line to exactly LongestLine characters, the second is one over,
    // and the third starts with a perfectly good call. Its readable beginning must not turn a line
    // that was cut off into a record.
    const Case cases[] = {
        // The longest line kept is read as any other.
        {stamped + std::string(LogReader::LongestLine - stamped.size(), ' ') + "\n", {}},
        {std::string(LogReader::LongestLine + 1, 'x') + "\n", {2}},
        {stamped + std::string(3 * LogReader::LongestLine, ' ') + "\r\n", {2}},
    };
    for (const Case& c : cases) {
        LogReader reader;
        reader.Feed(call);
        // In small pieces, as a stream brings it.
        for (std::size_t at = 0; at < c.middle.size(); at += 1000)
            reader.Feed(std::string_view(c.middle).substr(at, 1000));
        // This call starts right after the overlong line, so it is read correctly only if the
        // reader finds its way back at the line end.
        reader.Feed(call);
        const LogContents log = reader.Finish();
        EXPECT_EQ(log.lines, 3u);
        // The middle line is either a third call or the one unreadable line, so the two figures
        // add up to 3.
        EXPECT_EQ(log.calls.size(), 3u - c.unreadable.size());
        EXPECT_EQ(log.unreadableLines, c.unreadable);
    }
}

TEST(LogReader, EndOfTextMarkAfterALongLastLineIsStillDropped) {
    const std::string last = "01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400";
    // The marks alone run to twice the longest line, yet they do not count towards its length.
    const LogContents marked = ReadLog(last + std::string(2 * LogReader::LongestLine, '\x1A'));
    EXPECT_EQ(marked.calls.size(), 1u);
    EXPECT_TRUE(marked.unreadableLines.empty());
    // One more character after the marks makes them part of the line, which is then too long. What
    // a run of marks means is therefore settled by what follows it, not when it is met.
    const LogContents notMarked = ReadLog(last + std::string(2 * LogReader::LongestLine, '\x1A') + "x");
    EXPECT_EQ(notMarked.unreadableLines, (std::vector<std::size_t>{1}));
}

TEST(LogReader, EmptyLogHasNothing) {
    const LogContents log = ReadLog("");
    EXPECT_EQ(log.lines, 0u);
    EXPECT_TRUE(log.calls.empty() && log.events.empty() && log.unreadableLines.empty());
}

// Years 80 to 99 belong to the 1900s and 0 to 79 to the 2000s.
TEST(LogReader, TwoDigitYearsTurnAtEighty) {
    EXPECT_EQ(FullYear(80), 1980);
    EXPECT_EQ(FullYear(99), 1999);
    EXPECT_EQ(FullYear(0), 2000);
    EXPECT_EQ(FullYear(79), 2079);
}

TEST(LogReader, IsoDatesAreCheckedAndWritten) {
    EXPECT_EQ(ParseIsoDate("1999-12-31"), year_month_day{1999y / December / 31});
    EXPECT_EQ(ParseIsoDate("2000-02-29"), year_month_day{2000y / February / 29});
    // The form is exact: four, two and two digits, dashes between them and nothing after. A
    // well-formed date must also exist, and 1999 has no 29 February.
    for (const char* wrong : {"1999-02-29", "1999-13-01", "1999-12-1", "99-12-01", "1999/12/01", "1999-12-01x", ""}) {
        EXPECT_EQ(ParseIsoDate(wrong), std::nullopt) << wrong;
    }
    // Month and day are padded with a zero to two digits.
    EXPECT_EQ(IsoDate(year_month_day{2000y / January / 3}), "2000-01-03");
}

}  // namespace
}  // namespace stats
