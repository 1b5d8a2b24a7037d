// GetKey: the keyboard and the mouse merged into one stream.

#include <gtest/gtest.h>

#include <vector>

#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "winlib/input.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

// A plain key sets one of the two: ch for a character, or ext for the scan code with ch at 0.
// Mouse events can set both at once.
struct KeyResult {
    uint8_t ch, ext;
    friend bool operator==(const KeyResult&, const KeyResult&) = default;
};

std::ostream& operator<<(std::ostream& out, const KeyResult& key) {
    return out << "(" << int(key.ch) << ", " << int(key.ext) << ")";
}

KeyResult NextKey() {
    // Both bytes start at a value that no case expects, so one that GetKey leaves unset fails the
    // comparison.
    KeyResult key{0xEE, 0xEE};
    GetKey(key.ch, key.ext);
    return key;
}

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
    }
};

TEST_F(KeyboardTest, KeysGiveCharacterOrZeroWithScanCode) {
    struct Case {
        const char* name;
        uint8_t ch, scan;
        KeyResult expected;
    };
    // A key with a character loses its scan code: 'A' arrives with 0x1E but gives ext 0. Only when
    // the character is 0 does the scan code come through, as 0x32 does for Alt-M, which is 50.
    const std::vector<Case> cases = {
        {"A", 'A', 0x1E, {65, 0}}, {"F1", 0, 59, {0, 59}},       {"Alt-M", 0, 0x32, {0, 50}},
        {"Up", 0, 72, {0, 72}},    {"Enter", 13, 0x1C, {13, 0}},
    };
    for (const Case& c : cases) {
        test::PushKey(c.ch, c.scan);
        EXPECT_EQ(NextKey(), c.expected) << c.name;
    }
}

TEST_F(KeyboardTest, WithoutAMouseThePointerIsNeverTouched) {
    EXPECT_FALSE(MousePresent);
    test::PushKey('x');
    EXPECT_EQ(NextKey(), (KeyResult{'x', 0}));
    EXPECT_EQ(test::MouseMoves(), 0);
}

TEST_F(KeyboardTest, ClockAndFreeMemoryAreRedrawnWhileWaiting) {
    test::SetDateTime(2026, 3, 5, 9, 5, 7);
    ShowClock = true;
    ShowMemory = true;
    ClockAttr = 0x4F;
    MemoryAttr = 0x2F;
    // What is already in use is 640 * 1024 minus this figure. Adding that amount to the budget
    // leaves exactly 412304 bytes for MaxAvail to report, however much the set-up allocated.
    const int32_t free = MaxAvail();
    test::SetHeapBudget(412304 + (640 * 1024 - free));
    // The key is waiting before GetKey is called, so clock and memory must be drawn at least once
    // even when there is nothing to wait for.
    test::PushKey('x');
    NextKey();
    EXPECT_EQ(test::RowText(1, 71, 8), "09:05:07");
    EXPECT_EQ(test::CellAt(1, 71).attr, 0x4F);
    EXPECT_EQ(test::RowText(25, 72, 7), "412,304");
    EXPECT_EQ(test::CellAt(25, 78).attr, 0x2F);
}

TEST_F(KeyboardTest, SmallFreeMemoryFigureIsBlankFilledToSevenCells) {
    MemoryAttr = 0x07;
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 5120);
    DrawFreeMemory();
    // "5,120" has five characters, so two blanks lead it. They also wipe what a longer figure
    // would have left in those cells.
    EXPECT_EQ(test::RowText(25, 72, 7), "  5,120");
}

class MouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::BootOptions options;
        options.mouse = true;
        test::Boot(options);
        InitWindowLibrary();
    }

    // Moves the pointer once GetKey has put it on its home cell; when no
    // event follows, a key ends the wait.
    KeyResult AfterMove(uint16_t column, uint16_t row, uint16_t buttons) {
        int polls = 0;
        // GetKey homes the pointer before its first poll, so a move made any earlier would be
        // undone. The key on the third poll comes late enough for a mouse event to win and keeps a
        // case without one from waiting for ever.
        test::OnKeyPoll([=, &polls](uint64_t) {
            ++polls;
            if (polls == 1) test::SetMouse(column, row, buttons);
            if (polls == 3) test::PushKey('k');
        });
        const KeyResult key = NextKey();
        // The handler refers to the local polls, so it has to be removed before this function
        // returns.
        test::OnKeyPoll(nullptr);
        // Back to the home cell with the buttons up, so that the next case does not start with
        // this one's button held.
        test::SetMouse(40, 13, 0);
        return key;
    }
};

// The key pushed by the helpers to end a wait; getting it means that the mouse gave nothing.
constexpr KeyResult NoEvent{'k', 0};

TEST_F(MouseTest, MouseIsDetectedWhenItsDriverIsInstalled) { EXPECT_TRUE(MousePresent); }

TEST_F(MouseTest, MovementPastTheThresholdsGivesArrowKeys) {
    struct Case {
        uint16_t column, row;
        KeyResult expected;
    };
    // Home is column 40, row 13. One row away is ignored and two give an arrow; eight columns are
    // ignored and nine give one. When both limits are passed, as at (50, 15), the vertical arrow
    // wins.
    const std::vector<Case> cases = {
        {40, 14, NoEvent}, {40, 15, {0, 80}}, {40, 12, NoEvent}, {40, 11, {0, 72}},
        {48, 13, NoEvent}, {49, 13, {0, 77}}, {32, 13, NoEvent}, {31, 13, {0, 75}},
        {50, 15, {0, 80}}, {30, 11, {0, 72}}, {40, 13, NoEvent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AfterMove(c.column, c.row, 0), c.expected) << "column " << c.column << " row " << c.row;
    }
}

TEST_F(MouseTest, HorizontalThresholdFollowsMouseSensitivity) {
    MouseSensitivity = 2;
    // The distance has to exceed MouseSensitivity: with 2, column 42 is ignored and column 43
    // counts.
    EXPECT_EQ(AfterMove(42, 13, 0), NoEvent);
    EXPECT_EQ(AfterMove(43, 13, 0), (KeyResult{0, 77}));
    EXPECT_EQ(AfterMove(37, 13, 0), (KeyResult{0, 75}));
}

TEST_F(MouseTest, EveryCallPutsThePointerBackOnItsHomeCellOnce) {
    test::SetMouse(3, 20, 0);
    const int moves = test::MouseMoves();
    // Several passes of the wait before the key comes.
    test::OnKeyPoll([](uint64_t polls) {
        if (polls == 5) test::PushKey('a');
    });
    EXPECT_EQ(NextKey(), (KeyResult{'a', 0}));
    test::OnKeyPoll(nullptr);
    // One move for the whole call, not one for each pass: homing on each pass would wipe out slow
    // movement before it reached the threshold.
    EXPECT_EQ(test::MouseMoves(), moves + 1);
    // The starting values differ from the expected ones, so ReadMouse has to set all three.
    uint16_t buttons = 9, row = 0, column = 0;
    ReadMouse(buttons, row, column);
    EXPECT_EQ(buttons, 0);
    EXPECT_EQ(row, 13);
    EXPECT_EQ(column, 40);
}

TEST_F(MouseTest, ButtonsGiveEnterAndEscAfterTheClickPause) {
    struct Case {
        uint16_t buttons;
        KeyResult expected;
        const char* pause;
    };
    // Only one button at a time counts: 1 is Enter, 2 is Esc, and 3, both together, gives neither
    // an event nor a pause.
    const std::vector<Case> cases = {
        {1, {13, 0}, "D300"},
        {2, {27, 0}, "D300"},
        {3, NoEvent, ""},
    };
    for (const Case& c : cases) {
        // The log keeps growing over the cases, so each is compared with what was there before it.
        const std::string before = test::BeepsAndDelays();
        EXPECT_EQ(AfterMove(40, 13, c.buttons), c.expected) << c.buttons;
        EXPECT_EQ(test::BeepsAndDelays(), before + c.pause) << c.buttons;
    }
}

