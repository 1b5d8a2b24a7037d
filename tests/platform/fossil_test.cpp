// The FOSSIL driver over a pty pair, with a lock directory of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/ioctl.h>

#include "platform/posix/fossil_tty.h"
#include "platform/posix/uucp_lock.h"
#include "tests/support/file_test_kit.h"
#include "tests/support/line_test_kit.h"

namespace fs = std::filesystem;
using posix::FossilTty;
using posix::LineModes;
using posix::PtyLine;
using posix::UucpLock;
using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be opened gives an empty string, not an error, so a lock file
// that was never written shows up as a mismatch in the comparison. Binary mode keeps every byte as
// it is on disk.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh pty, lock directory and driver, and talks to the driver through registers
// with Call. The far end of the line is played through pty_, so a test can check both what the
// driver answers and what really crossed the line.
class Fossil : public posix::ScratchDirectoryTest {
protected:
    Fossil() : ScratchDirectoryTest("korvex-fossil-") {}
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before dir_ is used.
        if (HasFatalFailure()) return;
        fs::create_directory(dir_ / "locks");

        pty_ = PtyLine::Open();
        ASSERT_TRUE(pty_);
        device_ = pty_->Device();
        fs::create_symlink(device_, "COM1");
        // The line as stty left it: a speed, hardware flow control, XON/XOFF
        // and hang-up on close, all of which the driver must keep or undo.
        std::optional<LineModes> modes = pty_->Modes();
        ASSERT_TRUE(modes);
        ASSERT_TRUE(modes->SetBaud(19200));
        modes->SetHardwareFlow(true);
        modes->SetHangUpOnClose(true);
        modes->SetXonXoff(true);
        ASSERT_TRUE(pty_->SetModes(*modes));
        // Read back rather than copied from what was asked for, because a terminal may take only
        // part of a mode change. The deinit test compares against what the line really held.
        before_ = pty_->Modes();
        ASSERT_TRUE(before_);
        line_ = std::make_unique<FossilTty>(std::vector<fs::path>{dir_ / "locks"});
    }
    // The driver goes first, while its line and lock directory still exist. Live children go
    // before the directory that holds locks naming them, and the directory is removed last.
    void TearDown() override {
        line_.reset();
        children_.clear();
        pty_.reset();
        ScratchDirectoryTest::TearDown();
    }

public:
    // Public, with Fd, because TakeUntil is a free function and cannot reach the protected members
    // that the tests inherit.
    void Serve(Registers& regs) { line_->Serve(regs); }
    int Fd() const { return line_->LineFd(); }

protected:
    // The function number goes in AH and the argument in AL, and the answer is read from the
    // returned copy. Call(0x0B, 'x') enters Serve with ax at 0x0B78 and comes back with 1 in ax if
    // the byte was taken, or 0 if it was refused.
    Registers Call(uint8_t function, uint8_t al = 0, uint16_t dx = 0) {
        Registers regs;
        regs.SetAH(function);
        regs.SetAL(al);
        regs.dx = dx;
        line_->Serve(regs);
        return regs;
    }
    // The port in dx counts from zero: 0 looks for COM1 and 1 for COM2. Success is recognised only
    // by the signature in ax; tests of a refusal check that ax is anything else.
    uint16_t Init(uint16_t dx = 0) { return Call(0x04, 0, dx).ax; }

    // The name comes from the pty's own path, not from COM1, so these tests pass only if the
    // driver follows the link before it names its lock.
    fs::path LockFile() const { return dir_ / "locks" / UucpLock::LockName(device_); }

    // The pty moves bytes to the other side a moment after the write.
    bool LineReadable() { return posix::Readable(line_->LineFd(), 2000ms); }
    // What reaches the far end: the `expected` bytes, awaited however late
    // the pty moves them, then whatever more follows within 200 ms.
    std::string DrainMaster(std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // This first read happens even when nothing is expected, and nothing is cut to length.
        // Surplus bytes therefore end up in the result, and callers that compare the whole string
        // notice them.
        std::string got = pty_->Drain(200ms);
        while (got.size() < expected && std::chrono::steady_clock::now() < deadline) got += pty_->Drain(200ms);
        return got;
    }
    // Until `count` bytes wait on the line for the driver to read.
    bool LineHolds(int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int waiting = 0;
        // If the ioctl fails, waiting keeps its last value, which is below count, and the function
        // answers false.
        while (::ioctl(line_->LineFd(), FIONREAD, &waiting) == 0 && waiting < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return waiting >= count;
    }
    // A short write counts as a failure. The assertion leaves only this helper, not the test that
    // called it.
    void WriteMaster(std::string_view bytes) {
        ASSERT_EQ(pty_->Write(bytes), static_cast<std::ptrdiff_t>(bytes.size()));
    }

    std::unique_ptr<PtyLine> pty_;
    std::string device_;
    std::optional<LineModes> before_;
    std::unique_ptr<FossilTty> line_;
    std::vector<std::unique_ptr<posix::LiveChild>> children_;
};

