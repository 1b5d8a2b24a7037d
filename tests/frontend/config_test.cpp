/*
 * Checks how the front end reads KORVEX.CFG and how a run ends when that file can't be read. Many
 * cases go through ReadConfigFile, which boots a test machine, writes the text and calls
 * ReadConfiguration. The outcome is then read from the global FrontEnd, so the file has to be
 * written before the read. Two parameterized suites cover the port line and the screen saver
 * delay. Other cases start the whole program through harness::RunFrontEnd and look at its exit
 * code, screen and standard error.
 */
#include "frontend/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frontend/state.h"
#include "platform/console.h"
#include "tests/support/case_names.h"
#include "tests/support/front_end_harness.h"
#include "tests/support/test_machine.h"
#include "winlib/frames.h"
#include "winlib/windows.h"

namespace {

// Returns nothing: callers look at FrontEnd afterwards. The file is written before
// ReadConfiguration runs because a missing one ends the program, as the missing file cases show.
void ReadConfigFile(std::string_view content) {
    test::Boot();
    InitWindowLibrary();
    test::WriteFile("KORVEX.CFG", content);
    ReadConfiguration();
}

struct PortLineCase {
    std::string name;
    std::string content;
    int16_t port;
};

class ConfigPortTest : public ::testing::TestWithParam<PortLineCase> {};

TEST_P(ConfigPortTest, KeyIsTwoCharactersThenOneSkipped) {
    ReadConfigFile(GetParam().content);
    EXPECT_EQ(FrontEnd.settings.port, GetParam().port);
}

// The value starts at the fourth character, so "CM2" has an empty value and reads as 0. A value
// that is not wholly a number, such as "2 ", or that does not fit 16 bits, such as 70000, also
// gives 0. Ctrl-Z ends the text, so the CM=3 behind it is not seen. That literal is split because
// the C would otherwise be taken as a further digit of the hex escape \x1A.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigPortTest,
    ::testing::Values(PortLineCase{"EqualsSign", "CM=2\r\n", 2}, PortLineCase{"Blank", "CM 2\r\n", 2},
                      PortLineCase{"AnyThirdCharacter", "CM:2\r\n", 2}, PortLineCase{"NoSeparator", "CM2\r\n", 0},
                      PortLineCase{"LowerCaseKey", "cm=2\r\n", 0}, PortLineCase{"TrailingBlank", "CM=2 \r\n", 0},
                      PortLineCase{"LastLineWins", "CM=1\r\nCM=3\r\n", 3},
                      PortLineCase{"RemarksAnywhere", "; remark\r\n\r\nC\r\nCM=4\r\nXX=9\r\n", 4},
                      PortLineCase{"NoLineEndAtTheEnd", "RC=1\r\nCM=5", 5},
                      PortLineCase{"CrOnlyLineEnds", "RC=1\rCM=6\r", 6},
                      // Written with a Linux editor.
                      PortLineCase{"LfOnlyLineEnds", "CM=7\nRC=1\n", 7},
                      PortLineCase{"MixedLineEnds", "RC=1\nCM=8\r\nST=0\n", 8},
                      PortLineCase{"HexNumber", "CM=$2\r\n", 2}, PortLineCase{"Negative", "CM=-1\r\n", -1},
                      PortLineCase{"OutOfRange", "CM=70000\r\n", 0},
                      PortLineCase{"TextAfterCtrlZIsIgnored",
                                   "CM=2\r\n\x1A"
                                   "CM=3\r\n",
                                   2}),
    [](const auto& info) { return info.param.name; });

// An empty value still becomes a bare CR LF, and so does MR, a key with nothing at all behind it.
TEST(Config, ModemStringsGetCrLfAndKeepTheirBlanks) {
    ReadConfigFile("MI=ATZ\r\nAS= ATA \r\nMO=\r\nMR\r\n");
    EXPECT_EQ(FrontEnd.settings.initString, "ATZ\r\n");
    EXPECT_EQ(FrontEnd.settings.answerString, " ATA \r\n");
    EXPECT_EQ(FrontEnd.settings.menuString, "\r\n");
    EXPECT_EQ(FrontEnd.settings.quitString, "\r\n");
}

