// Program runs on the Linux machine: arguments, exit status, and the child's
// output interpreted into video memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_hooks.h"
#include "platform/posix/cga_colour.h"
#include "platform/posix/child_keys.h"
#include "platform/posix/parameter_guard.h"
#include "platform/posix/program_arguments.h"
#include "tests/support/file_test_kit.h"

namespace fs = std::filesystem;
using posix::ChildKeys;
using namespace std::chrono_literals;

namespace {

// --- the command tail ------------------------------------------------------------

struct TailCase {
    const char* tail;
    // Expected without the program's own name. A leading /C or /c, with or without a blank before
    // it, becomes -c and the rest of the line stays one argument, so "/c echo  two  blanks" gives
    // two arguments and keeps its double blanks.
    std::vector<std::string> arguments;
};

class Tails : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tails, BecomeArguments) { EXPECT_EQ(posix::ProgramArguments(GetParam().tail), GetParam().arguments); }

// The switch counts when a blank or the end of the tail follows it: "/C" alone gives -c with an
// empty argument, while "/CX" and "/W" pass as plain words. Without the switch, blanks and tabs
// separate, and those at either end add no empty argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tails,
    ::testing::Values(TailCase{"/C ls -l", {"-c", "ls -l"}},
                      TailCase{"/c echo  two  blanks", {"-c", "echo  two  blanks"}},
                      TailCase{" /C DIR/W", {"-c", "DIR/W"}}, TailCase{"/C ", {"-c", ""}}, TailCase{"/C", {"-c", ""}},
                      TailCase{" ARG", {"ARG"}}, TailCase{"a  b\tc ", {"a", "b", "c"}}, TailCase{"", {}},
                      TailCase{"/CX", {"/CX"}}, TailCase{"/W", {"/W"}},
                      // Typed in code page 437, handed on in UTF-8.
                      TailCase{"/C echo caf\x82 > \x82.txt", {"-c", "echo caf\xC3\xA9 > \xC3\xA9.txt"}},
                      TailCase{" B\x81ro \xE1", {"B\xC3\xBCro", "\xC3\x9F"}}));

// --- colours ---------------------------------------------------------------------

struct RgbCase {
    uint8_t r, g, b;
    // The number as the low half of an attribute holds it: 1 is blue, 2 green, 4 red, and 8 adds
    // intensity.
    uint8_t cga;
};

class Colours : public ::testing::TestWithParam<RgbCase> {};

TEST_P(Colours, NearestCgaColour) {
    EXPECT_EQ(posix::NearestCgaColour(GetParam().r, GetParam().g, GetParam().b), GetParam().cga);
}

// Exact palette colours come back as themselves and the others go to the nearest entry: grey 0x70
// is 0x1B above dark grey 0x55 but 0x3A below light grey 0xAA, so it becomes 8.
INSTANTIATE_TEST_SUITE_P(Cases, Colours,
                         ::testing::Values(RgbCase{0, 0, 0, 0}, RgbCase{0xAA, 0x55, 0x00, 6},
                                           RgbCase{0xFF, 0xFF, 0xFF, 15}, RgbCase{0x55, 0x55, 0xFF, 9},
                                           RgbCase{0xC0, 0x00, 0x00, 4}, RgbCase{0xFF, 0x40, 0x40, 12},
                                           RgbCase{0x70, 0x70, 0x70, 8}, RgbCase{0xB0, 0xB0, 0xB0, 7}));

