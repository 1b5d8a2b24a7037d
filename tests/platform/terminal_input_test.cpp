// Keys, mouse and idle behaviour of the real machine, typed into a pty:
// the probe program reports each key it reads as K<ch>[:<scan>] and each
// mouse change as M<column>,<row>,<buttons>.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/pty_session.h"
#include "tests/support/vterm_readback.h"

namespace {

using namespace std::chrono_literals;
using posix::ProgramEnd;
using posix::PtySession;

class TerminalInput : public testing::Test {
protected:
    void SetUp() override {
        session = std::make_unique<PtySession>(25, 80, std::vector<std::string>{PLATFORM_PROBE},
                                               posix::EnvironmentWith({{"TERM", "xterm-256color"}, {"COLORTERM", ""}}));
        ASSERT_TRUE(session->WaitForOutput("READY"));
        ASSERT_TRUE(session->WaitFor([&] { return session->Modes().Raw(); }));
    }
    void TearDown() override {
        session->Send("q");
        EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 20, 0}));
    }
    // The probe's reports as the terminal shows them, on the line below READY.
    std::string Shown() {
        screen.Feed(std::string_view(session->Output()).substr(fed));
        fed = session->Output().size();
        return screen.AsciiRow(1);
    }
    bool Reports(const std::string& text) {
        return session->WaitFor([&] { return Shown().find(text) != std::string::npos; });
    }

    std::unique_ptr<PtySession> session;
    posix::VtermReadback screen{25, 80};
    std::size_t fed = 0;
};

TEST_F(TerminalInput, ExtendedKeysAltAndUtf8ArriveAsBiosPairs) {
    session->Send(
        "\x1b[A"
        "x"
        "\x1bm"
        "\x1bOP"
        "\x1b[[B"
        "\x1b[24~"
        "\xc3\xa9"
        "\r"
        "\x7f"
        "!");
    EXPECT_TRUE(Reports("K00:48 K78 K00:32 K00:3B K00:3C K00:86 K82 K0D K08 K21")) << Shown();
}

TEST_F(TerminalInput, LoneEscArrivesAfterTheWait) {
    session->Send("\x1b");
    EXPECT_TRUE(Reports("K1B")) << Shown();
    session->Send("\x1b");
    ASSERT_TRUE(Reports("K1B K1B")) << Shown();  // decided alone, however late it was read
    session->Send("[A");                         // too late to be one key
    EXPECT_TRUE(Reports("K1B K1B K5B K41")) << Shown();
}

TEST_F(TerminalInput, PasteArrivesAsText) {
    session->Send("\x1b[200~hi\x1b[201~");
    EXPECT_TRUE(Reports("K68 K69")) << Shown();
}

TEST_F(TerminalInput, MouseReportsMoveThePointerAndPressButtons) {
    session->Send("\x1b[<35;11;6M");
    EXPECT_TRUE(Reports("M10,5,0")) << Shown();
    session->Send("\x1b[<2;11;6M");
    EXPECT_TRUE(Reports("M10,5,2")) << Shown();
    session->Send("\x1b[<2;11;6m");
    EXPECT_TRUE(Reports("M10,5,0 M10,5,2 M10,5,0")) << Shown();
}

// A terminal's answers (colours, status strings) are no keys, even when
// they arrive in pieces.
TEST_F(TerminalInput, OscAndDcsStringsAreNotTyped) {
    session->Send("\x1b]11;rgb:1a1a/");
    std::this_thread::sleep_for(100ms);
    session->Send(
        "1a1a/1a1a\x07"
        "x"
        "\x1bP1$r0m\x1b\\"
        "y");
    EXPECT_TRUE(Reports("K78 K79")) << Shown();
    EXPECT_EQ(Shown().find("K00"), std::string::npos) << Shown();
}

// A terminal over a slow link sends a click's press and release together.
TEST_F(TerminalInput, ClickThatArrivesInOneReadIsStillAPress) {
    session->Send("\x1b[<0;21;4M\x1b[<0;21;4m");
    EXPECT_TRUE(Reports("M20,3,1 M20,3,0")) << Shown();
}

TEST_F(TerminalInput, IdlePollingDoesNotHoldAProcessor) {
    const auto before = session->ProcessorTime();
    std::this_thread::sleep_for(1s);
    const auto used = session->ProcessorTime() - before;
    ASSERT_GE(before.count(), 0);
    EXPECT_LT(used, 500ms) << "a polling loop with nothing to do must wait, not spin";
}

}  // namespace
