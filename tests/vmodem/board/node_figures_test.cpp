// The board's node figures, pure: where korvex-stats is, what it is asked,
// what of its output is kept, and its JSON (or its failure) in the board's
// own form.
#include "tools/vmodem/board/node_figures.h"

#include <gtest/gtest.h>

#include <string>

namespace vmodem::board {
namespace {

// All up to the last slash is kept and the file name replaced, whatever the modem's program is
// called. A program in the root keeps its "/", and a bare name gives "./", so that the result
// holds a slash and is not searched for along PATH.
TEST(StatsProgram, IsTheOneBesideTheModem) {
    EXPECT_EQ(StatsProgramBeside("/usr/local/bin/korvex-vmodem"), "/usr/local/bin/korvex-stats");
    EXPECT_EQ(StatsProgramBeside("/work/build/tools/vmodem"), "/work/build/tools/korvex-stats");
    EXPECT_EQ(StatsProgramBeside("/vmodem"), "/korvex-stats");
    EXPECT_EQ(StatsProgramBeside("vmodem"), "./korvex-stats");
}

TEST(Periods, AreTodayAndTheFirstOfItsMonth) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so these fields mean 9 January 2026; month
    // and day must come out padded to two digits.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 9;
    const Periods periods = PeriodsOf(local);
    EXPECT_EQ(periods.today, "2026-01-09");
    EXPECT_EQ(periods.month, "2026-01-01");
}

// The directory here is named like an option. The "--" before it ends the options, so "--help" is
// taken as an operand.
TEST(StatsArguments, AskForJsonSinceTheDayAndNeverReadTheDirectoryAsAnOption) {
    EXPECT_EQ(StatsArguments("/bin/korvex-stats", "--help", "2026-01-01"),
              (std::vector<std::string>{"/bin/korvex-stats", "--json", "--since", "2026-01-01", "--", "--help"}));
}

// With a bound of 5, "abc" and "de" fill it exactly, which is no overflow yet; the next byte is
// refused and sets the flag for good. A piece that crosses the bound is kept in part: "abcdef"
// into 4 leaves "abcd" and returns false.
TEST(BoundedText, KeepsUpToItsBoundAndTellsWhatWasCut) {
    BoundedText text(5);
    EXPECT_TRUE(text.Append("abc"));
    EXPECT_TRUE(text.Append("de"));
    EXPECT_FALSE(text.Overflowed());
    EXPECT_FALSE(text.Append("f"));
    EXPECT_TRUE(text.Overflowed());
    EXPECT_FALSE(text.Append("g"));
    EXPECT_EQ(text.Text(), "abcde");
    BoundedText once(4);
    EXPECT_FALSE(once.Append("abcdef"));
    EXPECT_EQ(once.Text(), "abcd");
}

// The shape korvex-stats --json prints, with every member the board reads.
std::string Report(const std::string& days, const std::string& speeds) {
    // Builds the 24 keys "00" to "23". Hour 09 holds the 2 BBS calls and hour 21 the 1 fax call,
    // in step with the totals below.
    std::string hours;
    for (int hour = 0; hour < 24; ++hour) {
        char key[8];
        std::snprintf(key, sizeof key, "%02d", hour);
        hours += std::string(hour ? ", " : "") + "\"" + key + "\": {\"bbs\": " + (hour == 9 ? "2" : "0") +
                 ", \"fax\": " + (hour == 21 ? "1" : "0") + "}";
    }
    // The days and speeds are pasted in as they are: days as the members of an object without its
    // braces, speeds as the elements of an array without its brackets. Two empty strings still
    // make a whole, valid report.
    return "{\n  \"source\": \"n1/KORVEX.LOG\",\n  \"since\": \"2026-01-01\",\n  \"bbs_calls\": 2,\n"
           "  \"fax_calls\": 1,\n  \"events_run\": 3,\n  \"unreadable_lines\": 1,\n  \"days\": {" +
           days + "},\n  \"hours\": {" + hours + "},\n  \"speeds\": [" + speeds + "],\n  \"events\": []\n}\n";
}

// A run that ended by itself: the signal, the timeout and the overflow keep their defaults, so the
// exit code and the two texts alone decide.
RunOutcome Ended(std::string out, int code = 0, std::string errors = {}) {
    RunOutcome run;
    run.exitCode = code;
    run.out = std::move(out);
    run.errors = std::move(errors);
    return run;
}

TEST(Figures, AreTheCountsTheDaysTheHoursAndTheSpeedsOfTheReport) {
    const auto figures =
        FiguresOf(Ended(Report(R"("2026-01-01": {"bbs": 2, "fax": 0}, "2026-01-02": {"bbs": 0, "fax": 1})",
                               R"({"speed": 2400, "calls": 2}, {"speed": null, "calls": 1})")));
    // Stops here when the figures are a message, since taking the JSON out of the variant would
    // then throw. The message is fetched only on that failure.
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(figures)) << std::get<std::string>(figures);
    const nlohmann::json& got = std::get<nlohmann::json>(figures);
    EXPECT_EQ(got["bbs"], 2);
    EXPECT_EQ(got["fax"], 1);
    EXPECT_EQ(got["events"], 3);
    EXPECT_EQ(got["unreadable"], 1);
    // The report's objects become bare arrays: a day is [date, bbs, fax], an hour is [bbs, fax] at
    // its own index, and a speed is [speed, calls], where an unknown speed stays null.
    EXPECT_EQ(got["days"], nlohmann::json::parse(R"([["2026-01-01", 2, 0], ["2026-01-02", 0, 1]])"));
    ASSERT_EQ(got["hours"].size(), 24u);
    EXPECT_EQ(got["hours"][9], nlohmann::json::parse("[2, 0]"));
    EXPECT_EQ(got["hours"][21], nlohmann::json::parse("[0, 1]"));
    EXPECT_EQ(got["speeds"], nlohmann::json::parse("[[2400, 2], [null, 1]]"));
}

