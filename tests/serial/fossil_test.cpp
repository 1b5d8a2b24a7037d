/*
 * Drives the serial driver wrapper on a simulated machine and checks both what callers get back
 * and the exact series of driver calls made to get it. The machine is booted first, then
 * FossilInit sets the globals FossilPresent and FossilPort, and that port shows up in DX of the
 * later calls. The simulated driver records the registers it was called with: function number in
 * AH, data byte in AL, port in DX. Tests script the far end by queueing received bytes, refusing
 * transmits, or hooking the driver calls to move the BIOS clock.
 */
#include "serial/fossil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ticks.h"
#include "tests/support/test_machine.h"

namespace {

using Functions = std::vector<uint8_t>;

// Pairs a configured port with the number the driver must see. The subtraction wraps in 16 bits: 0
// becomes 0xFFFF, and -32768 minus one becomes 0x7FFF.
struct PortCase {
    int16_t port;
    uint16_t dx;
};

class FossilInitTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(FossilInitTest, DriverPortIsConfiguredPortMinusOne) {
    test::Boot();
    // Starts at a value that is neither success nor failure, so the check for 0 proves that
    // FossilInit wrote it.
    uint16_t status = 99;
    FossilInit(GetParam().port, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(FossilPresent);
    EXPECT_EQ(FossilPort, GetParam().dx);
    // The input is purged before the output, both on the same port.
    ASSERT_EQ(test::FossilFunctions(), (Functions{0x04, 0x0A, 0x09}));
    for (const test::FossilCall& call : test::FossilCalls()) EXPECT_EQ(call.in.dx, GetParam().dx);
}

INSTANTIATE_TEST_SUITE_P(Ports, FossilInitTest,
                         ::testing::Values(PortCase{1, 0}, PortCase{2, 1}, PortCase{0, 0xFFFF},
                                           PortCase{-32768, 0x7FFF}),
                         [](const auto& info) { return "Port" + std::to_string(info.index); });

TEST(FossilInit, WithoutDriverReportsStatusOneAndPurgesNothing) {
    test::Boot({.fossil = false});
    uint16_t status = 0;
    FossilInit(3, status);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(FossilPresent);
    // The port is stored even when no driver answers: 3 - 1 = 2.
    EXPECT_EQ(FossilPort, 2);
    EXPECT_EQ(test::FossilFunctions(), (Functions{0x04}));
}

TEST(FossilInit, InitialiseCallSetsOnlyFunctionAndPort) {
    test::Boot();
    // The register block is shared between calls. Clearing it first makes the ES check below
    // independent of whatever ran earlier.
    FossilRegisters = Registers{};
    FossilRegisters.bx = 0x1234;  // a request for the break flag would set BX
    uint16_t status = 0;
    FossilInit(2, status);
    const Registers& in = test::FossilCalls().at(0).in;
    EXPECT_EQ(in.AH(), 0x04);
    EXPECT_EQ(in.dx, 1);
    EXPECT_EQ(in.bx, 0x1234);
    EXPECT_EQ(in.es, 0);
}

// Boots and initialises port 2, so DX is 1 in the tests below. The calls made by FossilInit are
// cleared, so the call lists start with the function under test.
class FossilTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        uint16_t status = 0;
        FossilInit(2, status);
        test::ClearFossilCalls();
    }
};

TEST_F(FossilTest, ReadCharWithNothingWaitingOnlyPeeks) {
    EXPECT_EQ(FossilReadChar(), 0);
    EXPECT_EQ(test::FossilFunctions(), (Functions{0x0C}));
    EXPECT_TRUE(FossilInputEmpty());
}

TEST_F(FossilTest, ReadCharTakesTheWaitingByte) {
    // 0xFF must come back as 255. A sign-extended byte would read as -1 and fail the comparison.
    test::QueueModemBytes("R\xFF");
    EXPECT_FALSE(FossilInputEmpty());
    EXPECT_EQ(FossilReadChar(), 'R');
    EXPECT_EQ(FossilReadChar(), 0xFF);
    // The first 0x0C comes from FossilInputEmpty. After it, a read is a peek (0x0C) followed by
    // the actual take (0x02).
    EXPECT_EQ(test::FossilFunctions(), (Functions{0x0C, 0x0C, 0x02, 0x0C, 0x02}));
    for (const test::FossilCall& call : test::FossilCalls()) EXPECT_EQ(call.in.dx, 1);
}

TEST_F(FossilTest, ReceivedNulIsConsumedAndReadsAsNothing) {
    // The length is given because a plain C string would end at the NUL and queue nothing.
    test::QueueModemBytes(std::string_view("\0A", 2));
    EXPECT_EQ(FossilReadChar(), 0);
    EXPECT_EQ(FossilReadChar(), 'A');
}

