// The BIOS tick count on the test machine: its rollover at midnight and the
// one reader everything above uses.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/machine.h"
#include "platform/ticks.h"
#include "tests/support/test_machine.h"

namespace {

constexpr FarPointer RolloverFlag{0x0070, 0x0040};

// Ticks delivered at the next service call.
void Deliver(uint32_t ticks) {
    test::Tick(ticks);
    EnableInterrupts();
}

TEST(BiosTicks, CountStartsAgainAtMidnightWithTheRolloverFlagSet) {
    test::Boot();
    Deliver(BiosTicksPerDay - 1);
    EXPECT_EQ(BiosTickCount(), BiosTicksPerDay - 1);
    EXPECT_EQ(PeekByte(RolloverFlag), 0);
    Deliver(1);
    EXPECT_EQ(BiosTickCount(), 0u);
    EXPECT_EQ(PeekByte(RolloverFlag), 1);
    Deliver(5);
    EXPECT_EQ(BiosTickCount(), 5u);
}

struct SinceCase {
    const char* name;
    uint32_t startAt;  // ticks delivered before the start is read
    uint32_t then;     // ticks delivered after it
};

TEST(BiosTicks, TicksSinceCountAcrossMidnight) {
    const SinceCase cases[] = {
        {"within a day", 100, 91},
        {"none", 100, 0},
        {"to midnight exactly", BiosTicksPerDay - 91, 91},
        {"across midnight", BiosTicksPerDay - 10, 91},
        {"from midnight", BiosTicksPerDay, 91},
        {"from the last tick of the day", BiosTicksPerDay - 1, 1},
    };
    for (const SinceCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::Boot();
        Deliver(c.startAt);
        const uint32_t start = BiosTickCount();
        Deliver(c.then);
        EXPECT_EQ(BiosTicksSince(start), c.then);
    }
}

}  // namespace