TEST_F(Fossil, InitThroughComLinkAnswersSignatureAndLocksTheDevice) {
    EXPECT_EQ(Init(), FossilTty::Signature);
    EXPECT_GE(line_->LineFd(), 0);
    char expected[16];
    // The owner is written as text, right-aligned in ten columns and ended by a newline: pid 1234
    // becomes six spaces, the four digits and the newline, 11 bytes in all.
    std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(posix::OwnPid()));
    EXPECT_EQ(ReadAll(LockFile()), expected);
    // A pty's exclusive flag would outlive a killed run and keep the next
    // start (not root) off the line: on a pty the lock file alone guards it.
    const std::optional<int> exclusive = pty_->ExclusiveFlag();
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(*exclusive, 0);
}

TEST_F(Fossil, ARunKilledOnAPtyLeavesTheLineOpenToTheNext) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The child uses a driver of its own, so the parent's line_ is still unopened for the
        // second start. SIGKILL runs no destructor, which leaves the lock file and the changed
        // line modes behind as a real crash would.
        FossilTty killed(std::vector<fs::path>{dir_ / "locks"});
        Registers regs;
        regs.SetAH(0x04);
        killed.Serve(regs);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    // Reaping matters here: until then the dead child is a zombie that still occupies its pid, and
    // the lock could pass for one with a living owner.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells death by the signal from the plain exit that follows raise in the child.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::optional<int> exclusive = pty_->ExclusiveFlag();
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(*exclusive, 0);
    EXPECT_EQ(Init(), FossilTty::Signature) << "the dead run's lock is stale and taken over";
}

TEST_F(Fossil, InitMakesTheLineRawButKeepsSpeedAndFlowControl) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    const std::optional<LineModes> now = pty_->Modes();
    ASSERT_TRUE(now);
    // With these four off, bytes arrive without waiting for a line end, are not echoed to the
    // modem, cannot raise signals such as interrupt, and go out without newline translation.
    EXPECT_FALSE(now->Canonical());
    EXPECT_FALSE(now->Echo());
    EXPECT_FALSE(now->Signals());
    EXPECT_FALSE(now->OutputProcessing());
    // SetUp switched this on, so finding it off shows that init cleared it.
    EXPECT_FALSE(now->HangUpOnClose());
    EXPECT_TRUE(now->IgnoresModemStatus());
    EXPECT_TRUE(now->Receiving());
    EXPECT_TRUE(now->HardwareFlow());
    EXPECT_TRUE(now->OutputXonXoff());
    EXPECT_TRUE(now->InputXonXoff());
    EXPECT_EQ(now->OutputBaud(), 19200);
    // One byte and no timer: a blocking read returns as soon as anything has arrived.
    EXPECT_EQ(now->MinimumBytes(), 1);
    EXPECT_EQ(now->ReadTimeoutTenths(), 0);
}

TEST_F(Fossil, InitWithoutADeviceAnswersNoSignature) {
    EXPECT_NE(Init(299), FossilTty::Signature);  // no COM300 here
    fs::create_symlink(dir_ / "gone", "COM2");
    EXPECT_NE(Init(1), FossilTty::Signature);       // a dangling link
    EXPECT_NE(Init(0xFFFF), FossilTty::Signature);  // port 0
    EXPECT_EQ(line_->LineFd(), -1);
    EXPECT_TRUE(fs::is_empty(dir_ / "locks"));
}

