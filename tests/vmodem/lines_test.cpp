/*
 * Tests a modem line offered to programs as a pty behind a symlink, using real ptys, symlinks and
 * inotify in a temporary directory. The line puts its watch on the inotify instance it is given;
 * the fixture reads the events and hands them to OnEvent, which reports the line as opened or
 * closed. A line may also have a second face, and counts as open while either is. After a close it
 * is not yet down for 10 seconds, so that one program can hand over to the next. The link and the
 * window size are tested on their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tools/vmodem/lines/line.h"
#include "tools/vmodem/lines/pty_pair.h"

namespace vmodem {
namespace {

namespace fs = std::filesystem;
using Clock = Line::Clock;
using namespace std::chrono_literals;

class LinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the string ends up holding the real path.
        std::string pattern = (fs::temp_directory_path() / "vmodem-lines-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        // Non-blocking, so that Events can read until the queue is empty and return instead of
        // waiting.
        inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(inotify_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::string Path(const char* name) const { return (directory_ / name).string(); }

    // Hands every waiting inotify event to the line; the last change seen.
    Line::Change Events(Line& line, Clock::time_point now) {
        Line::Change last = Line::Change::None;
        // Aligned because the bytes are read as inotify_event structures below.
        alignas(inotify_event) std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::read(inotify_.Get(), buffer.data(), buffer.size());
            // An empty queue makes the read fail, which ends the loop.
            if (got <= 0) return last;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Events vary in length: the header is followed by len bytes of name. The step is
                // taken before the check below, so a skipped event is passed over as well.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Events of another watch on the same instance do not concern this line.
                if (event->wd != line.Watch()) continue;
                const Line::Change change = line.OnEvent(event->mask, now);
                if (change != Line::Change::None) last = change;
            }
        }
    }

    fs::path directory_;
    Fd inotify_;
};

TEST_F(LinesTest, LinkRefusesAPathThatIsNoSymlinkAndLeavesItAlone) {
    { std::ofstream(Path("COM1")) << "mine"; }
    // Creating the link must not overwrite a user's file; the content is read back to prove it.
    EXPECT_THROW(LineLink(Path("COM1"), "/dev/null"), std::runtime_error);
    std::ifstream kept(Path("COM1"));
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "mine");
}

TEST_F(LinesTest, LinkReplacesAStaleSymlinkAndRemovesOnlyItsOwn) {
    // A link left behind by an earlier run points to nothing and may be replaced.
    fs::create_symlink("/nonexistent", Path("COM1"));
    {
        LineLink link(Path("COM1"), "/dev/null");
        EXPECT_EQ(fs::read_symlink(Path("COM1")), "/dev/null");
        link.Repoint("/dev/zero");
        EXPECT_EQ(fs::read_symlink(Path("COM1")), "/dev/zero");
    }
    // Looks at the link itself; a plain exists would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("COM1"))));

    {
        LineLink link(Path("COM2"), "/dev/null");
        fs::remove(Path("COM2"));
        fs::create_symlink("/dev/zero", Path("COM2"));  // someone else's now
    }
    // The link no longer points where LineLink set it, so its destructor must leave it alone.
    EXPECT_EQ(fs::read_symlink(Path("COM2")), "/dev/zero");
    // No temporary names used while replacing a link may be left in the directory.
    for (const auto& entry : fs::directory_iterator(directory_)) {
        EXPECT_EQ(entry.path().filename().string().find(".vmodem-"), std::string::npos) << entry.path();
    }
}

TEST_F(LinesTest, OpenAndCloseAreCountedAndHupclIsReadAtTheClose) {
    const auto start = Clock::now();
    Line line(Path("COM1"), inotify_.Get());
    EXPECT_FALSE(line.IsOpen());
    EXPECT_TRUE(line.IsDown(start)) << "never opened";

    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test.
    const int program = ::open(Path("COM1").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    EXPECT_EQ(Events(line, start), Line::Change::Opened);
    EXPECT_TRUE(line.IsOpen());

    // Inotify reports a close only when the last descriptor of an open file is gone, so closing
    // the duplicate is no event.
    const int duplicate = ::dup(program);  // the same open file: counted once
    ::close(duplicate);
    EXPECT_EQ(Events(line, start), Line::Change::None);
    EXPECT_TRUE(line.IsOpen());

    termios settings{};
    ASSERT_EQ(::tcgetattr(program, &settings), 0);
    // HUPCL asks for a hang-up on close. It is cleared just before the close, so the line has to
    // read the setting as it stood at that moment.
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    ASSERT_EQ(::tcsetattr(program, TCSANOW, &settings), 0);
    ::close(program);
    EXPECT_EQ(Events(line, start), Line::Change::Closed);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(line.ClosedWithHupcl());
    EXPECT_FALSE(line.IsDown(start + 9s)) << "a hand-off's gap";
    // The 10 seconds count from the time handed over with the close event.
    EXPECT_TRUE(line.IsDown(start + 10s));

    const int bbs = ::open(Path("COM1").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(bbs, 0);
    EXPECT_EQ(Events(line, start), Line::Change::Opened);
    ASSERT_EQ(::tcgetattr(bbs, &settings), 0);
    settings.c_cflag |= HUPCL;
    ASSERT_EQ(::tcsetattr(bbs, TCSANOW, &settings), 0);
    ::close(bbs);
    EXPECT_EQ(Events(line, start), Line::Change::Closed);
    EXPECT_TRUE(line.ClosedWithHupcl());
}

// The other face as the line sees it: open or not, and what it was sent.
class FakeFace final : public LineFace {
public:
    bool IsOpen() const override { return open; }
    void Send(std::string_view bytes) override { sent.append(bytes); }
    // The fake never passes anything on, so all it was sent is still queued.
    std::size_t Queued() const override { return sent.size(); }
    bool open = false;
    std::string sent;
};

TEST_F(LinesTest, TheLineIsOpenThroughItsOtherFaceAndSendsThere) {
    const auto start = Clock::now();
    Line line(Path("COM1"), inotify_.Get());
    FakeFace face;
    line.Attach(&face);
    EXPECT_FALSE(line.IsOpen());

    face.open = true;  // the emulator connects in the hand-off's gap
    EXPECT_TRUE(line.IsOpen());
    EXPECT_FALSE(line.PtyOpen());
    // An open face keeps the line up, however long the pty has been closed.
    EXPECT_FALSE(line.IsDown(start + 60s));
    line.Send("RING");
    EXPECT_EQ(face.sent, "RING");
    EXPECT_EQ(line.Queued(), 4u) << "what the face has not sent yet counts";

    // A program opening and closing the pty meanwhile is no close of the line.
    const int program = ::open(Path("COM1").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    // The line was already open through the face, so opening the pty changes only PtyOpen.
    EXPECT_EQ(Events(line, start), Line::Change::None);
    EXPECT_TRUE(line.PtyOpen());
    ::close(program);
    EXPECT_EQ(Events(line, start), Line::Change::None);
    EXPECT_TRUE(line.IsOpen());

    face.open = false;  // the emulator left
    // A face causes no inotify event, so the line has to be told of the close and its time. The
    // gap runs from there: 1 s and 10 s make 11 s.
    line.FaceClosed(start + 1s);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(line.IsDown(start + 10s)) << "a hand-off's gap from the face's close";
    EXPECT_TRUE(line.IsDown(start + 11s));
    line.Send("OK");
    EXPECT_EQ(face.sent, "RING") << "a closed face is sent nothing";
}

TEST_F(LinesTest, WhatWaitsForTheNextProgramSurvivesAClose) {
    Line line(Path("COM1"), inotify_.Get());
    // O_NONBLOCK lets the read below fail at once, instead of hanging the test, if the text has
    // been lost.
    const int program = ::open(Path("COM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(program, 0);
    line.Send("typed");
    ::close(program);  // did not read it
    const int next = ::open(Path("COM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(next, 0);
    std::array<char, 16> buffer{};
    // The text has no newline, so this also shows that the pty hands over bytes without waiting
    // for a full line.
    ASSERT_EQ(::read(next, buffer.data(), buffer.size()), 5);
    EXPECT_EQ(std::string(buffer.data(), 5), "typed");
    ::close(next);
}

TEST_F(LinesTest, HangUpGivesTheProgramEndOfFileAndTheNameAFreshPty) {
    Line line(Path("COM1"), inotify_.Get());
    // Kept as a copy, to compare with the name after the hang-up.
    const std::string before = line.SlaveName();
    const int program = ::open(Path("COM1").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    // Lets the line learn of the open before it is hung up.
    Events(line, Clock::now());
    line.HangUp(Clock::now());
    std::array<char, 16> buffer{};
    // A read of 0 bytes is end of file, which is how the program learns that the call is over.
    EXPECT_EQ(::read(program, buffer.data(), buffer.size()), 0);
    ::close(program);
    EXPECT_NE(line.SlaveName(), before);
    // The symlink follows to the new pty, so the next program opens the same path as before.
    EXPECT_EQ(fs::read_symlink(Path("COM1")).string(), line.SlaveName());
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(line.IsDown(Clock::now())) << "the next program comes in a moment";
}

TEST(PtyWindow, IsEightyByTwentyFiveUntilTheCallerSaysAndThenTheCallers) {
    const Pty pty;
    winsize size{};
    ASSERT_EQ(::ioctl(pty.Slave(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, 25);
    EXPECT_EQ(size.ws_col, 80);
    // Rows come first, then columns.
    pty.SetWindow(50, 132);
    ASSERT_EQ(::ioctl(pty.Slave(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, 50);
    EXPECT_EQ(size.ws_col, 132);
}

}  // namespace
}  // namespace vmodem
