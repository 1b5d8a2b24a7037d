/*
 * Runs the command shell on a simulated machine and checks what it shows, which programs it starts
 * and what it puts back on leaving. DosShell returns only when the shell ends, so the keys, EXIT
 * included, are queued beforehand or pushed from a key poll hook while it waits. That hook is also
 * the place to look at the screen, the memory and the vectors while the shell is open. Program
 * starts are recorded, with results a test can script, and the record is examined afterwards.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "winlib/windows.h"

namespace {

namespace fs = std::filesystem;

// Boots the machine before the window library is set up on it, and fixes the interpreter to
// /bin/sh so that the recorded path can be compared.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
        ::setenv("COMSPEC", "/bin/sh", 1);
        ::setenv("PATH", "", 1);
        test::SetIdleLimit(1000);
    }
    // Types the lines (each ended by Enter), then EXIT, and runs the shell.
    static void Type(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) test::PushText(line + "\r");
        test::PushText("EXIT\r");
        DosShell("KORVEX");
    }
    static std::string Here() { return fs::current_path().string(); }
    // Works out the figure the prompt should show. Memory is counted in 16-byte paragraphs, held
    // to 16 bits, and 64 paragraphs make a kilobyte: 655360 bytes are 40960 paragraphs, and 40960
    // >> 6 = 640. The cap limits the result to 0xFFFF >> 6 = 1023.
    static uint16_t ExpectedKilobytes() {
        const int32_t paragraphs = MaxAvail() / 16;
        return static_cast<uint16_t>((paragraphs > 0xFFFF ? 0xFFFF : paragraphs) >> 6);
    }
};

TEST_F(ShellTest, PromptShowsTheTitleTheFreeMemoryAndTheDirectory) {
    std::string line1, line2;
    uint16_t kilobytes = 0;
    test::OnKeyPoll([&](uint64_t) {
        // A later poll must neither overwrite the captured rows nor type the line again.
        if (!line1.empty()) return;
        line1 = test::RowText(1);
        line2 = test::RowText(2);
        // Measured while the shell is open, because the prompt reports the memory free at that
        // moment and not before or after the shell.
        kilobytes = ExpectedKilobytes();
        test::PushText("exit\r");
    });
    DosShell("KORVEX");
    const std::string expected = "Type EXIT to return to KORVEX " + std::to_string(kilobytes) + "K available...";
    // The whole 80-column row is compared, so anything left over behind the message would fail
    // too.
    EXPECT_EQ(line1, expected + std::string(80 - expected.size(), ' '));
    const std::string directory = GetDir(0).Str() + ">";
    EXPECT_EQ(line2.substr(0, directory.size()), directory);
}

TEST_F(ShellTest, ShellWindowBlanksTheWholeScreenInAttributeSeven) {
    test::FillScreen('x', 0x1E);
    std::vector<std::string> rows;
    uint8_t attr = 0;
    test::OnKeyPoll([&](uint64_t) {
        if (!rows.empty()) return;
        for (int row = 1; row <= 25; ++row) rows.push_back(test::RowText(row));
        attr = test::CellAt(12, 40).attr;
        test::PushText("EXIT\r");
    });
    DosShell("KORVEX");
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0].substr(0, 23), "Type EXIT to return to ");
    // Indexes 0 and 1 hold the message and the directory prompt; from index 2 on no old character
    // may remain. The failure text adds one to give the screen row.
    for (std::size_t row = 2; row < 25; ++row) EXPECT_EQ(rows[row].find('x'), std::string::npos) << row + 1;
    EXPECT_EQ(attr, 0x07);
}

TEST_F(ShellTest, NextPromptFollowsALineEndAndShowsTheDirectoryReadAfresh) {
    fs::create_directory("sub");
    int polls = 0;
    std::string row3, row4, row5;
    test::OnKeyPoll([&](uint64_t) {
        ++polls;
        // The first poll finds the first prompt, and the second comes after the typed line was run
        // and the next prompt drawn.
        if (polls == 1) {
            // Moved by the command about to be typed.
            ChDir("sub");
            test::PushText("cd sub\r");
        } else if (polls == 2) {
            row3 = test::RowText(3);
            row4 = test::RowText(4);
            row5 = test::RowText(5);
            test::PushText("EXIT\r");
        }
    });
    DosShell("KORVEX");
    // The Enter of the line, then the shell's own line end.
    EXPECT_EQ(row3, std::string(80, ' '));
    EXPECT_EQ(row4.substr(0, 23), "Type EXIT to return to ");
    // The shell has returned to the starting directory by now, so "sub" is appended to get the one
    // the second prompt showed.
    const std::string directory = (fs::current_path() / "sub").string() + ">";
    EXPECT_EQ(row5.substr(0, directory.size()), directory);
}

struct ExitCase {
    std::string typed;
};

class ShellExitTest : public ShellTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ShellExitTest, ExitInAnyCaseWithBlanksEndsTheShellRunningNothing) {
    test::PushText(GetParam().typed + "\r");
    DosShell("KORVEX");
    EXPECT_TRUE(test::ExecCalls().empty());
    // Depth zero shows that the shell's window was closed again.
    EXPECT_EQ(WindowDepth, 0);
}

INSTANTIATE_TEST_SUITE_P(Spellings, ShellExitTest,
                         ::testing::Values(ExitCase{"EXIT"}, ExitCase{"exit"}, ExitCase{"Exit"}, ExitCase{"  eXiT"},
                                           ExitCase{"exit   "}, ExitCase{"   EXIT   "}),
                         [](const auto& info) { return "Spelling" + std::to_string(info.index); });

TEST_F(ShellTest, CommandRunsThroughTheInterpreterAsTyped) {
    Type({"ls -l Foo"});
    ASSERT_EQ(test::ExecCalls().size(), 1u);
    EXPECT_EQ(test::ExecCalls()[0].path, "/bin/sh");
    EXPECT_EQ(test::ExecCalls()[0].tail, "/C ls -l Foo");
}

TEST_F(ShellTest, BlanksAroundTheLineAreRemoved) {
    Type({"   echo  hi   "});
    ASSERT_EQ(test::ExecCalls().size(), 1u);
    // Only the outer blanks go; the two between the words stay.
    EXPECT_EQ(test::ExecCalls()[0].tail, "/C echo  hi");
}

TEST_F(ShellTest, EmptyLineRunsTheInterpreterWithTheBareTail) {
    Type({""});
    ASSERT_EQ(test::ExecCalls().size(), 1u);
    // An empty line is not skipped: the interpreter is still started once, with nothing after the
    // switch.
    EXPECT_EQ(test::ExecCalls()[0].tail, "/C ");
}

TEST_F(ShellTest, LongLineIsCutTo79Characters) {
    const std::string typed(100, 'a');
    Type({typed});
    ASSERT_EQ(test::ExecCalls().size(), 1u);
    // The limit applies to the typed text alone, so the tail is three characters longer.
    EXPECT_EQ(test::ExecCalls()[0].tail, "/C " + std::string(79, 'a'));
}

TEST_F(ShellTest, NoFallbackAfterSuccess) {
    // The file is there to be found, so a wrongly started search would show up as a second call.
    test::WriteFile("FOO.EXE", "");
    test::ScriptExecResults({0});
    Type({"FOO ARG"});
    EXPECT_EQ(test::ExecCalls().size(), 1u);
}

TEST_F(ShellTest, FailedRunOfTheInterpreterItselfTriesNoFallback) {
    test::WriteFile("FOO.EXE", "");
    // A result of -1 stands for a failed start of the interpreter, unlike the exit code 1 that
    // sets off the search in the fallback tests.
    test::ScriptExecResults({-1});
    Type({"FOO ARG"});
    EXPECT_EQ(test::ExecCalls().size(), 1u);
}

// One search: the files to create, the line typed, and the program and tail expected in the second
// call. The tail keeps its leading blank or slash.
struct FallbackCase {
    std::string name;
    std::vector<std::string> files;
    std::string typed;
    std::string program;  // relative to the directory; empty: nothing run
    std::string tail;
    bool throughInterpreter;
};

class ShellFallbackTest : public ShellTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ShellFallbackTest, AfterAFailureTheProgramItselfIsLookedFor) {
    const FallbackCase& c = GetParam();
    for (const std::string& file : c.files) {
        // A bare name has no parent path, so "." is used in its place; for "p1/FOO.COM" the
        // directory p1 is made first.
        fs::create_directories(fs::path(file).parent_path().empty() ? "." : fs::path(file).parent_path());
        test::WriteFile(file, "");
    }
    ::setenv("PATH", (Here() + "/p1:" + Here() + "/p2").c_str(), 1);
    // The interpreter reports exit code 1, which makes the shell look for the program itself.
    test::ScriptExecResults({1});
    Type({c.typed});
    if (c.program.empty()) {
        EXPECT_EQ(test::ExecCalls().size(), 1u);
        return;
    }
    ASSERT_EQ(test::ExecCalls().size(), 2u);
    // The table's name is relative, while the shell is expected to start the program by its full
    // path.
    const std::string path = FExpand(c.program).Str();
    if (c.throughInterpreter) {
        EXPECT_EQ(test::ExecCalls()[1].path, "/bin/sh");
        // The tail brings its own separator: for RUN.BAT it is "/C ", the full path, then " A B".
        EXPECT_EQ(test::ExecCalls()[1].tail, "/C " + path + c.tail);
    } else {
        EXPECT_EQ(test::ExecCalls()[1].path, path);
        EXPECT_EQ(test::ExecCalls()[1].tail, c.tail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, ShellFallbackTest,
    ::testing::Values(
        FallbackCase{"ArgumentsAfterABlank", {"FOO.EXE"}, "FOO ARG", "FOO.EXE", " ARG", false},
        FallbackCase{"SlashBeforeTheBlankSplits", {"DIR.COM"}, "DIR/W X", "DIR.COM", "/W X", false},
        FallbackCase{"BlankBeforeTheSlashSplits", {"FOO.COM"}, "FOO A/B", "FOO.COM", " A/B", false},
        FallbackCase{"SlashWithoutABlankSplits", {"DIR.COM"}, "DIR/W", "DIR.COM", "/W", false},
        FallbackCase{"NoArguments", {"FOO.COM"}, "FOO", "FOO.COM", "", false},
        FallbackCase{"ComBeforeExeBeforeBat", {"FOO.BAT", "FOO.EXE", "FOO.COM"}, "FOO", "FOO.COM", "", false},
        FallbackCase{"BatchGoesThroughTheInterpreter", {"RUN.BAT"}, "RUN A B", "RUN.BAT", " A B", true},
        FallbackCase{"CurrentDirectoryBeforePath", {"p1/FOO.COM", "FOO.BAT"}, "FOO", "FOO.BAT", "", true},
        FallbackCase{"ComAnywhereOnPathBeatsExe", {"p1/FOO.EXE", "p2/FOO.COM"}, "FOO", "p2/FOO.COM", "", false},
        FallbackCase{"ExeOnPathBeatsBat", {"p1/FOO.BAT", "p2/FOO.EXE"}, "FOO", "p2/FOO.EXE", "", false},
        FallbackCase{"NameWithExtensionIsNeverFound", {"FOO.EXE"}, "FOO.EXE", "", "", false},
        FallbackCase{"NotFoundRunsNothing", {}, "NOSUCH ARG", "", "", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ShellTest, FiveKilobytesOrLessReturnsAtOnce) {
    const int32_t used = 640 * 1024 - MaxAvail();
    // Leaves 383 paragraphs free, one short of six kilobytes: 383 >> 6 = 5. Memory already in use
    // is added because the budget covers the whole heap.
    test::SetHeapBudget(used + 383 * 16);
    test::FillScreen('x', 0x07);
    test::PushText("ls\rEXIT\r");
    DosShell("KORVEX");
    EXPECT_TRUE(test::ExecCalls().empty());
    EXPECT_EQ(test::RowText(1), std::string(80, 'x'));
    // The queued keys must still be there, since a shell that does not open reads nothing.
    EXPECT_TRUE(KeyWaiting());
}

TEST_F(ShellTest, SixKilobytesOpensTheShell) {
    const int32_t used = 640 * 1024 - MaxAvail();
    // 384 paragraphs are exactly 6144 bytes, and 384 >> 6 = 6, the smallest amount that opens the
    // shell.
    test::SetHeapBudget(used + 384 * 16);
    test::PushText("ls\rEXIT\r");
    DosShell("KORVEX");
    EXPECT_EQ(test::ExecCalls().size(), 1u);
}

TEST_F(ShellTest, ScreenUnderTheShellIsRestored) {
    test::FillScreen('x', 0x1E);
    // The cursor is placed away from the corner so that its return can be told from a reset.
    MoveConsoleCursor(5, 6);
    Type({"ls"});
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(test::RowText(row), std::string(80, 'x')) << row;
    EXPECT_EQ(test::CellAt(12, 40).attr, 0x1E);
    EXPECT_EQ(ConsoleCursorX(), 5);
    EXPECT_EQ(ConsoleCursorY(), 6);
}

TEST_F(ShellTest, ExitReturnsToTheStartingDirectory) {
    // A directory longer than a DOS path.
    const fs::path deep = fs::current_path() / std::string(60, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    ChDir(deep.string());
    // Read with the same function as after the shell, so both sides of the comparison have the
    // same form.
    const std::string start = GetDir(0).Str();
    fs::create_directory("elsewhere");
    test::PushText("cd elsewhere\r");
    // The command moves the current directory before EXIT is typed.
    test::OnKeyPoll([](uint64_t poll) {
        if (poll == 1) {
            ChDir("elsewhere");
            test::PushText("EXIT\r");
        }
    });
    DosShell("KORVEX");
    EXPECT_EQ(GetDir(0).Str(), start);
}

TEST_F(ShellTest, VectorsAreSwappedAroundTheCommands) {
    // The value held before the test installs its own; the shell must bring it back while it runs.
    const FarPointer criticalVector = GetIntVec(0x23);
    SetIntVec(0x23, FarPointer{0x1234, 0x5678});
    FarPointer duringCommand{};
    test::OnKeyPoll([&duringCommand](uint64_t) {
        duringCommand = GetIntVec(0x23);
        test::PushText("EXIT\r");
    });
    DosShell("KORVEX");
    EXPECT_EQ(duringCommand, criticalVector);
    // The second swap on leaving must give the caller's vector back, not the one used inside the
    // shell.
    EXPECT_EQ(GetIntVec(0x23), (FarPointer{0x1234, 0x5678}));
}

// The console's break hook is among the vectors swapped out: Ctrl-Break at
// the prompt leaves the shell, and the front end behind it, running.
TEST_F(ShellTest, CtrlBreakAtThePromptDoesNotEndTheProgram) {
    int polls = 0;
    test::OnKeyPoll([&polls](uint64_t) {
        if (++polls == 1) {
            test::PushText("echo x");
            test::PushBreak();
            test::PushText("\rEXIT\r");
        }
    });
    EXPECT_NO_THROW(DosShell("KORVEX"));
    // The line it cut off is not run; the Enter after it runs an empty line.
    ASSERT_EQ(test::ExecCalls().size(), 1u);
    EXPECT_EQ(test::ExecCalls()[0].tail, "/C ");
    // Outside the shell the break hook is in force again, so the same key now ends the program.
    test::PushBreak();
    EXPECT_THROW(ReadKeyCode(), test::ProcessEnded);
}

// As at the DOS prompt, Ctrl-Break discards what was typed and gives a
// fresh prompt; the next line is not glued to it.
TEST_F(ShellTest, CtrlBreakDiscardsTheTypedLineAndPromptsAfresh) {
    std::vector<std::string> rows;
    int polls = 0;
    test::OnKeyPoll([&](uint64_t) {
        ++polls;
        if (polls == 1) {
            test::PushText("echo x");
            test::PushBreak();
            test::PushText("echo y\r");
        } else if (polls == 2) {
            // Taken at the second poll, when both lines have been typed and handled, and before
            // EXIT alters the screen.
            for (int row = 1; row <= 6; ++row) rows.push_back(test::RowText(row));
            test::PushText("EXIT\r");
        }
    });
    DosShell("KORVEX");
    ASSERT_EQ(test::ExecCalls().size(), 1u);
    EXPECT_EQ(test::ExecCalls()[0].tail, "/C echo y");
    ASSERT_EQ(rows.size(), 6u);
    const std::string prompt = GetDir(0).Str() + ">";
    // "echo x^C " is nine characters; the blank at its end shows that nothing was typed on behind
    // the break mark.
    EXPECT_EQ(rows[1].substr(0, prompt.size() + 9), prompt + "echo x^C ");
    EXPECT_EQ(rows[2], std::string(80, ' '));
    EXPECT_EQ(rows[3].substr(0, 23), "Type EXIT to return to ");
    EXPECT_EQ(rows[4].substr(0, prompt.size() + 7), prompt + "echo y ");
}

TEST_F(ShellTest, CtrlBreakOnAnEmptyLineRunsNothing) {
    int polls = 0;
    test::OnKeyPoll([&polls](uint64_t) {
        if (++polls == 1) {
            // Two breaks in a row, with nothing typed, must still leave a prompt that accepts
            // EXIT.
            test::PushBreak();
            test::PushBreak();
            test::PushText("EXIT\r");
        }
    });
    DosShell("KORVEX");
    EXPECT_TRUE(test::ExecCalls().empty());
    EXPECT_EQ(WindowDepth, 0);
}

}  // namespace