struct MissingLineCase {
    const char* name;
    uint16_t dx;
    std::string link;  // COM2 made to lead there, when not empty
    std::vector<std::string> said;
};

// The reason names the file the sysop made and, for a link, where it leads:
// the device that has gone (a USB adapter unplugged) is what to look for.
TEST_F(Fossil, AMissingLineIsExplainedByItsFileAndTarget) {
    const std::string gone = (dir_ / "ttyUSB9").native();
    const std::vector<MissingLineCase> cases = {
        {"no link", 1, "", {"COM2 not found in " + dir_.native(), "ln -s /dev/ttyUSB0 COM2"}},
        {"a dangling link", 1, gone, {"COM2 -> " + gone + ": No such file or directory"}},
        {"port 0", 0xFFFF, "", {"port 0 names no line"}},
    };
    for (const MissingLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("COM2");
        if (!c.link.empty()) fs::create_symlink(c.link, "COM2");
        EXPECT_NE(Init(c.dx), FossilTty::Signature);
        for (const std::string& part : c.said) {
            EXPECT_NE(line_->FailureReason().find(part), std::string::npos) << line_->FailureReason();
        }
        EXPECT_EQ(line_->FailureReason().find("/dev/ttyS"), std::string::npos) << line_->FailureReason();
    }
}

// One lookup: the port number, the link to plant first, and the path that PortDevice must answer.
struct PortCase {
    uint16_t dx;
    const char* link;  // made in the current directory, or null
    const char* device;
};

class PortNames : public Fossil, public ::testing::WithParamInterface<PortCase> {};

// Port N is the file COMN here and nothing else: without it, no serial
// device stands in (it may be the server's console, or another's line).
TEST_P(PortNames, PortIsItsComFileHereAndNothingElse) {
    fs::remove("COM1");
    if (GetParam().link) fs::create_symlink(device_, GetParam().link);
    EXPECT_EQ(FossilTty::PortFile(GetParam().dx), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortNames,
                         ::testing::Values(PortCase{0, nullptr, "COM1"}, PortCase{1, nullptr, "COM2"},
                                           PortCase{1, "COM2", "COM2"}, PortCase{1, "com2", "com2"},
                                           PortCase{0, "COM2", "COM1"}));

TEST_F(Fossil, LockOfALiveProcessRefusesTheLineAndStays) {
    // The fixture owns the child, so it stays alive until TearDown and the lock keeps a living
    // owner throughout the test.
    children_.push_back(std::make_unique<posix::LiveChild>());
    const pid_t other = children_.back()->Pid();
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(other));
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before init reads it.
    std::ofstream(LockFile()) << text;
    EXPECT_NE(Init(), FossilTty::Signature);
    EXPECT_EQ(line_->LineFd(), -1);
    EXPECT_EQ(ReadAll(LockFile()), text);
}

// Three kinds of lock have no living owner: one that names a dead process, one that holds no
// number and one that is empty. After each takeover the file must name this process.
TEST_F(Fossil, StaleLockIsTakenOver) {
    for (const std::string& stale :
         {std::to_string(posix::DeadPid()) + "\n", std::string("garbage\n"), std::string()}) {
        std::ofstream(LockFile()) << stale;
        ASSERT_EQ(Init(), FossilTty::Signature) << stale;
        EXPECT_EQ(UucpLock::ParseOwner(ReadAll(LockFile())), posix::OwnPid());
        // Deinit closes the line and removes the lock, so the next round starts from a fresh init
        // and not from a line already open.
        Call(0x05);
    }
}

TEST_F(Fossil, UnusableLockDirectoryFallsBackToTheNextThenRefusesTheLine) {
    line_ = std::make_unique<FossilTty>(std::vector<fs::path>{dir_ / "missing", dir_ / "locks"});
    ASSERT_EQ(Init(), FossilTty::Signature);
    EXPECT_TRUE(fs::exists(LockFile()));
    // The lock has to be given up before the next driver is tried, so that its refusal can only
    // come from the missing directory.
    Call(0x05);

    // Without a lock a second instance could open the same line.
    line_ = std::make_unique<FossilTty>(std::vector<fs::path>{dir_ / "missing"});
    EXPECT_NE(Init(), FossilTty::Signature);
    EXPECT_EQ(line_->LineFd(), -1);
    EXPECT_NE(line_->FailureReason().find("no lock file"), std::string::npos) << line_->FailureReason();
    EXPECT_NE(line_->FailureReason().find((dir_ / "missing").native()), std::string::npos);
}