TEST(Colours, AnsiOrderSwapsRedAndBlue) {
    // ANSI has red in bit 0 and blue in bit 2, the CGA the reverse, so those two bits change
    // places while green and intensity stay: 1 becomes 4, 3 becomes 6, 12 becomes 9, and 5, with
    // both set, stays 5.
    const std::vector<uint8_t> cga{0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (uint8_t ansi = 0; ansi < 16; ++ansi) EXPECT_EQ(posix::CgaFromAnsi(ansi), cga[ansi]) << int(ansi);
}

// --- keys to the child -------------------------------------------------------------

using Piece = ChildKeys::Piece;
using Key = ChildKeys::CursorKey;

// A piece holds either raw bytes or a cursor key. This helper and the next leave the other half
// empty, so that whole pieces compare equal.
Piece Bytes(std::string text) { return Piece{std::move(text), std::nullopt, 0}; }
Piece CursorKey(Key key, uint8_t modifiers = 0) { return Piece{std::string(), key, modifiers}; }

struct KeysCase {
    std::string input;
    std::vector<Piece> pieces;
};

class Keys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(Keys, PassAsTheyComeButForKorvexOwnModes) {
    ChildKeys keys;
    const auto start = ChildKeys::Clock::now();
    const std::string& input = GetParam().input;
    keys.Feed(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()), start);
    // Expiring exactly at the end of the wait releases a sequence still open, such as a bare Esc,
    // so the single Take below sees the whole input.
    keys.Expire(start + ChildKeys::EscapeWait);
    EXPECT_EQ(keys.Take(), GetParam().pieces);
}

// Cursor keys are recognised after both "Esc [" and "Esc O". The modifier parameter is one more
// than the mask, so 5 gives 4. Mouse reports vanish, paste brackets go but their text stays, and
// other sequences pass as bytes. A control byte inside an unfinished sequence sends what was held
// on as it came.
INSTANTIATE_TEST_SUITE_P(Cases, Keys,
                         ::testing::Values(KeysCase{"ls -l\r", {Bytes("ls -l\r")}}, KeysCase{"\x03", {Bytes("\x03")}},
                                           KeysCase{"\x1b[A", {CursorKey(Key::Up)}},
                                           KeysCase{"\x1bOB", {CursorKey(Key::Down)}},
                                           KeysCase{"a\x1b[1;5Cb", {Bytes("a"), CursorKey(Key::Right, 4), Bytes("b")}},
                                           KeysCase{"\x1b[H\x1b[F", {CursorKey(Key::Home), CursorKey(Key::End)}},
                                           KeysCase{"\x1b[<0;10;5M\x1b[<0;10;5mx", {Bytes("x")}},
                                           KeysCase{"\x1b[200~pasted\x1b[201~", {Bytes("pasted")}},
                                           KeysCase{"\x1b[5~\x1b[15~", {Bytes("\x1b[5~\x1b[15~")}},
                                           KeysCase{"\x1bx", {Bytes("\x1bx")}}, KeysCase{"\x1b", {Bytes("\x1b")}},
                                           KeysCase{"\x1b\x1b[D", {Bytes("\x1b"), CursorKey(Key::Left)}},
                                           KeysCase{"\x1b[\x03", {Bytes("\x1b[\x03")}}));

TEST(Keys, LoneEscWaitsForWhatMayFollowThenGoes) {
    ChildKeys keys;
    const auto start = ChildKeys::Clock::now();
    const uint8_t esc = 0x1B;
    keys.Feed(std::span(&esc, 1), start);
    // Halfway through the wait the Esc could still begin a cursor key, so nothing is handed out.
    // The deadline counts from the time given to Feed and is not moved by this early Expire.
    keys.Expire(start + ChildKeys::EscapeWait / 2);
    EXPECT_TRUE(keys.Take().empty());
    ASSERT_TRUE(keys.Deadline());
    EXPECT_EQ(*keys.Deadline(), start + ChildKeys::EscapeWait);
    const std::string rest = "[A";
    // The rest arrives in a second read, in time, and joins the held Esc to form one Up key. With
    // nothing held any more, there is no deadline either.
    keys.Feed(std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()), start + 1ms);
    EXPECT_EQ(keys.Take(), std::vector<Piece>{CursorKey(Key::Up)});
    EXPECT_FALSE(keys.Deadline());
}

TEST(Keys, LoneEscGoesAfterTwentyFiveMilliseconds) {
    ChildKeys keys;
    const auto start = ChildKeys::Clock::now();
    const uint8_t esc = 0x1B;
    keys.Feed(std::span(&esc, 1), start);
    // The limit is inclusive: at 24 ms the Esc is still held, at 25 ms it goes out as a plain
    // byte.
    keys.Expire(start + 24ms);
    EXPECT_TRUE(keys.Take().empty());
    keys.Expire(start + 25ms);
    EXPECT_EQ(keys.Take(), std::vector<Piece>{Bytes("\x1b")});
}

