// The emulated PC's console on the test machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"

namespace {

// Boots the test machine anew before each test, so the cursor, window and attribute one test
// leaves behind do not reach the next.
class Console : public ::testing::Test {
protected:
    void SetUp() override { test::Boot(); }
};

TEST_F(Console, StartsOnABlankScreenWithTheWholeScreenAsWindow) {
    // The window record counts columns and rows from 0, while the cursor functions count from 1
    // inside the window.
    EXPECT_EQ(ConsoleWindow.x1, 0);
    EXPECT_EQ(ConsoleWindow.y1, 0);
    EXPECT_EQ(ConsoleWindow.x2, 79);
    EXPECT_EQ(ConsoleWindow.y2, 24);
    EXPECT_EQ(ConsoleAttr, 0x07);
    EXPECT_EQ(VideoMode, 3);
    EXPECT_EQ(ConsoleCursorX(), 1);
    EXPECT_EQ(ConsoleCursorY(), 1);
    EXPECT_EQ(test::RowText(25), std::string(80, ' '));
}

TEST_F(Console, TextWrapsAtTheWindowEdgeAndScrollsTheWindowOnly) {
    test::FillScreen('.', 0x07);
    // Thirteen characters in five columns make the rows abcde, fghij and klm. The third row does
    // not fit, so the window scrolls once and abcde is lost.
    SetConsoleWindow(11, 3, 15, 4);  // 5 columns, 2 rows
    ConsoleAttr = 0x1E;
    ConsoleWrite("abcdefghijklm");
    // Seven columns are read from column 10, one more than the window on either side, so the dots
    // prove that its neighbours were left alone.
    EXPECT_EQ(test::RowText(3, 10, 7), ".fghij.");
    EXPECT_EQ(test::RowText(4, 10, 7), ".klm  .");
    EXPECT_EQ(test::CellAt(4, 14).attr, 0x1E);  // the new row is blank in the console attribute
    EXPECT_EQ(test::RowText(2, 10, 7), ".......");
    EXPECT_EQ(test::RowText(5, 10, 7), ".......");
    // The cursor is counted from the window's corner: klm fills columns 1 to 3 of its second row,
    // which leaves it at 4, 2.
    EXPECT_EQ(ConsoleCursorX(), 4);
    EXPECT_EQ(ConsoleCursorY(), 2);
}

TEST_F(Console, ControlCharactersMoveTheCursor) {
    // The carriage return goes back to column 1, where X replaces a. The backspace steps back onto
    // X and Y replaces it, while b and c stay.
    ConsoleWrite("abc\rX\bY\r\nZ");
    EXPECT_EQ(test::RowText(1, 1, 3), "Ybc");
    EXPECT_EQ(test::RowText(2, 1, 1), "Z");
    ConsoleWrite("\a");
    EXPECT_EQ(test::BeepsAndDelays(), "B");
}

TEST_F(Console, InvalidWindowsAreIgnored) {
    struct Case {
        int16_t x1, y1, x2, y2;
    };
    SetConsoleWindow(21, 8, 59, 14);
    EXPECT_EQ(ConsoleWindow.x1, 20);
    EXPECT_EQ(ConsoleWindow.y1, 7);
    EXPECT_EQ(ConsoleWindow.x2, 58);
    EXPECT_EQ(ConsoleWindow.y2, 13);
    MoveConsoleCursor(3, 2);
    // The cases break one bound at a time: a zero column or row, one past column 80 or row 25,
    // right before left, bottom above top. The last has a negative corner.
    for (const Case c : {Case{0, 1, 80, 25}, Case{1, 0, 80, 25}, Case{1, 1, 81, 25}, Case{1, 1, 80, 26},
                         Case{5, 1, 4, 25}, Case{1, 6, 80, 5}, Case{-1, -1, 10, 10}}) {
        SetConsoleWindow(c.x1, c.y1, c.x2, c.y2);
        const ConsoleWindowRecord w = ConsoleWindow;
        // A refused call must leave the old window whole, so all four edges are compared together;
        // the cursor has to stay put as well.
        EXPECT_EQ((std::vector<int>{w.x1, w.y1, w.x2, w.y2}), (std::vector<int>{20, 7, 58, 13}))
            << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2;
        EXPECT_EQ(ConsoleCursorX(), 3);
        EXPECT_EQ(ConsoleCursorY(), 2);
    }
    // The whole screen and a single cell are valid windows; the cursor goes
    // to the new window's top-left.
    SetConsoleWindow(1, 1, 80, 25);
    EXPECT_EQ(ConsoleWindow.x2, 79);
    EXPECT_EQ(ConsoleCursorX(), 1);
    EXPECT_EQ(ConsoleCursorY(), 1);
    SetConsoleWindow(80, 25, 80, 25);
    EXPECT_EQ(ConsoleWindow.x1, 79);
    EXPECT_EQ(ConsoleWindow.y1, 24);
}

TEST_F(Console, CursorMovesOutsideTheWindowAreIgnored) {
    SetConsoleWindow(21, 8, 59, 14);
    MoveConsoleCursor(3, 2);
    // The window is 39 columns by 7 rows (59 - 21 + 1 and 14 - 8 + 1), so column 40 and row 8 are
    // the first ones outside it.
    MoveConsoleCursor(40, 1);
    MoveConsoleCursor(1, 8);
    MoveConsoleCursor(0, 1);
    EXPECT_EQ(ConsoleCursorX(), 3);
    EXPECT_EQ(ConsoleCursorY(), 2);
}

TEST_F(Console, ClearBlanksTheWindowInTheConsoleAttribute) {
    test::FillScreen('#', 0x07);
    SetConsoleWindow(2, 2, 3, 3);
    ConsoleAttr = 0x47;
    ClearConsoleWindow();
    // Columns 1 and 4 lie just outside the window and keep their fill.
    EXPECT_EQ(test::RowText(2, 1, 4), "#  #");
    EXPECT_EQ(test::CellAt(3, 3).attr, 0x47);
    EXPECT_EQ(test::RowText(4, 1, 4), "####");
}

TEST_F(Console, ReadLineEditsAsTheOperatorTypes) {
    struct Case {
        std::string first, second, expected;
    };
    // Backspace and Ctrl-S (13h) drop the last character; Escape and Ctrl-A (01h) drop the whole
    // line. Ctrl-D (04h) brings back one character of the previous line and Ctrl-F (06h) the rest
    // of it from the current position, so j then Ctrl-F turns hello into jello. Ctrl-B and Tab add
    // nothing. The Escape literal is split because d and e would otherwise be read as further hex
    // digits.
    const std::vector<Case> cases = {
        {"", "abc\bd\r", "abd"},
        {"", "abc\x13X\r", "abX"},
        {"",
         "abc\x1b"
         "de\r",
         "de"},
        {"", "abc\x01xy\r", "xy"},
        {"hello\r", "\x04\x04\r", "he"},
        {"hello\r", "j\x06\r", "jello"},
        {"", "a\x02\tb\r", "ab"},
    };
    for (const Case& c : cases) {
        test::PushText(c.first);
        // Reading the first line makes it the one the recall keys work from. An empty entry holds
        // no Enter, so there is no line to read.
        if (!c.first.empty()) ConsoleReadLine();
        test::PushText(c.second);
        EXPECT_EQ(ConsoleReadLine().Str(), c.expected);
    }
}

TEST_F(Console, ReadLineEchoShowsTheEditedLine) {
    test::PushText(
        "abc\bd\r"
        "xyz\x1bq\x02r\r");
    EXPECT_EQ(ConsoleReadLine().Str(), "abd");
    EXPECT_EQ(ConsoleReadLine().Str(), "qr");
    // The trailing blanks show that erased characters leave the screen too, not just the returned
    // text.
    EXPECT_EQ(test::RowText(1, 1, 5), "abd  ");
    EXPECT_EQ(test::RowText(2, 1, 5), "qr   ");
    EXPECT_EQ(ConsoleCursorX(), 1);
    EXPECT_EQ(ConsoleCursorY(), 3);
}

TEST_F(Console, ReadLineKeepsAtMost126Characters) {
    // The last four of the 130 characters are dropped, and the Enter after them still ends the
    // line.
    test::PushText(std::string(130, 'x') + "\r");
    EXPECT_EQ(ConsoleReadLine().Length(), 126u);
}

TEST_F(Console, ExtendedKeysGiveZeroThenTheScanCode) {
    // An extended key takes two reads, 0 and then its scan code. The second half must count as a
    // waiting key, or a caller that polls between the reads would miss it.
    test::PushExtended(0x32);
    test::PushKey('A', 0x1E);
    EXPECT_TRUE(KeyWaiting());
    EXPECT_EQ(ReadKeyCode(), 0);
    EXPECT_TRUE(KeyWaiting());
    EXPECT_EQ(ReadKeyCode(), 0x32);
    EXPECT_EQ(ReadKeyCode(), 'A');
    EXPECT_FALSE(KeyWaiting());
}

// Ctrl-Break is acted on at the next key read or console output, whatever
// keys are still in the buffer; a poll for a key only reports one waiting.
struct BreakCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    void (*act)();
};