// A run and the exact words the sysop is to read about it.
struct FailureCase {
    const char* name;
    RunOutcome run;
    const char* message;
};

void PrintTo(const FailureCase& test, std::ostream* out) { *out << test.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AreToldInWordsForTheSysop) {
    const auto figures = FiguresOf(GetParam().run);
    ASSERT_TRUE(std::holds_alternative<std::string>(figures));
    EXPECT_EQ(std::get<std::string>(figures), GetParam().message);
}

// A run ended by a signal. Its output is a complete valid report, so a case would fail if the
// figures were read before the signal was looked at.
RunOutcome Killed(int signal, bool timedOut, bool overflowed) {
    RunOutcome run;
    run.signal = signal;
    run.timedOut = timedOut;
    run.overflowed = overflowed;
    run.out = Report("", "");  // what it printed before counts for nothing
    return run;
}

// A failed run gives the last line of its errors without the "korvex-stats: " prefix, control
// bytes turned into '?'; with no errors, the exit status. The timeout and the output bound are
// told ahead of signal 9, which they share; signal 15 alone is named as Terminated. The later rows
// exit with 0 and print something the board must not half accept, such as a report cut at 100
// bytes or one hour of the 24.
INSTANTIATE_TEST_SUITE_P(
    Board, Failures,
    ::testing::Values(
        FailureCase{"ItsLastComplaint",
                    Ended("", 1,
                          "korvex-stats: 3 unreadable lines\nkorvex-stats: cannot read the log: n2/KORVEX.LOG: No "
                          "such file or directory\n"),
                    "cannot read the log: n2/KORVEX.LOG: No such file or directory"},
        FailureCase{"ControlsInTheComplaintMadeHarmless", Ended("", 1, "korvex-stats: bad\x1b[2Jname\n"),
                    "bad?[2Jname"},
        FailureCase{"ASilentFailure", Ended("", 2), "korvex-stats failed (exit status 2)"},
        FailureCase{"AFailureWithFiguresPrinted", Ended(Report("", ""), 1), "korvex-stats failed (exit status 1)"},
        FailureCase{"TooSlow", Killed(9, true, false), "korvex-stats took too long and was stopped"},
        FailureCase{"TooMuchOutput", Killed(9, false, true), "korvex-stats printed more than the board takes"},
        FailureCase{"KilledFromOutside", Killed(15, false, false), "korvex-stats was killed (Terminated)"},
        FailureCase{"NotJson", Ended("Calls a day\n####\n"), "korvex-stats gave figures the board cannot read"},
        FailureCase{"CutShort", Ended(Report("", "").substr(0, 100)),
                    "korvex-stats gave figures the board cannot read"},
        FailureCase{"ANegativeCount", Ended(R"({"bbs_calls": -1})"), "korvex-stats gave figures the board cannot read"},
        FailureCase{"AnHourMissing", Ended(R"({"bbs_calls": 0, "fax_calls": 0, "events_run": 0, "unreadable_lines": 0,
                                              "days": {}, "hours": {"00": {"bbs": 0, "fax": 0}}, "speeds": []})"),
                    "korvex-stats gave figures the board cannot read"},
        FailureCase{"ADayOfAnotherShape", Ended(Report(R"("2026-01-01": [1, 2])", "")),
                    "korvex-stats gave figures the board cannot read"},
        FailureCase{"ASpeedAsText", Ended(Report("", R"({"speed": "2400", "calls": 1})")),
                    "korvex-stats gave figures the board cannot read"}));

}  // namespace
}  // namespace vmodem::board