// Each kind is a different trap for a plain open: a FIFO can block until another process opens the
// other end, a link leads the write into some other file, and a directory cannot be opened for
// writing.
enum class Planted { Fifo, LinkToAFile, Directory };

class PlantedLock : public Fossil, public ::testing::WithParamInterface<Planted> {};

// Anyone may create files in the lock directory: what is planted at the
// lock's name must neither block the start nor be followed or removed.
TEST_P(PlantedLock, RefusesTheLineWithoutBlockingOrFollowing) {
    // Made for all three kinds, though only the link points to it, so that the check at the end
    // can be the same for each.
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "keep\n";
    switch (GetParam()) {
        case Planted::Fifo: ASSERT_EQ(::mkfifo(LockFile().c_str(), 0666), 0); break;
        case Planted::LinkToAFile: fs::create_symlink(target, LockFile()); break;
        case Planted::Directory: fs::create_directory(LockFile()); break;
    }
    EXPECT_NE(Init(), FossilTty::Signature);
    EXPECT_EQ(line_->LineFd(), -1);
    EXPECT_NE(line_->FailureReason().find("not a regular lock file"), std::string::npos) << line_->FailureReason();
    // symlink_status looks at the entry itself, so the check is about the planted link and not
    // about the file behind it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(LockFile())));
    // Had the lock been opened for writing through the link, this text would have been replaced or
    // added to.
    EXPECT_EQ(ReadAll(target), "keep\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLock,
                         ::testing::Values(Planted::Fifo, Planted::LinkToAFile, Planted::Directory));

TEST_F(Fossil, RefusalSaysWhyForTheOperator) {
    EXPECT_NE(Init(299), FossilTty::Signature);
    EXPECT_NE(line_->FailureReason().find("COM300 not found"), std::string::npos) << line_->FailureReason();

    children_.push_back(std::make_unique<posix::LiveChild>());
    const pid_t other = children_.back()->Pid();
    std::ofstream(LockFile()) << other << "\n";
    EXPECT_NE(Init(), FossilTty::Signature);
    EXPECT_NE(line_->FailureReason().find(std::to_string(other)), std::string::npos) << line_->FailureReason();
    EXPECT_NE(line_->FailureReason().find(LockFile().native()), std::string::npos) << line_->FailureReason();
}

TEST_F(Fossil, PeekShowsTheNextByteWithoutTakingItAndReceiveTakesIt) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    EXPECT_EQ(Call(0x0C).ax, FossilTty::NothingWaiting);
    // The explicit length keeps the NUL and what follows it; built from the literal alone, the
    // string would end after the A.
    WriteMaster(std::string("A\0\xFF", 3));
    ASSERT_TRUE(LineReadable());
    EXPECT_EQ(Call(0x0C).ax, 0x0041);
    // A second peek gives the same answer, so the first one has only looked.
    EXPECT_EQ(Call(0x0C).ax, 0x0041);
    EXPECT_EQ(Call(0x02).ax, 0x0041);
    // This polls the descriptor itself, so the bytes behind the A must be found on the line and
    // not inside the driver.
    ASSERT_TRUE(LineReadable());
    EXPECT_EQ(Call(0x0C).ax, 0x0000);  // a NUL byte is a byte, not "nothing"
    EXPECT_EQ(Call(0x02).ax, 0x0000);
    // The high byte must be zero. A sign-extended 0xFF would come back as 0xFFFF.
    EXPECT_EQ(Call(0x02).ax, 0x00FF);  // receive without a peek first
    EXPECT_EQ(Call(0x0C).ax, FossilTty::NothingWaiting);
}