class ConsoleBreak : public Console, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(ConsoleBreak, WritesCaretCEmptiesTheKeyboardAndEndsWith255) {
    ConsoleWrite("prompt>");
    test::PushKey('x');
    test::PushBreak();
    EXPECT_TRUE(KeyWaiting());
    // The poll has seen the break but must not act on it, so no ^C is on the screen yet.
    EXPECT_EQ(test::RowText(1, 1, 9), "prompt>  ");
    try {
        GetParam().act();
        FAIL() << "the process should have ended";
    } catch (const test::ProcessEnded& ended) {
        EXPECT_EQ(ended.code, 255);
    }
    // The process ends before the triggering call does its own work: "more" is not written, and
    // the x typed earlier is thrown away.
    EXPECT_EQ(test::RowText(1, 1, 10), "prompt>^C ");
    EXPECT_EQ(ConsoleCursorY(), 2);
    EXPECT_EQ(ConsoleCursorX(), 1);
    EXPECT_FALSE(KeyWaiting());
}

INSTANTIATE_TEST_SUITE_P(Triggers, ConsoleBreak,
                         ::testing::Values(BreakCase{"ReadKeyCode", [] { ReadKeyCode(); }},
                                           BreakCase{"ConsoleWrite", [] { ConsoleWrite("more"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, BreakWithoutAKeyStillMakesAKeyWaiting) {
    test::PushBreak();
    // Without this a loop that reads only when a key is waiting would not reach the read that acts
    // on the break.
    EXPECT_TRUE(KeyWaiting());
    EXPECT_THROW(ReadKeyCode(), test::ProcessEnded);
}

// The break is noted by the console's hook on INT 1Bh; while the vectors
// from before start-up are swapped in for the shell, nobody notes it.
TEST_F(Console, BreakWhileTheStartVectorsAreSwappedInIsIgnored) {
    SwapVectors();
    test::PushBreak();
    test::PushKey('x');
    EXPECT_EQ(ReadKeyCode(), 'x');
    ConsoleWrite("ok");
    EXPECT_EQ(test::RowText(1, 1, 3), "ok ");
    SwapVectors();
    // Swapping back puts the console's hook in place again, so a new break ends the process.
    test::PushBreak();
    EXPECT_THROW(ReadKeyCode(), test::ProcessEnded);
}

// With the start-up vectors in, nobody notes a Ctrl-Break but line input,
// which takes it where it came among the keys.
TEST_F(Console, BreakDuringLineInputWithTheStartVectorsInDiscardsTheLine) {
    SwapVectors();
    test::PushText("abc");
    test::PushBreak();
    test::PushText("de\r");
    EXPECT_EQ(ConsoleReadLine().Str(), "");
    EXPECT_TRUE(ConsoleReadLineBroken());
    EXPECT_EQ(test::RowText(1, 1, 6), "abc^C ");
    // The break discards only what came before it; the keys typed after it make up the next line.
    EXPECT_EQ(ConsoleReadLine().Str(), "de");
    EXPECT_FALSE(ConsoleReadLineBroken());
    // The broken line is not the one Ctrl-F brings back.
    test::PushKey(0x06);
    test::PushText("\r");
    EXPECT_EQ(ConsoleReadLine().Str(), "de");
    SwapVectors();
}

TEST_F(Console, BreakLeftBehindByLineInputIsNoKey) {
    SwapVectors();
    test::PushBreak();
    test::PushKey('x');
    // The x is what makes a key waiting here. The break ahead of it is skipped by the read, and a
    // break alone, as below, does not count.
    EXPECT_TRUE(KeyWaiting());
    EXPECT_EQ(ReadKeyCode(), 'x');
    test::PushBreak();
    EXPECT_FALSE(KeyWaiting());
    SwapVectors();
}

TEST_F(Console, DelayGoesToTheMachine) {
    DelayMs(300);
    EXPECT_EQ(test::BeepsAndDelays(), "D300");
}

TEST(ConsoleTallScreen, MoreThan25RowsSetsTheHighVideoModeBit) {
    // Boots with its own options, so it stands outside the fixture, which would boot the default
    // screen first.
    test::Boot(test::BootOptions{50, 80, 3, false, true});
    EXPECT_EQ(VideoMode, 3 + 256);
    EXPECT_EQ(ConsoleWindow.y2, 49);
}

}  // namespace
