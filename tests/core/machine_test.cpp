// The emulated PC's machine services on the test machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"

namespace {

int hookCalls = 0;
FarPointer previousHook;
// Passes the tick on to the handler it displaced, so previousHook must be filled before the vector
// is set.
void CountingHook() {
    ++hookCalls;
    ChainInterrupt(previousHook);
}

std::string exitOrder;
ExitStep savedStep = nullptr;
void FirstStep() { exitOrder += "1"; }
// Puts the older step back into ExitProc, which is how that step gets its turn after this one.
void SecondStep() {
    exitOrder += "2";
    ExitProc = savedStep;
}

class Machine : public ::testing::Test {
protected:
    void SetUp() override { test::Boot(); }
};

TEST_F(Machine, TicksReachTheHookedHandlerAtTheNextServiceCall) {
    previousHook = GetIntVec(0x1C);
    SetIntVec(0x1C, HandlerAddress(CountingHook));
    test::Tick(3);
    // A tick is only noted when it happens; the handler runs at the next service call, for which
    // KeyWaiting serves here.
    EXPECT_EQ(hookCalls, 0);
    KeyWaiting();
    EXPECT_EQ(hookCalls, 3);
}

TEST_F(Machine, TicksWaitWhileInterruptsAreDisabled) {
    previousHook = GetIntVec(0x1C);
    SetIntVec(0x1C, HandlerAddress(CountingHook));
    DisableInterrupts();
    test::Tick(2);
    KeyWaiting();
    EXPECT_EQ(hookCalls, 0);
    EnableInterrupts();
    // Enabling interrupts delivers the two held ticks by itself, with no further service call.
    EXPECT_EQ(hookCalls, 2);
}

TEST_F(Machine, BiosTickCountAdvancesWithEveryTick) {
    // More than 16 bits can hold, so the carry is tested: 70000 is 1 in the high word and 4464 in
    // the low one.
    test::Tick(70000);
    KeyWaiting();
    const uint32_t count =
        PeekWord(FarPointer{0x006C, 0x0040}) | (static_cast<uint32_t>(PeekWord(FarPointer{0x006E, 0x0040})) << 16);
    EXPECT_EQ(count, 70000u);
}

TEST_F(Machine, VectorsReadBackThroughDosAndLowMemory) {
    const FarPointer hook = HandlerAddress(CountingHook);
    Registers regs;
    // DOS function 25h sets the vector numbered in AL to DS:DX.
    regs.ax = 0x251C;
    regs.ds = hook.segment;
    regs.dx = hook.offset;
    Intr(0x21, regs);
    EXPECT_EQ(GetIntVec(0x1C), hook);
    // Each entry of the vector table takes four bytes, offset before segment, so vector 1Ch starts
    // at 70h.
    EXPECT_EQ(PeekWord(FarPointer{0x1C * 4, 0}), hook.offset);
    EXPECT_EQ(PeekWord(FarPointer{0x1C * 4 + 2, 0}), hook.segment);
    // CFh is the interrupt return instruction. A hooked vector must not point at one, since that
    // is the mark of an empty handler.
    EXPECT_NE(PeekByte(hook), 0xCF);
}

TEST_F(Machine, WithoutAMouseItsVectorLeadsToAnInterruptReturn) {
    // INT 33h has its table entry at 33h * 4 = CCh. A program can look at the first byte there to
    // learn whether a mouse driver is loaded before calling it.
    const FarPointer vector{PeekWord(FarPointer{0x00CC, 0}), PeekWord(FarPointer{0x00CE, 0})};
    EXPECT_EQ(PeekByte(vector), 0xCF);
    Registers regs;
    Intr(0x33, regs);
    EXPECT_EQ(regs.ax, 0);
}

TEST(MachineMouse, TheDriverReportsAndSetsThePointer) {
    test::Boot(test::BootOptions{25, 80, 3, true, true});
    const FarPointer vector{PeekWord(FarPointer{0x00CC, 0}), PeekWord(FarPointer{0x00CE, 0})};
    EXPECT_NE(PeekByte(vector), 0xCF);
    Registers regs;
    Intr(0x33, regs);
    EXPECT_EQ(regs.ax, 0xFFFF);
    test::SetMouse(10, 3, 2);
    regs = Registers{};
    regs.ax = 3;
    Intr(0x33, regs);
    EXPECT_EQ(regs.bx, 2);
    // The driver answers in pixels, 8 to a text cell, counted from 0: column 10 gives 80 and row 3
    // gives 24.
    EXPECT_EQ(regs.cx, 80);
    EXPECT_EQ(regs.dx, 24);
    regs = Registers{};
    regs.ax = 4;
    regs.cx = 320;
    regs.dx = 104;
    Intr(0x33, regs);
    regs = Registers{};
    regs.ax = 3;
    Intr(0x33, regs);
    EXPECT_EQ(regs.cx, 320);
    EXPECT_EQ(regs.dx, 104);
    // Only the position set through function 4 counts as a move, not the pointer placed by
    // SetMouse.
    EXPECT_EQ(test::MouseMoves(), 1);
}

// The driver's answer to function 3 as one value, so that buttons and position are compared
// together.
struct MouseAnswer {
    uint16_t buttons, x, y;
    friend bool operator==(const MouseAnswer&, const MouseAnswer&) = default;
};

// Lets a failed comparison print the buttons and position instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const MouseAnswer& a) {
    return out << "buttons " << a.buttons << " at " << a.x << "," << a.y;
}