TEST_F(Fossil, RefusedByteIsAcceptedWhenOfferedAgainAndNothingIsLostOrReordered) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    // The far end does not read, so the pty's buffer fills and the driver
    // refuses; then it reads, and the same byte is offered again.
    std::string sent, received;
    int refusals = 0;
    // The loop must be long enough to fill the pty at least once, or the refusal path would go
    // untested; the count of refusals is checked below.
    for (int i = 0; i < 40000; ++i) {
        // Since 7 is odd, the low byte runs through all 256 values before it repeats: i = 37 gives
        // 259, which is stored as 3. A lost or swapped byte therefore breaks the pattern.
        const auto byte = static_cast<uint8_t>(i * 7);
        while (Call(0x0B, byte).ax != 1) {
            ++refusals;
            // Reading the far end makes the room that lets the inner loop finish.
            received += pty_->ReadNow();
        }
        // Recorded only once the driver has taken it, so a refused byte that was written after all
        // would show as a duplicate in received.
        sent += static_cast<char>(byte);
    }
    received += DrainMaster(sent.size() - received.size());
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool so that a failure does not print 40000 bytes of binary data.
    EXPECT_TRUE(received == sent);
}

TEST_F(Fossil, HungUpLineHasNothingWaitingAndLeavesTheIdleWait) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    pty_->HangUp();
    const auto start = std::chrono::steady_clock::now();
    // A hundred peeks within a second leave under 10 ms for each, so a peek on a dead line may not
    // sit out a wait.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Call(0x0C).ax, FossilTty::NothingWaiting);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A descriptor that polls readable for ever would make the idle wait spin.
    EXPECT_EQ(line_->LineFd(), -1);
    EXPECT_EQ(Call(0x0B, 'x').ax, 1);  // nobody can take it: dropped, not refused for ever
}

TEST_F(Fossil, HungUpLineIsLostOnlyOnceItStaysHungUp) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    pty_->HangUp();
    EXPECT_EQ(Call(0x0C).ax, FossilTty::NothingWaiting);
    EXPECT_FALSE(line_->Lost()) << "a moment's hang-up is not a lost line";
    // The pause has to outlast the time the driver allows a hung-up line before it calls it lost.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(Call(0x0C).ax, FossilTty::NothingWaiting);
    EXPECT_TRUE(line_->Lost());
    // The name outlives the closed descriptor, and it is the real device rather than the COM1
    // link.
    EXPECT_EQ(line_->Device(), device_);
}

// Reads what is waiting on the line itself (the BBS's side) after the
// driver has let it go.
std::string ReadLineSide(const std::string& device) {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK makes
    // an empty line answer at once instead of hanging the read.
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A text that no test expects, so a failed open is not mistaken for an empty line.
    if (fd < 0) return "<cannot open>";
    std::string got;
    char buffer[4096];
    // Ends after 20 reads in a row without data, about 100 ms. Any data starts the count again,
    // and end of file and errors count as quiet too.
    for (int quiet = 0; quiet < 20;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(5ms);
        }
    }
    ::close(fd);
    return got;
}

// Takes bytes through 0Ch / 02h as the main loop does, up to and including
// the first one for which stop says so.
std::string TakeUntil(Fossil& test, const std::function<bool(const std::string&)>& stop,
                      std::chrono::milliseconds limit) {
    std::string taken;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        Registers peek;
        peek.SetAH(0x0C);
        test.Serve(peek);
        if (peek.ax == FossilTty::NothingWaiting) {
            // Only a pause of up to 20 ms that ends early when bytes arrive. The result is ignored
            // because the loop peeks again either way.
            posix::Readable(test.Fd(), 20ms);
            continue;
        }
        Registers take;
        take.SetAH(0x02);
        test.Serve(take);
        taken += static_cast<char>(take.AL());
        // Asked after every single byte with all that was taken so far, so a test on the end of
        // the string stops exactly at the last byte it wants.
        if (stop(taken)) break;
    }
    // When the time runs out, this is whatever had been taken by then, and the caller's comparison
    // reports the shortfall.
    return taken;
}