TEST_F(MouseTest, ClickPauseFollowsClickDelay) {
    ClickDelay = 120;
    EXPECT_EQ(AfterMove(40, 13, 1), (KeyResult{13, 0}));
    EXPECT_EQ(test::BeepsAndDelays(), "D120");
}

TEST_F(MouseTest, ButtonAndMovementInOnePassAreReportedTogether) {
    // The button fills ch and the movement fills ext, so a caller can receive Enter and Down in a
    // single result.
    EXPECT_EQ(AfterMove(40, 16, 1), (KeyResult{13, 80}));
    EXPECT_EQ(test::BeepsAndDelays(), "D300");
}

TEST_F(MouseTest, MovementAloneMakesNoPause) {
    EXPECT_EQ(AfterMove(40, 20, 0), (KeyResult{0, 80}));
    EXPECT_EQ(test::BeepsAndDelays(), "");
}

TEST_F(MouseTest, KeyTypedDuringAMouseEventWaitsForTheNextCall) {
    // A held button survives the move to the home cell.
    test::SetMouse(40, 13, 1);
    // The held button ends the first call before the keyboard is read, and z stays queued.
    test::PushKey('z');
    EXPECT_EQ(NextKey(), (KeyResult{13, 0}));
    // Without this release the second call would report Enter again and z would go on waiting.
    test::SetMouse(40, 13, 0);
    EXPECT_EQ(NextKey(), (KeyResult{'z', 0}));
}

TEST_F(MouseTest, HeldButtonRepeatsOncePerCall) {
    test::SetMouse(40, 13, 2);
    EXPECT_EQ(NextKey(), (KeyResult{27, 0}));
    EXPECT_EQ(NextKey(), (KeyResult{27, 0}));
    // Each repeat has its own pause, which limits how fast a held button can fire.
    EXPECT_EQ(test::BeepsAndDelays(), "D300D300");
}

TEST_F(MouseTest, SwitchedOffMouseIsNeitherMovedNorRead) {
    MousePresent = false;
    // With a button down, a single read of the mouse would give Enter instead of q.
    test::SetMouse(40, 13, 1);
    const int moves = test::MouseMoves();
    test::PushKey('q');
    EXPECT_EQ(NextKey(), (KeyResult{'q', 0}));
    EXPECT_EQ(test::MouseMoves(), moves);
}

// A terminal's mouse reports where its pointer is, which GetKey cannot move:
// after GetKey has set the home cell, movement counts from where the
// pointer stood then (its last report).
class TerminalMouseTest : public MouseTest {
protected:
    struct Report {
        uint16_t column, row, buttons;
    };
    // The reports arrive, all together, once GetKey waits; when no event
    // follows, a key ends the wait.
    KeyResult ReportsDuringTheWait(std::vector<Report> reports) {
        int polls = 0;
        test::OnKeyPoll([=, &polls](uint64_t) {
            ++polls;
            if (polls == 1)
                for (const Report& r : reports) test::MouseReport(r.column, r.row, r.buttons);
            if (polls == 3) test::PushKey('k');
        });
        const KeyResult key = NextKey();
        test::OnKeyPoll(nullptr);
        return key;
    }
    // As above, with the pointer standing on the first report's cell (no
    // button down) when GetKey starts.
    KeyResult AfterReports(std::vector<Report> reports) {
        if (!reports.empty()) test::MouseReport(reports.front().column, reports.front().row, 0);
        return ReportsDuringTheWait(std::move(reports));
    }
};