MouseAnswer QueryMouse() {
    Registers regs;
    regs.ax = 3;
    Intr(0x33, regs);
    return MouseAnswer{regs.bx, regs.cx, regs.dx};
}

void SetMousePosition(uint16_t x, uint16_t y) {
    Registers regs;
    regs.ax = 4;
    regs.cx = x;
    regs.dx = y;
    Intr(0x33, regs);
}

// The terminal's reports are the pointer itself until the program sets a
// position; from then on each set takes the pointer's last reported
// position as its reference.
TEST(MachineMouse, TerminalReportsMoveThePointerFromWhereItStoodAtTheSet) {
    test::Boot(test::BootOptions{25, 80, 3, true, true});
    test::MouseReport(70, 20, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 560, 160}));
    SetMousePosition(320, 104);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 320, 104}));
    test::MouseReport(70, 20, 1);  // where it stood: no movement
    EXPECT_EQ(QueryMouse(), (MouseAnswer{1, 320, 104}));
    test::MouseReport(68, 22, 1);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{1, 304, 120}));
    // Far past the edge: the pointer stops on the last cell.
    test::MouseReport(0, 0, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 0, 0}));
    test::MouseReport(79, 24, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 392, 136}));
    SetMousePosition(320, 104);
    test::MouseReport(79, 24, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 320, 104}));
}

// A report that came just before the set (the pointer moving as a menu
// opens) is where the pointer stood: the next report is a movement from it,
// not a new reference.
TEST(MachineMouse, AMovementRightAfterASetIsNotLost) {
    test::Boot(test::BootOptions{25, 80, 3, true, true});
    test::MouseReport(40, 10, 0);
    SetMousePosition(320, 96);
    test::MouseReport(40, 12, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 320, 112}));
    // And again at the next set, with reports on both sides of it.
    test::MouseReport(40, 13, 0);
    SetMousePosition(320, 96);
    test::MouseReport(41, 13, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 328, 96}));
}

// Before any report the first one after the set is the reference.
TEST(MachineMouse, WithoutAnyReportTheFirstAfterTheSetIsTheReference) {
    test::Boot(test::BootOptions{25, 80, 3, true, true});
    SetMousePosition(320, 96);
    test::MouseReport(70, 20, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 320, 96}));
    test::MouseReport(70, 22, 0);
    EXPECT_EQ(QueryMouse(), (MouseAnswer{0, 320, 112}));
}

TEST(MachineMouse, APressIsReportedOnceEvenWhenItsReleaseCameFirst) {
    test::Boot(test::BootOptions{25, 80, 3, true, true});
    test::MouseReport(5, 5, 1);
    test::MouseReport(5, 5, 0);
    test::MouseReport(6, 5, 2);
    test::MouseReport(6, 5, 0);
    // Both clicks were over before the query. Their presses are kept and combined, 1 + 2 = 3, and
    // asking clears them, so the next answer is 0.
    EXPECT_EQ(QueryMouse().buttons, 3);
    EXPECT_EQ(QueryMouse().buttons, 0);
    test::MouseReport(6, 5, 1);
    EXPECT_EQ(QueryMouse().buttons, 1);
    EXPECT_EQ(QueryMouse().buttons, 1);  // held: the button state itself
}

TEST_F(Machine, HeapRequestsBeyondTheBudgetEndWithRunTimeError203) {
    test::SetHeapBudget(1000);
    EXPECT_EQ(MaxAvail(), 1000);
    void* block = GetMem(500);
    // 500 bytes round up to 63 granules, 504 bytes, which leaves 1000 - 504 = 496.
    EXPECT_EQ(MaxAvail(), 496);  // 8-byte granules
    try {
        GetMem(600);
        FAIL() << "the request should not have been met";
    } catch (const test::ProcessEnded& ended) {
        EXPECT_EQ(ended.code, 203);
    }
    // The size must match the one requested, because it decides how many granules go back.
    FreeMem(block, 500);
    EXPECT_EQ(MaxAvail(), 1000);
    // A request of exactly the largest free block is met.
    void* all = GetMem(1000);
    EXPECT_EQ(MaxAvail(), 0);
    FreeMem(all, 1000);
}