TEST_F(Fossil, ABurstComesWholeAndInOrderAndLeavesWhatFollowsTheConnectLine) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    // Noise lines of every length and byte, CR LF, lone LF and lone CR ends,
    // then the CONNECT line and the caller's first bytes, all at once.
    std::string noise;
    for (int i = 0; i < 600; ++i) {
        // The bytes stay within 0x20 to 0xFF, so no stray CR or LF, and no XON or XOFF for the
        // line's flow control to swallow. For i = 40 the length is 3 and the first byte is 0x20 +
        // 280 % 0xE0 = 0x58, which makes "XYZ", ended by a lone LF.
        for (int j = 0; j < i % 37; ++j) noise += static_cast<char>(0x20 + (i * 7 + j) % 0xE0);
        noise += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
    }
    const std::string connect = "CONNECT 2400\r";
    const std::string after = "\nHELLO";
    const std::string everything = noise + connect + after;
    // The noise alone is over 11000 bytes, so the pty may take it only in parts. Writing from a
    // second thread lets the driver empty the line meanwhile; with one thread, the writes could
    // wait for room that nobody makes.
    std::thread writer([&] {
        std::string_view rest = everything;
        while (!rest.empty()) {
            const std::ptrdiff_t n = pty_->Write(rest);
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    const std::string taken = TakeUntil(
        *this, [&](const std::string& so) { return so.ends_with(connect); }, 10s);
    // After the join, the bytes behind the CONNECT line have been written too, so the read further
    // down can expect all of them.
    writer.join();
    EXPECT_EQ(taken.size(), noise.size() + connect.size());
    EXPECT_TRUE(taken == noise + connect) << "bytes lost, changed or out of order";
    line_->HandOff();
    // Holds only if the driver took nothing from the line beyond the CR, and if the hand-off does
    // not flush the input.
    EXPECT_EQ(ReadLineSide(device_), after);
    const std::optional<LineModes> after_modes = pty_->Modes();
    ASSERT_TRUE(after_modes);
    EXPECT_FALSE(after_modes->Canonical()) << "the line goes to the BBS raw";
}

TEST_F(Fossil, AHeldLineIsWaitedOnNotAskedAgainAndAgain) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    // Fills the line until the first refusal, so the timed calls below all meet a full one.
    while (Call(0x0B, 'x').ax == 1) {
    }
    // Offered again and again for a while, as the caller's patience does:
    // each refusal waits for the line (up to a clock tick), so only a few
    // calls fit, where a spin would make hundreds of thousands.
    int calls = 0;
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(Call(0x0B, 'x').ax, 0);
        ++calls;
    }
    // Forty calls in 300 ms would be 7.5 ms each, so refusals have to wait longer than that on
    // average.
    EXPECT_LT(calls, 40);
    pty_->ReadNow();
    EXPECT_EQ(Call(0x0B, 'y').ax, 1) << "a line that takes bytes again is written at once";
}

TEST_F(Fossil, PurgeInputDropsWaitingBytesAndTheLookAhead) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    WriteMaster("RING\r\n");
    // All six bytes must have arrived before the purge, or a late one would turn up afterwards and
    // look like a failed purge.
    ASSERT_TRUE(LineHolds(6));
    // Besides checking the byte, this peek puts the R into the driver's look-ahead, so the purge
    // has to clear that as well as the line.
    EXPECT_EQ(Call(0x0C).ax, 'R');
    Call(0x0A);
    EXPECT_EQ(Call(0x0C).ax, FossilTty::NothingWaiting);
    Call(0x09);  // purging output on a pty fails nothing
    EXPECT_EQ(Call(0x0B, 'A').ax, 1);
    EXPECT_EQ(DrainMaster(1), "A");
}

TEST_F(Fossil, DtrCallsOnAPtyDoNothingAndFailNothing) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    for (const uint8_t al : {0, 1}) {
        const Registers out = Call(0x06, al);
        // The registers come back as they went in: 0x0600 for AL 0 and 0x0601 for AL 1.
        EXPECT_EQ(out.ax, static_cast<uint16_t>(0x0600 | al));
    }
    EXPECT_EQ(Call(0x0B, 'Z').ax, 1);
    EXPECT_EQ(DrainMaster(1), "Z");
    WriteMaster("k");
    ASSERT_TRUE(LineReadable());
    EXPECT_EQ(Call(0x02).ax, 'k');
}