TEST_F(FossilTest, SendStringTransmitsEachByteInOrder) {
    FossilSendString("AT\r\n");
    EXPECT_EQ(test::SentBytes(), "AT\r\n");
    ASSERT_EQ(test::FossilFunctions(), (Functions{0x0B, 0x0B, 0x0B, 0x0B}));
    EXPECT_EQ(test::FossilCalls()[1].in.AL(), 'T');
    EXPECT_EQ(test::FossilCalls()[1].in.dx, 1);
}

TEST_F(FossilTest, SendStringOfNothingMakesNoCall) {
    FossilSendString("");
    EXPECT_TRUE(test::FossilCalls().empty());
}

TEST_F(FossilTest, RefusedByteIsOfferedAgainUntilAccepted) {
    test::RefuseTransmits(3);
    FossilSendString("OK");
    EXPECT_EQ(test::SentBytes(), "OK");
    // Three refusals and one acceptance make four calls for 'O', and 'K' goes through at once:
    // five in all.
    ASSERT_EQ(test::FossilFunctions().size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(test::FossilCalls()[i].in.AH(), 0x0B);
        EXPECT_EQ(test::FossilCalls()[i].in.AL(), 'O');
    }
}

TEST_F(FossilTest, OutputBlockedForFourSecondsStillSendsEverything) {
    // At about 18.2 ticks a second, 72 ticks are just under four seconds, which stays inside the
    // five-second patience.
    test::RefuseTransmits(72);
    test::OnFossilCall([](const Registers&) { test::Tick(1); });
    FossilSendString("ATA\r\n");
    EXPECT_EQ(test::SentBytes(), "ATA\r\n");
}

TEST_F(FossilTest, OutputBlockedForGoodDropsTheRestOfTheStringAfterFiveSeconds) {
    test::RefuseTransmits(test::RefuseForever);
    int calls = 0;
    // The clock moves one tick per driver call, so the number of calls doubles as the time waited.
    // Five seconds are about 91 ticks, and the bounds below allow for rounding at either end.
    test::OnFossilCall([&calls](const Registers&) {
        ++calls;
        test::Tick(1);
    });
    FossilSendString("ATH0\r\n");
    EXPECT_EQ(test::SentBytes(), "");
    // Only the first byte was tried, for about 91 ticks.
    for (const test::FossilCall& call : test::FossilCalls()) EXPECT_EQ(call.in.AL(), 'A');
    EXPECT_GE(calls, 91);
    EXPECT_LE(calls, 93);

    // The next string is tried afresh once the line moves again.
    test::RefuseTransmits(0);
    FossilSendString("ATZ\r\n");
    EXPECT_EQ(test::SentBytes(), "ATZ\r\n");
}

// The BIOS count starts again at midnight: the patience lasts as long.
TEST_F(FossilTest, OutputBlockedAcrossMidnightGivesUpAfterFiveSecondsToo) {
    test::Tick(BiosTicksPerDay - 40);  // delivered at the first call
    test::RefuseTransmits(test::RefuseForever);
    int calls = 0;
    test::OnFossilCall([&calls](const Registers&) {
        ++calls;
        test::Tick(1);
    });
    FossilSendString("ATH0\r\n");
    EXPECT_EQ(test::SentBytes(), "");
    // A wait that begins some 40 ticks before midnight and lasts about 91 ends near 51. A count
    // that had not wrapped would still be close to BiosTicksPerDay.
    EXPECT_LT(BiosTickCount(), 100u) << "midnight came meanwhile";
    EXPECT_GE(calls, 91);
    EXPECT_LE(calls, 93);
}

TEST_F(FossilTest, DoneLowersDtrThenDeinitialises) {
    FossilDone();
    // DTR goes down (0x06 with AL 0) while the driver is still initialised, so 0x05 has to come
    // last.
    ASSERT_EQ(test::FossilFunctions(), (Functions{0x06, 0x05}));
    EXPECT_EQ(test::FossilCalls()[0].in.AL(), 0);
    EXPECT_EQ(test::FossilCalls()[0].in.dx, 1);
    EXPECT_EQ(test::FossilCalls()[1].in.dx, 1);
}

TEST_F(FossilTest, PurgesUseTheirOwnFunctions) {
    FossilPurgeInput();
    FossilPurgeOutput();
    EXPECT_EQ(test::FossilFunctions(), (Functions{0x0A, 0x09}));
}

}  // namespace