// Without its line a string gets no CR LF either, so a missing line can be told from an empty
// value.
TEST(Config, MissingModemStringStaysEmpty) {
    ReadConfigFile("CM=1\r\n");
    EXPECT_TRUE(FrontEnd.settings.initString.Empty());
    EXPECT_TRUE(FrontEnd.settings.answerString.Empty());
}

// Unlike the modem strings, these two get no CR LF added, and their trailing blanks stay.
TEST(Config, BbsFieldsAreTakenExactly) {
    ReadConfigFile("BB=C:\\BBS\\RUN.BAT  \r\nCP=-p \r\n");
    EXPECT_EQ(FrontEnd.settings.bbsCommand, "C:\\BBS\\RUN.BAT  ");
    EXPECT_EQ(FrontEnd.settings.portPrefix, "-p ");
}

TEST(Config, LongLineKeepsItsFirst255CharactersAndTheNextLineIsRead) {
    ReadConfigFile("MI=" + harness::Repeat(10000, 'A') + "\r\nCM=2\r\n");
    // "MI=" uses up three of the 255 characters kept, which leaves 252 for the value; CR LF is
    // added after the cut.
    EXPECT_EQ(FrontEnd.settings.initString, harness::Repeat(252, 'A') + "\r\n");
    EXPECT_EQ(FrontEnd.settings.port, 2);
}

struct SaverCase {
    std::string name;
    std::string content;
    int16_t delay;
    bool enabled;
};

class ConfigSaverTest : public ::testing::TestWithParam<SaverCase> {};

TEST_P(ConfigSaverTest, SaverIsEnabledByANonZeroDelay) {
    ReadConfigFile(GetParam().content);
    EXPECT_EQ(FrontEnd.settings.saverDelay, GetParam().delay);
    EXPECT_EQ(FrontEnd.saverEnabled, GetParam().enabled);
}

// The test is for non-zero, not for positive, so -1 enables the saver. "60 " is not a number,
// reads as 0 and leaves it off.
INSTANTIATE_TEST_SUITE_P(Delays, ConfigSaverTest,
                         ::testing::Values(SaverCase{"Sixty", "ST=60\r\n", 60, true},
                                           SaverCase{"TrailingBlank", "ST=60 \r\n", 0, false},
                                           SaverCase{"NoStLine", "CM=1\r\n", 0, false},
                                           SaverCase{"LaterZeroWins", "ST=30\r\nST=0\r\n", 0, false},
                                           SaverCase{"Negative", "ST=-1\r\n", -1, true}),
                         [](const auto& info) { return info.param.name; });

TEST(Config, EmptyFileGivesAllDefaults) {
    ReadConfigFile("");
    EXPECT_EQ(FrontEnd.settings.port, 0);
    EXPECT_EQ(FrontEnd.settings.ringsToAnswer, 0);
    EXPECT_FALSE(FrontEnd.saverEnabled);
}

TEST(Config, BinaryFileIsReadWithoutHarm) {
    std::string junk;
    // Since 37 is odd, the low byte runs through all 256 values in 256 steps. Ctrl-Z first comes
    // at i = 35: 35 * 37 + 11 = 1306, whose low byte is 0x1A.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    ReadConfigFile(junk + "\r\nRC=3\r\n");
    EXPECT_EQ(FrontEnd.settings.ringsToAnswer, 0);  // after the Ctrl-Z in the junk
}