TEST_F(TerminalMouseTest, MovementCountsFromWhereThePointerStoodAtTheHomeCell) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        KeyResult expected;
    };
    const std::vector<Case> cases = {
        {"click far from the home cell", {{3, 22, 1}, {3, 22, 0}}, {13, 0}},
        {"click near the top", {{70, 1, 1}, {70, 1, 0}}, {13, 0}},
        {"right click", {{10, 5, 2}, {10, 5, 0}}, {27, 0}},
        {"one row down", {{10, 5, 0}, {10, 6, 0}}, NoEvent},
        {"two rows down", {{10, 5, 0}, {10, 7, 0}}, {0, 80}},
        {"two rows up", {{10, 20, 0}, {10, 18, 0}}, {0, 72}},
        {"nine columns right", {{0, 0, 0}, {9, 0, 0}}, {0, 77}},
        {"eight columns left", {{79, 24, 0}, {71, 24, 0}}, NoEvent},
        {"drag two rows down", {{30, 9, 1}, {30, 11, 1}, {30, 11, 0}}, {13, 80}},
    };
    for (const Case& c : cases) EXPECT_EQ(AfterReports(c.reports), c.expected) << c.name;
}

// The pointer moved just as GetKey set the home cell: the report that came
// before is where it stood, and the one after it a movement of two rows.
TEST_F(TerminalMouseTest, AMovementJustAsTheWaitBeginsIsNotLost) {
    test::MouseReport(10, 5, 0);
    EXPECT_EQ(ReportsDuringTheWait({{10, 7, 0}}), (KeyResult{0, 80}));
    EXPECT_EQ(ReportsDuringTheWait({{12, 7, 0}, {14, 7, 0}}), NoEvent);
    EXPECT_EQ(ReportsDuringTheWait({{23, 7, 0}}), (KeyResult{0, 77}));
}

TEST_F(TerminalMouseTest, EveryCallTakesAFreshReference) {
    EXPECT_EQ(AfterReports({{10, 5, 0}, {10, 6, 0}}), NoEvent);
    // One more row: from where this call found the pointer, not from where
    // the last call did.
    EXPECT_EQ(ReportsDuringTheWait({{10, 7, 0}}), NoEvent);
    EXPECT_EQ(ReportsDuringTheWait({{10, 9, 0}}), (KeyResult{0, 80}));
}

TEST_F(TerminalMouseTest, PressAndReleaseInOneReadStillClick) {
    EXPECT_EQ(AfterReports({{50, 20, 1}, {50, 20, 0}}), (KeyResult{13, 0}));
    EXPECT_EQ(test::BeepsAndDelays(), "D300");
    // Seen once: the next call finds the button up.
    EXPECT_EQ(AfterReports({}), NoEvent);
}

struct VectorCase {
    const char* name;
    bool driver;
    // Puts vector in place of the one that the boot installed.
    bool replaceVector;
    FarPointer vector;
    bool detected;
    // Separate from detected, because code behind a vector can be called and still not answer as a
    // mouse driver.
    bool driverCalled;
};

// The BIOS tick count, which a pending tick reaches only at a service call.
uint16_t TickCount() { return PeekWord({0x006C, 0x0040}); }

TEST(DetectMouseTest, DriverCountsOnlyBehindAUsableVector) {
    // A null vector, or one leading straight to an interrupt return, must be rejected without a
    // call. The last case points two bytes further on, at a byte that is no interrupt return, so
    // the call is made and the missing answer decides.
    const std::vector<VectorCase> cases = {
        {"no driver", false, false, {}, false, false},
        {"driver", true, false, {}, true, true},
        {"null vector", true, true, {0x0000, 0x0000}, false, false},
        {"vector at an interrupt return", true, true, {0x0000, 0xB800}, false, false},
        {"vector at code that does not answer", true, true, {0x0002, 0xB800}, false, true},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::BootOptions options;
        options.mouse = c.driver;
        test::Boot(options);
        // An interrupt-return byte where the vector leads, other code after it.
        VideoMemory(0xB800)[0] = 0xCF;
        VideoMemory(0xB800)[2] = 0x50;
        // Must follow Boot, which sets the driver's own vector.
        if (c.replaceVector) SetIntVec(0x33, c.vector);
        // The count is read before the tick is made pending. If it has changed after DetectMouse,
        // a service call took place, which shows that the driver was called.
        const uint16_t ticks = TickCount();
        test::Tick();
        EXPECT_EQ(DetectMouse(), c.detected);
        EXPECT_EQ(TickCount() != ticks, c.driverCalled);
    }
}

}  // namespace