// The vectors DOS programs expect to find; the clock tick is not among them.
constexpr uint8_t SwappedVectors[] = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                                      0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

// Tells whether SwapVectors and the end of the program exchange vector n; the tests use it to pick
// the expected address.
bool Swapped(int n) {
    for (const uint8_t v : SwappedVectors) {
        if (v == n) return true;
    }
    return false;
}

// The vectors as they were before start-up: since then the console has
// hooked Ctrl-Break (1Bh) over the BIOS's dummy handler, which the others
// still hold.
std::vector<FarPointer> StartVectors() {
    // Call this after the boot and before the test sets vectors of its own, as it reads the table
    // as it stands.
    std::vector<FarPointer> start;
    for (int n = 0; n < 256; ++n) start.push_back(GetIntVec(static_cast<uint8_t>(n)));
    start[0x1B] = start[0x1A];
    return start;
}

TEST_F(Machine, VectorSwapExchangesTheNineteenStartVectorsButNotTheTick) {
    const std::vector<FarPointer> start = StartVectors();
    const FarPointer ours = HandlerAddress(CountingHook);
    // With one address in all 256 vectors, each one that the swap touches shows up, and so does
    // each one it should have left alone.
    for (int n = 0; n < 256; ++n) SetIntVec(static_cast<uint8_t>(n), ours);

    SwapVectors();
    for (int n = 0; n < 256; ++n) {
        EXPECT_EQ(GetIntVec(static_cast<uint8_t>(n)), Swapped(n) ? start[n] : ours) << "vector " << n;
    }
    SwapVectors();
    for (int n = 0; n < 256; ++n) EXPECT_EQ(GetIntVec(static_cast<uint8_t>(n)), ours) << "vector " << n;
}

TEST_F(Machine, TerminateRestoresTheNineteenStartVectors) {
    const std::vector<FarPointer> start = StartVectors();
    const FarPointer ours = HandlerAddress(CountingHook);
    for (int n = 0; n < 256; ++n) SetIntVec(static_cast<uint8_t>(n), ours);
    // Halt ends in an exception on the test machine, so the vector table can still be examined
    // afterwards.
    EXPECT_THROW(Halt(0), test::ProcessEnded);
    for (int n = 0; n < 256; ++n) {
        EXPECT_EQ(GetIntVec(static_cast<uint8_t>(n)), Swapped(n) ? start[n] : ours) << "vector " << n;
    }
}

TEST_F(Machine, MemoryQueryAnswersFreeParagraphsCappedAt16Bits) {
    struct Case {
        int32_t budget;
        uint16_t paragraphs;
    };
    // A paragraph is 16 bytes: 6144 / 16 = 384, and one byte less loses a whole paragraph. 2 MB
    // would be 131072 paragraphs, more than BX can hold.
    for (const Case c : {Case{640 * 1024, 40960}, Case{6144, 384}, Case{6143, 383}, Case{2 * 1024 * 1024, 0xFFFF}}) {
        test::SetHeapBudget(c.budget);
        Registers regs;
        regs.ax = 0x4800;
        regs.bx = 0xFFFF;
        Intr(0x21, regs);
        EXPECT_EQ(regs.bx, c.paragraphs) << c.budget;
        // Asking for FFFFh paragraphs fails with the carry flag set when less is free. At the cap
        // that much is there, so the flag is not checked.
        if (c.paragraphs < 0xFFFF) {
            EXPECT_EQ(regs.flags & 1, 1);
        }
    }
}

TEST_F(Machine, HaltRunsTheExitChainThenEnds) {
    ExitProc = FirstStep;
    // The older step is saved before the newer one replaces it, or SecondStep would have nothing
    // to hand on to.
    savedStep = ExitProc;
    ExitProc = SecondStep;
    try {
        Halt(0x1234);
    } catch (const test::ProcessEnded& ended) {
        // Only the low byte of the code survives, 34h of 1234h.
        EXPECT_EQ(ended.code, 0x34);
    }
    // The step installed last runs first.
    EXPECT_EQ(exitOrder, "21");
}