// --- runs ----------------------------------------------------------------------------

class ProgramRun : public posix::ScratchDirectoryTest {
protected:
    ProgramRun() : ScratchDirectoryTest("korvex-run-") {}
    void SetUp() override {
        // The base class goes first: the tests name files relative to the current directory and
        // find the same files through dir_, so the scratch directory has to be in place before a
        // command runs.
        ScratchDirectoryTest::SetUp();
        // Video memory and the cursor belong to the machine, not to the fixture. Without this
        // reset, text and colours from an earlier test would still be there.
        Fill(' ', 0x07);
        // The column comes first here, then the row: {0, 2} is the start of row 2.
        machine::SetScreenCursor({0, 0});
    }

    static int Rows() { return machine::Screen().rows; }
    static int Columns() { return machine::Screen().columns; }
    // Row and column count from 0 and must lie on the screen. A cell is two bytes, character then
    // attribute, so with 80 columns Cell(2, 0) lies 320 bytes in.
    static uint8_t* Cell(int row, int column) { return machine::Video() + (row * Columns() + column) * 2; }
    static void Fill(uint8_t ch, uint8_t attr) {
        for (int row = 0; row < Rows(); ++row)
            for (int column = 0; column < Columns(); ++column) {
                Cell(row, column)[0] = ch;
                Cell(row, column)[1] = attr;
            }
    }
    // Writes straight into video memory and leaves the console cursor alone, so a test that needs
    // the cursor after the text sets it separately. Text too long for its row would run on into
    // the next one.
    static void Put(int row, int column, std::string_view text, uint8_t attr = 0x07) {
        for (const char ch : text) {
            Cell(row, column)[0] = static_cast<uint8_t>(ch);
            Cell(row, column++)[1] = attr;
        }
    }
    static std::string RowText(int row) {
        std::string text;
        for (int column = 0; column < Columns(); ++column) text += static_cast<char>(Cell(row, column)[0]);
        // On a row of blanks the search returns npos, and npos + 1 wraps to 0, which gives an
        // empty string. Blanks before the text are kept.
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    // A copy of characters and attributes, so a snapshot taken before a run is not changed by it.
    static std::vector<uint8_t> Screen() {
        const uint8_t* video = machine::Video();
        return std::vector<uint8_t>(video, video + Rows() * Columns() * 2);
    }

    struct Result {
        bool ran;
        uint16_t exitCode, dosError;
    };
    static Result Run(std::string_view path, std::string_view tail) {
        // Zeroed first, so a field that RunProgram does not set reads as 0.
        Result result{};
        result.ran = machine::RunProgram(path, tail, result.exitCode, result.dosError);
        return result;
    }
};

struct ExitCase {
    const char* command;
    uint16_t exitCode;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one from ProgramRun.
class ExitStatus : public ProgramRun, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatus, IsTheChildsExitCode) {
    const Result result = Run("/bin/sh", GetParam().command);
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.dosError, 0);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
}

// A shell ended by a signal reports 128 plus its number, here 143 for SIGTERM. The last case
// reaches exit 7 only if standard input and standard output are both terminals; otherwise test
// leaves 1.
INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus,
                         ::testing::Values(ExitCase{"/C exit 0", 0}, ExitCase{"/C exit 3", 3},
                                           ExitCase{"/C exit 255", 255}, ExitCase{"/C kill -TERM $$", 128 + 15},
                                           ExitCase{"/C test -t 0 && test -t 1 && exit 7", 7}));

TEST_F(ProgramRun, ProgramThatCannotStartGivesTheDosError) {
    Put(0, 0, "/home/bbs>");
    const std::vector<uint8_t> before = Screen();
    const Result missing = Run("/nonexistent/program", "");
    EXPECT_FALSE(missing.ran);
    // DOS error 2 is "file not found"; 5, expected further down, is "access denied".
    EXPECT_EQ(missing.dosError, 2);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // run. It is created without execute permission, which makes the start fail.
    std::ofstream("plain.txt") << "not a program\n";
    const Result notExecutable = Run((dir_ / "plain.txt").string(), "");
    EXPECT_FALSE(notExecutable.ran);
    EXPECT_EQ(notExecutable.dosError, 5);
    // A failed start must leave the screen as it was. Comparing inside EXPECT_TRUE keeps a failure
    // from printing thousands of bytes.
    EXPECT_TRUE(Screen() == before);
}

