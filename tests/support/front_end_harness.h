#pragma once
// Runs the front end on the test machine: files in the fresh directory, the
// world scripted around the polling loop, the exit code caught.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/driver.h"
#include "frontend/state.h"
#include "serial/fossil.h"
#include "tests/support/test_machine.h"

namespace harness {

// The usual configuration: port 1, the four modem strings, BBS command and
// port prefix, answer on ring 2, no screen saver.
inline const std::string StandardConfig =
    "CM=1\r\nMI=ATZ\r\nAS=ATA\r\nMO=ATM0\r\nMR=ATH0\r\nBB=RUNBBS\r\nCP=-p\r\nRC=2\r\n";

// Lines joined with CR LF, each ended by one.
inline std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

inline std::string Repeat(std::size_t count, char ch) { return std::string(count, ch); }

// A fresh machine at noon on 12-22-26 with the usual KORVEX.CFG in place:
// where most front-end tests start.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        test::SetDateTime(2026, 12, 22, 12, 0, 0);
        test::WriteFile("KORVEX.CFG", StandardConfig);
    }
};

// The whole program; the exit code it ends with.
inline int RunFrontEnd() {
    try {
        FrontEndMain();
    } catch (const test::ProcessEnded& ended) {
        return ended.code;
    }
    return -1;
}

// Something to do on a given keyboard poll of the main loop (poll 1 is the
// first pass).
struct Step {
    uint64_t poll;
    std::function<void()> action;
};
inline void Script(std::vector<Step> steps) {
    test::OnKeyPoll([steps = std::move(steps)](uint64_t poll) {
        for (const Step& step : steps) {
            if (step.poll == poll) step.action();
        }
    });
}

// Runs a number of main-loop passes after start-up, for tests that look at
// the state between passes.
inline void Passes(int count) {
    for (int i = 0; i < count; ++i) MainLoopPass();
}

// Main-loop passes until the modem's input is used up.
inline void PassesUntilModemQuiet(int limit = 2000) {
    for (int i = 0; i < limit && !FossilInputEmpty(); ++i) MainLoopPass();
}

inline std::string ScreenText(int row, int col, int width) { return test::RowText(row, col, width); }

// Attribute of every cell of a run, or -1 when they differ.
inline int RunAttr(int row, int col, int width) {
    const int first = test::CellAt(row, col).attr;
    for (int c = col; c < col + width; ++c) {
        if (test::CellAt(row, c).attr != first) return -1;
    }
    return first;
}

}  // namespace harness