TEST_F(Machine, CursorShapeHidesAndShowsTheCursor) {
    Registers regs;
    regs.ax = 0x0100;
    regs.cx = 0x2000;
    Intr(0x10, regs);
    EXPECT_FALSE(test::CursorShown());
    regs.ax = 0x0100;
    regs.cx = 0x0607;
    Intr(0x10, regs);
    EXPECT_TRUE(test::CursorShown());
}

TEST_F(Machine, StatusPortShowsBothRetraceBitsOverTime) {
    bool sawHorizontal = false, sawVertical = false, sawNone = false;
    for (int i = 0; i < 32; ++i) {
        const uint8_t status = PortIn(0x3DA);
        // Bit 0 is set in both kinds of retrace and bit 3 only in the vertical one, so a
        // horizontal retrace is bit 0 without bit 3. Code that waits for either edge would hang if
        // a state were missing.
        sawHorizontal |= (status & 0x01) && !(status & 0x08);
        sawVertical |= (status & 0x08) != 0;
        sawNone |= (status & 0x09) == 0;
    }
    EXPECT_TRUE(sawHorizontal && sawVertical && sawNone);
    EXPECT_EQ(test::PortReads(), 32);
}

TEST_F(Machine, RandomStaysInRange) {
    std::vector<uint16_t> draws;
    for (int i = 0; i < 200; ++i) draws.push_back(Random(60));
    for (const uint16_t d : draws) EXPECT_LT(d, 60);
    // Fails if all 200 draws are the same number, which the range check alone would let through.
    EXPECT_NE(std::count(draws.begin(), draws.end(), draws[0]), 200);
    EXPECT_EQ(Random(1), 0);
    // A range of 0 gives 0 and must not divide by zero.
    EXPECT_EQ(Random(0), 0);
}

// A fresh start of the program (the death test runs this binary anew) draws
// the same numbers as this one did.
TEST(MachineRandom, SameSequenceAtEveryStart) {
    // This style starts the binary again for the child instead of only forking, so the child's
    // generator begins from a fresh start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::Boot();
    int digest = 0;
    // Folds eight draws into a number below 251, which fits the 8 bits of an exit code. The child
    // works out its own digest and exits with it, and the parent compares that with the one it
    // holds.
    for (int i = 0; i < 8; ++i) digest = (digest * 31 + Random(1000)) % 251;
    EXPECT_EXIT(std::exit(digest), ::testing::ExitedWithCode(digest), "");
}

TEST_F(Machine, DateAndTimeComeFromTheScriptedClock) {
    test::SetDateTime(1992, 3, 5, 9, 5, 7);
    uint16_t y, m, d, w, h, mi, s, hs;
    GetDate(y, m, d, w);
    GetTime(h, mi, s, hs);
    EXPECT_EQ(y, 1992);
    EXPECT_EQ(m, 3);
    EXPECT_EQ(d, 5);
    // The weekday is not scripted but worked out from the date, with Sunday as 0.
    EXPECT_EQ(w, 4);  // a Thursday
    EXPECT_EQ(h, 9);
    EXPECT_EQ(mi, 5);
    EXPECT_EQ(s, 7);
}

TEST_F(Machine, ExitNotesAreKeptInOrderOneLineEach) {
    ExitNote("KORVEX.STS not saved: No space left on device");
    ExitNote("second");
    // Each note ends with its own line break, the last one included.
    EXPECT_EQ(test::ExitNoteLines(), "KORVEX.STS not saved: No space left on device\nsecond\n");
}

TEST_F(Machine, TerminationIsHeldUntilReleased) {
    EXPECT_FALSE(test::TerminationHeld());
    HoldTermination();
    EXPECT_TRUE(test::TerminationHeld());
    ReleaseTermination();
    EXPECT_FALSE(test::TerminationHeld());
}

// A hold inside another (the status saved within a call's recording) ends
// only itself: the outer one still keeps what it writes whole.
TEST_F(Machine, TerminationHoldsNestAndOnlyTheOutermostReleaseEndsThem) {
    HoldTermination();
    {
        const TerminationHold inner;
        EXPECT_TRUE(test::TerminationHeld());
    }
    EXPECT_TRUE(test::TerminationHeld()) << "the inner release ended the outer hold";
    ReleaseTermination();
    EXPECT_FALSE(test::TerminationHeld());
    // A release without a hold takes nothing from the next one.
    ReleaseTermination();
    HoldTermination();
    EXPECT_TRUE(test::TerminationHeld());
    ReleaseTermination();
    EXPECT_FALSE(test::TerminationHeld());
}

TEST_F(Machine, HaltEndsEveryHoldStillTaken) {
    HoldTermination();
    HoldTermination();
    EXPECT_THROW(Halt(20), test::ProcessEnded);
    EXPECT_FALSE(test::TerminationHeld());
}

}  // namespace