TEST_F(ProgramRun, SlashCTailReachesTheInterpreterAsOneArgument) {
    // printf repeats its format for each argument, so the bars show where one ends. 'two three'
    // stays together because the shell, not the tail splitter, handles the quotes.
    ASSERT_TRUE(Run("/bin/sh", "/C printf '%s|' \"$0\" one 'two three' > args.txt").ran);
    std::ifstream in("args.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/bin/sh|one|two three|");
}

struct DirectoryCase {
    const char* command;
    bool moves;
    uint16_t exitCode;
};

class DirectoryChange : public ProgramRun, public ::testing::WithParamInterface<DirectoryCase> {};

// The current directory is the machine's, as on DOS: a cd run through the
// interpreter is still in force after it, whatever the line's exit status.
TEST_P(DirectoryChange, MadeByTheInterpreterStaysInForce) {
    // The blank in the name shows that the directory comes back whole and is not cut at a word.
    fs::create_directory(dir_ / "sub dir");
    // Taken before the run, because the run may change the current directory of this very process.
    const fs::path before = fs::current_path();
    const Result result = Run("/bin/sh", GetParam().command);
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    // canonical resolves symbolic links in the scratch path, as the system does for the current
    // directory; without it equal directories could compare unequal.
    EXPECT_EQ(fs::current_path(), GetParam().moves ? fs::canonical(dir_ / "sub dir") : before);
}

// The move holds even when a later command fails, and when the line ends in a backslash. A cd that
// fails leaves the old directory, and so does a line that ends the shell itself with exit.
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryChange,
                         ::testing::Values(DirectoryCase{"/C cd 'sub dir'", true, 0},
                                           DirectoryCase{"/C cd 'sub dir' && false", true, 1},
                                           DirectoryCase{"/C cd 'sub dir'; ls \\", true, 0},
                                           DirectoryCase{"/C cd /nonexistent", false, 2},
                                           DirectoryCase{"/C cd 'sub dir'; exit 4", false, 4}));

TEST_F(ProgramRun, OtherTailsAreSplitAtBlanks) {
    machine::SetScreenCursor({0, 2});
    // Split into two words, the tail comes back with the single blank that echo puts between its
    // arguments. Passed as one argument it would keep all three.
    ASSERT_TRUE(Run("/bin/echo", " first   second").ran);
    EXPECT_EQ(RowText(2), "first second");
}

TEST_F(ProgramRun, OutputLandsInVideoMemoryAtTheConsoleCursor) {
    Put(0, 0, "Type EXIT to return to KORVEX 600K available...");
    Put(1, 0, "/home/bbs>echo hello", 0x07);
    machine::SetScreenCursor({0, 2});
    ASSERT_TRUE(Run("/bin/sh", "/C echo hello").ran);
    EXPECT_EQ(RowText(0), "Type EXIT to return to KORVEX 600K available...");
    EXPECT_EQ(RowText(1), "/home/bbs>echo hello");
    EXPECT_EQ(RowText(2), "hello");
    EXPECT_EQ(Cell(2, 0)[1], 0x07);
    // The line end after "hello" moves the cursor from row 2 to the start of row 3.
    EXPECT_EQ(machine::ScreenCursor().row, 3);
    EXPECT_EQ(machine::ScreenCursor().column, 0);
}