TEST(Config, GeometryShadowAndModemStateAreSet) {
    test::Boot();
    InitWindowLibrary();
    test::WriteFile("KORVEX.CFG", "CM=1\r\n");
    // Stale values from an earlier run; reading the configuration has to clear all four.
    FrontEnd.modemLine = "RIN";
    FrontEnd.lastChar = 'N';
    FrontEnd.quitRequested = true;
    FrontEnd.ringCount = 3;
    ReadConfiguration();
    EXPECT_EQ(FrontEnd.geometry.rows, 25);
    EXPECT_EQ(FrontEnd.geometry.columns, 80);
    // Halves are rounded down: 25 / 2 gives 12.
    EXPECT_EQ(FrontEnd.geometry.halfRows, 12);
    EXPECT_EQ(FrontEnd.geometry.halfColumns, 40);
    EXPECT_EQ(ShadowAttr, 0x08);
    EXPECT_EQ(ShadowType, 2);
    EXPECT_TRUE(FrontEnd.modemLine.Empty());
    EXPECT_EQ(FrontEnd.lastChar, 0);
    EXPECT_EQ(FrontEnd.ringCount, 0);
    EXPECT_FALSE(FrontEnd.quitRequested);
}

TEST(Config, GeometryFollowsALargerScreen) {
    test::Boot({.rows = 50, .columns = 132});
    InitWindowLibrary();
    test::WriteFile("KORVEX.CFG", "CM=1\r\n");
    ReadConfiguration();
    EXPECT_EQ(FrontEnd.geometry.rows, 50);
    EXPECT_EQ(FrontEnd.geometry.columns, 132);
    EXPECT_EQ(FrontEnd.geometry.halfRows, 25);
    EXPECT_EQ(FrontEnd.geometry.halfColumns, 66);
}

TEST(Config, ReadingLoadsTheStatusFile) {
    test::Boot();
    InitWindowLibrary();
    test::WriteFile("KORVEX.CFG", "CM=1\r\n");
    test::WriteFile("KORVEX.STS", "4\r\n5\r\n6\r\n");
    ReadConfiguration();
    // Counters are stored one to a line: 4 is the first line and 6 the third.
    EXPECT_EQ(FrontEnd.counters.bbsCalls, 4);
    EXPECT_EQ(FrontEnd.counters.eventsRun, 6);
}

TEST(Config, MissingFileEndsWithItsMessageAndCodeZero) {
    test::Boot();
    // A screen full of x makes the blank third row below proof that the screen was cleared.
    test::FillScreen('x', 0x07);
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(harness::ScreenText(1, 1, 36), "KORVEX Configuation File Not Found! ");
    EXPECT_EQ(harness::ScreenText(2, 1, 23), "Program terminating... ");
    EXPECT_EQ(harness::ScreenText(3, 1, 80), harness::Repeat(80, ' '));
    EXPECT_TRUE(test::CursorShown());
    EXPECT_FALSE(test::FileThere("KORVEX.STS"));
    EXPECT_FALSE(test::FileThere("KORVEX.LOG"));
    // No call to the FOSSIL driver means the run ended before the serial port was touched.
    EXPECT_TRUE(test::FossilCalls().empty());
}

TEST(Config, MissingFileSaysOnStandardErrorThatTheStartUpFailedAndWhere) {
    test::Boot();
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    // The wrapper tells a failed start from a terminate by this line.
    EXPECT_EQ(test::ExitNoteLines(),
              "korvex: start-up failed: KORVEX.CFG not found in " + std::filesystem::current_path().string() + "\n");
}

// The exit code is 0 here as well, so the empty note is the only difference checked between this
// ending and a failed start.
TEST(Config, TerminateSaysNothingOnStandardError) {
    test::Boot();
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    harness::Script({{1, [] { test::PushExtended(0x2D); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(test::ExitNoteLines(), "");
}

TEST(Config, DirectoryNamedLikeTheFileCountsAsMissing) {
    test::Boot();
    // The name exists on disk, so a plain check for existence would not be enough to pass this.
    std::filesystem::create_directory("KORVEX.CFG");
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(harness::ScreenText(1, 1, 35), "KORVEX Configuation File Not Found!");
}

}  // namespace