TEST_F(Fossil, DeinitPutsTheSavedModesBackAndRemovesTheLock) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    ASSERT_TRUE(fs::exists(LockFile()));
    Call(0x06, 0);
    Call(0x05);
    const std::optional<LineModes> after = pty_->Modes();
    ASSERT_TRUE(after);
    // The whole set must match what SetUp read back, including the hang-up on close that init had
    // cleared.
    EXPECT_TRUE(before_->SameAs(*after));
    EXPECT_FALSE(fs::exists(LockFile()));
    EXPECT_EQ(line_->LineFd(), -1);
    const std::optional<int> exclusive = pty_->ExclusiveFlag();
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(*exclusive, 0);
}

TEST_F(Fossil, HandOffDrainsLeavesHupclClearAndRemovesTheLock) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    for (const char ch : std::string_view("ATH0\r")) ASSERT_EQ(Call(0x0B, static_cast<uint8_t>(ch)).ax, 1);
    line_->HandOff();
    const std::optional<LineModes> after = pty_->Modes();
    ASSERT_TRUE(after);
    // Unlike deinit, the hand-off does not restore this flag. With it set, the last close of the
    // line would drop the modem's control lines and with them the call.
    EXPECT_FALSE(after->HangUpOnClose());
    EXPECT_TRUE(after->IgnoresModemStatus());
    EXPECT_FALSE(fs::exists(LockFile()));
    EXPECT_EQ(line_->LineFd(), -1);
    const std::optional<int> exclusive = pty_->ExclusiveFlag();
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(*exclusive, 0);
    // The bytes still reach the far end after the driver has closed the line, so the hand-off has
    // not thrown away pending output.
    EXPECT_EQ(DrainMaster(5), "ATH0\r");
}

TEST_F(Fossil, HandOffWithAStuckLineEndsAtItsDeadline) {
    ASSERT_EQ(Init(), FossilTty::Signature);
    // Nobody reads the far end, so this output cannot drain and the hand-off has to give up on it.
    while (Call(0x0B, 'x').ax == 1) {
    }
    const auto start = std::chrono::steady_clock::now();
    line_->HandOff(std::chrono::milliseconds(300));
    // Well above the 300 ms asked for, to allow for a slow machine while still catching a wait
    // without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Giving up on the output must not leave the lock behind.
    EXPECT_FALSE(fs::exists(LockFile()));
}

struct LockNameCase {
    const char* device;
    const char* name;
};

class LockNames : public ::testing::TestWithParam<LockNameCase> {};

TEST_P(LockNames, NamedAfterTheDevice) { EXPECT_EQ(UucpLock::LockName(GetParam().device), GetParam().name); }

// The name is built from the last part of the path alone, so /dev/pts/5 becomes LCK..5 with no
// trace of the pts directory.
INSTANTIATE_TEST_SUITE_P(Cases, LockNames,
                         ::testing::Values(LockNameCase{"/dev/ttyUSB0", "LCK..ttyUSB0"},
                                           LockNameCase{"/dev/ttyS1", "LCK..ttyS1"},
                                           LockNameCase{"/dev/pts/5", "LCK..5"}));

// The raw contents of a lock file and the owner to be read from them, where 0 stands for no usable
// owner.
struct OwnerCase {
    std::string text;
    pid_t pid;
};

class LockOwners : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(LockOwners, ReadFromTheLockText) { EXPECT_EQ(UucpLock::ParseOwner(GetParam().text), GetParam().pid); }

// The four-byte case is a binary pid, low byte first: 0x3039 is 12345. Its first two bytes are
// also the digits 9 and 0, so reading it as text would give 90. The last case is too large for a
// pid and must give 0, not a wrapped number that could match a real process.
INSTANTIATE_TEST_SUITE_P(Cases, LockOwners,
                         ::testing::Values(OwnerCase{"      1234\n", 1234}, OwnerCase{"1234", 1234},
                                           OwnerCase{std::string("\x39\x30\x00\x00", 4), 12345}, OwnerCase{"", 0},
                                           OwnerCase{"x12\n", 0}, OwnerCase{"99999999999\n", 0}));

}  // namespace