// Whatever colours the screen ends in (the shell's window has a black
// frame), text the child writes without colours of its own is the console's
// light grey on black, and so is a line it scrolls in.
TEST(ParameterGuard, KeepsFifteenSeparatorsOfASequenceAcrossReads) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string passed;
    };
    const std::string fifteen(15, ';');
    // Fifteen separators pass in one sequence and later ones are dropped, while the other bytes go
    // through. With 8, then "12" and a high byte, then 8 more, the second group keeps 7.
    // Semicolons in plain text are not counted.
    const std::vector<Case> cases = {
        {"ShortListsPass", {"\x1b[1;2;3m", "text;;;"}, "\x1b[1;2;3mtext;;;"},
        {"SixteenthDropped", {"\x1b[" + fifteen + ";m"}, "\x1b[" + fifteen + "m"},
        {"ColonsCountToo", {"\x1b[?" + std::string(20, ':') + "10U"}, "\x1b[?" + std::string(15, ':') + "10U"},
        {"CountedAcrossReads", {"\x1b[" + std::string(10, ';'), std::string(10, ';') + "m"}, "\x1b[" + fifteen + "m"},
        {"DigitsAndHighBytesDoNotRestart",
         {"\x1b[" + std::string(8, ';') + "12\xC3" + std::string(8, ';') + "m"},
         "\x1b[" + std::string(8, ';') + "12\xC3" + std::string(7, ';') + "m"},
        {"AFinalByteRestarts",
         {"\x1b[" + fifteen + "m\x1b[" + fifteen + "m"},
         "\x1b[" + fifteen + "m\x1b[" + fifteen + "m"},
    };
    for (const Case& c : cases) {
        // A new guard for each case, since its count outlives a call to Filter; the reads of one
        // case share it, and their output is appended to the same string.
        posix::ParameterGuard guard;
        std::string out;
        for (const std::string& read : c.reads) guard.Filter(read, out);
        EXPECT_EQ(out, c.passed) << c.name;
    }
}

TEST_F(ProgramRun, ALongParameterListFromAProgramIsShownWithoutHarm) {
    // Sixteen separators and more overran the emulator's parameters.
    const Result result = Run("/bin/sh", "/C printf 'A\\033[;;;;;;;;;;;;;;;;;;;;;;;;mB\\033[?::::::::::::::::::10UC'");
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.exitCode, 0);
    // The three letters side by side show that the emulator found the end of both sequences: m
    // closes the first, U the second, and C is text again.
    EXPECT_EQ(RowText(0).substr(0, 3), "ABC");
}

TEST_F(ProgramRun, PlainOutputIsLightGreyOnBlackWhateverTheScreenEndsIn) {
    for (const uint8_t last : {0x00, 0x4E, 0x70, 0x8F, 0x11}) {
        Fill(' ', 0x07);
        // The bottom right cell gets a different attribute in each round; neither the child's text
        // nor the rows scrolled in may take it over.
        Cell(Rows() - 1, Columns() - 1)[1] = last;
        Put(0, 0, "/home/bbs>echo HELLO", 0x07);
        Put(0, 40, "coloured", 0x1E);
        machine::SetScreenCursor({0, static_cast<uint8_t>(Rows() - 2)});
        ASSERT_TRUE(Run("/bin/sh", "/C echo HELLO; echo; echo WORLD").ran);
        // On 25 rows, HELLO is written on row 23. The second and third line ends each scroll the
        // screen by one, so HELLO finishes on row 21 and WORLD, written on the bottom row, on row
        // 23.
        EXPECT_EQ(RowText(Rows() - 4), "HELLO") << int(last);
        EXPECT_EQ(RowText(Rows() - 2), "WORLD") << int(last);
        // These four rows take in both words, the empty line between them and the fresh bottom
        // row.
        for (int row = Rows() - 4; row < Rows(); ++row)
            for (int column = 0; column < 8; ++column)
                EXPECT_EQ(Cell(row, column)[1], 0x07)
                    << "row " << row << " column " << column << " after " << int(last);
    }
}

TEST_F(ProgramRun, OutputAtTheBottomScrollsTheWholeScreenUp) {
    // The shell's line end has left the cursor on a blank bottom row.
    for (int row = 0; row < Rows() - 1; ++row) Put(row, 0, "line " + std::to_string(row));
    machine::SetScreenCursor({0, static_cast<uint8_t>(Rows() - 1)});
    ASSERT_TRUE(Run("/bin/sh", "/C echo a; echo b").ran);
    EXPECT_EQ(RowText(0), "line 2");
    EXPECT_EQ(RowText(Rows() - 4), "line " + std::to_string(Rows() - 2));
    EXPECT_EQ(RowText(Rows() - 3), "a");
    EXPECT_EQ(RowText(Rows() - 2), "b");
    EXPECT_EQ(RowText(Rows() - 1), "");
    EXPECT_EQ(machine::ScreenCursor().row, Rows() - 1);
}

TEST_F(ProgramRun, ChildColoursBecomeCgaAttributes) {
    ASSERT_TRUE(Run("/bin/sh",
                    "/C printf '\\033[31mR\\033[1;34mB\\033[0;44mX\\033[0;7mV\\033[0;5;32mK"
                    "\\033[0;38;2;255;255;85mY\\033[0m\\342\\224\\202\\343\\201\\202'")
                    .ran);
    // The three bytes \342\224\202 are the UTF-8 form of the vertical box line, which is B3 in
    // code page 437.
    EXPECT_EQ(RowText(0).substr(0, 7), "RBXVKY\xB3");
    // Bold blue is 1 + 8 = 9. A blue background under the default grey gives 17h, reverse video
    // 70h, and blink adds 80h to green's 2. The 24-bit colour is exactly the CGA's yellow, 0Eh,
    // and the reset returns to 07h.
    const std::vector<uint8_t> attributes{0x04, 0x09, 0x17, 0x70, 0x82, 0x0E, 0x07};
    for (int column = 0; column < 7; ++column) EXPECT_EQ(Cell(0, column)[1], attributes[column]) << column;
    EXPECT_EQ(Cell(0, 7)[0], 0xFE);  // a character the PC has no glyph for
}

TEST_F(ProgramRun, ScreenTheChildDoesNotTouchStaysCellForCell) {
    for (int code = 0; code < 256 * 3; ++code) {
        const int row = code / Columns(), column = code % Columns();
        Cell(row, column)[0] = static_cast<uint8_t>(code);
        // Each character appears three times, and code / 256 shifts its attribute by one per
        // round: character 1 gets 07h, 08h and 09h.
        Cell(row, column)[1] = static_cast<uint8_t>(code * 7 + code / 256);  // a spread of attributes, blink too
    }
    machine::SetScreenCursor({0, 20});
    std::vector<uint8_t> before = Screen();
    for (int code = 0; code < 256 * 3; code += 256) before[code * 2] = ' ';  // 00h shows as a blank
    // Only moving the cursor: every cell is read back from the emulator.
    ASSERT_TRUE(Run("/bin/sh", "/C printf '\\033[23;1H'").ran);
    // The sequence counts rows from 1, the machine from 0, so 23 becomes 22.
    EXPECT_EQ(machine::ScreenCursor().row, 22);
    EXPECT_TRUE(Screen() == before);
    // Both loops run only if the comparison above has failed. They then name the first wrong
    // character or, if the characters agree, the first wrong attribute.
    for (int i = 0; i < 256 * 3 && Screen() != before; ++i)
        ASSERT_EQ(Screen()[i * 2], before[i * 2]) << "character " << i % 256;
    for (int i = 0; i < 256 * 3 && Screen() != before; ++i)
        ASSERT_EQ(Screen()[i * 2 + 1], before[i * 2 + 1]) << "attribute " << int(before[i * 2 + 1]);
}

TEST_F(ProgramRun, FullScreenProgramLeavingTheAlternateScreenGivesTheScreenBack) {
    Put(3, 0, "/home/bbs>nano KORVEX.CFG");
    machine::SetScreenCursor({0, 4});
    const std::vector<uint8_t> before = Screen();
    // The child clears, colours and writes on the alternate screen and moves the cursor there.
    // Leaving it must bring back the old cells with their attributes, and the cursor's row.
    ASSERT_TRUE(Run("/bin/sh",
                    "/C printf '\\033[?1049h\\033[2J\\033[44mEDITOR\\033[10;10H'; "
                    "printf '\\033[0m\\033[?1049l'")
                    .ran);
    EXPECT_TRUE(Screen() == before);
    EXPECT_EQ(machine::ScreenCursor().row, 4);
}

// Descriptors we hold open without close-on-exec (a status file, a pipe)
// stay ours: the program gets its terminal as 0, 1 and 2 and nothing else.
TEST_F(ProgramRun, ProgramGetsOnlyStandardInputOutputAndError) {
    std::ofstream("KORVEX.STS") << "0\r\n";
    const int file = ::open("KORVEX.STS", O_RDONLY);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so the test
    // also covers a descriptor far above the usual small ones.
    const int high = ::fcntl(file, F_DUPFD, 200);
    ASSERT_GE(file, 3);
    ASSERT_GE(high, 200);
    // The interpreter's descriptors, listed by a program it starts: its
    // terminal, and the copies it keeps itself around the redirection.
    ASSERT_TRUE(Run("/bin/sh", "/C ls -l /proc/$$/fd > fds.txt").ran);
    std::ifstream listed("fds.txt");
    int terminals = 0;
    for (std::string line; std::getline(listed, line);) {
        // Descriptors are links, which ls -l shows as "name -> target"; lines without an arrow,
        // such as the total, are skipped.
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        if (target.starts_with("/dev/pts/")) {
            ++terminals;
        } else if (!target.starts_with("/dev/shm/faketime_shm_")) {  // libfaketime's own, in the shell
            EXPECT_TRUE(target.ends_with("/fds.txt")) << line;
        }
    }
    // Standard output goes to the file during the listing, so input and error are what surely
    // still point at the terminal.
    EXPECT_GE(terminals, 2);
    for (const int fd : {file, high, pipeEnds[0], pipeEnds[1]}) ::close(fd);
}

// The state letter stands two places after the closing bracket of the command name, as in "12
// (sleep) S". The name may contain brackets itself, hence the search from the end. A process that
// is gone gives an empty text, and a zombie (Z) has already ended; both count as not running.
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// As on DOS, a command that has ended leaves nothing running: what it put
// in the background goes with it, so nothing it started outlives KORVEX.
TEST_F(ProgramRun, WhatACommandLeftRunningEndsWithIt) {
    // The empty trap makes the shell ignore HUP and TERM, and sleep inherits that, so neither
    // signal is enough to end it.
    ASSERT_TRUE(Run("/bin/sh", "/C trap '' HUP TERM; sleep 600 & echo $! > left.pid").ran);
    pid_t left = 0;
    std::ifstream("left.pid") >> left;
    ASSERT_GT(left, 0);
    // The process may take a moment to disappear after the run returns, so this waits up to 500
    // times 10 ms, five seconds, before the check decides.
    for (int i = 0; i < 500 && Running(left); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Running(left));
}

// The dispositions from before start-up: what was ignored stays ignored
// (nohup's SIGHUP), everything else is at its default.
TEST_F(ProgramRun, ProgramInheritsTheIgnoredSignalsAndNothingElse) {
    // One signal is ignored and one caught; before2 and before1 keep the old dispositions, put
    // back after the run so that later tests do not inherit these.
    struct sigaction ignore {
    }, caught{}, before2{}, before1{};
    ignore.sa_handler = SIG_IGN;
    caught.sa_handler = [](int) {};
    ::sigaction(SIGUSR2, &ignore, &before2);
    ::sigaction(SIGUSR1, &caught, &before1);
    // sed reads its own status, inherited through the shell, and prints the mask of ignored
    // signals in hexadecimal on row 0.
    ASSERT_TRUE(Run("/bin/sh", "/C sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status").ran);
    ::sigaction(SIGUSR2, &before2, nullptr);
    ::sigaction(SIGUSR1, &before1, nullptr);
    // Bit n - 1 of the mask stands for signal n, hence the shifts below.
    const unsigned long long ignored = std::stoull(RowText(0), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGUSR2 - 1))) << RowText(0);
    EXPECT_FALSE(ignored & (1ull << (SIGUSR1 - 1))) << RowText(0);
    EXPECT_FALSE(ignored & (1ull << (SIGTERM - 1))) << RowText(0);
}

TEST_F(ProgramRun, ChildIsToldTheTerminalAndTheScreenSize) {
    // The variables come from the environment, while stty asks the terminal itself; the two must
    // agree.
    ASSERT_TRUE(Run("/bin/sh", "/C echo $TERM $LINES $COLUMNS; stty size").ran);
    EXPECT_EQ(RowText(0), "xterm-256color " + std::to_string(Rows()) + " " + std::to_string(Columns()));
    EXPECT_EQ(RowText(1), std::to_string(Rows()) + " " + std::to_string(Columns()));
}

}  // namespace
