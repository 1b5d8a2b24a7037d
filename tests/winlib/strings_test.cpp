// Date, time and number texts and repeated characters.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/support/test_machine.h"
#include "winlib/strings.h"

namespace {

struct NumberCase {
    double value;
    uint8_t width, decimals;
    const char* expected;
};

// The width is a minimum and never cuts: 12345678 in width 3 keeps all ten characters. Commas
// stand only between digits, so -123 gets none after its sign, and a blank fill goes in front, as
// in "  5".
TEST(FormatNumberTest, CommasSeparateThousandsAndBlanksFillTheWidth) {
    // The tie 2.5 goes to the even digit and gives "2", while -1234.6 rounds to -1,235 and
    // negative zero keeps its sign. 9007199254740992 is 2 to the 53rd, up to which a double holds
    // every whole number exactly.
    const std::vector<NumberCase> cases = {
        {1234567, 0, 0, "1,234,567"},
        {-1234, 0, 0, "-1,234"},
        {-123, 0, 0, "-123"},
        {-123456, 0, 0, "-123,456"},
        {123, 0, 0, "123"},
        {1000, 0, 0, "1,000"},
        {999, 0, 0, "999"},
        {0, 3, 0, "  0"},
        {1234.5, 0, 2, "1,234.50"},
        {0.125, 0, 1, "0.1"},
        {5, 3, 0, "  5"},
        {655360, 7, 0, "655,360"},
        {412304, 7, 0, "412,304"},
        {12345678, 3, 0, "12,345,678"},
        {4294967295.0, 0, 0, "4,294,967,295"},
        {-0.0, 0, 0, "-0"},
        {0.4, 0, 0, "0"},
        {2.5, 0, 0, "2"},
        {-1234.6, 0, 0, "-1,235"},
        {9007199254740991.0, 0, 0, "9,007,199,254,740,991"},
        {9007199254740992.0, 0, 0, "9,007,199,254,740,992"},
        {-9007199254740992.0, 0, 0, "-9,007,199,254,740,992"},
        {1e20, 0, 0, "100,000,000,000,000,000,000"},
        {42, 0, 1, "42.0"},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(FormatNumber(c.value, c.width, c.decimals).Str(), c.expected) << c.value;
    }
}

// 1e300 has 301 digits and needs 100 commas, 401 characters in all, of which 255 remain.
TEST(FormatNumberTest, HugeValuesAreKeptToTheStringCapacity) { EXPECT_EQ(FormatNumber(1e300, 0, 0).Length(), 255u); }

// Just the first character is looked at: "  7" keeps its second blank, and the empty text must
// pass through unchanged.
TEST(ZeroPadTest, OnlyALeadingBlankBecomesZero) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {" 7", "07"}, {"  7", "0 7"}, {"12", "12"}, {"", ""}, {"7 ", "7 "},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ZeroPad(text).Str(), expected) << "'" << text << "'";
}

TEST(RepeatCharTest, GivesCountCopies) {
    EXPECT_EQ(RepeatChar(0, '=').Str(), "");
    EXPECT_EQ(RepeatChar(60, '=').Str(), std::string(60, '='));
    // The longest text the string type holds, made of a character outside ASCII.
    EXPECT_EQ(RepeatChar(255, '\xCD').Str(), std::string(255, '\xCD'));
}

TEST(FormatDateTest, MonthDayAndTwoYearDigits) {
    struct Case {
        uint16_t month, day, year;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {3, 5, 1992, "03-05-92"},
        {1, 1, 2000, "01-01-00"},
        {12, 31, 2099, "12-31-99"},
        {10, 9, 1980, "10-09-80"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDate(c.month, c.day, c.year).Str(), c.expected);
}

// Seconds appear only in the 24-hour form; the other drops them without rounding, so 11:59:30
// stays 11:59 am. There hour 0 shows as 12 am, hour 12 as 12 pm, and a one-digit hour gets a blank
// instead of a zero.
TEST(FormatTimeTest, TwentyFourAndTwelveHourForms) {
    struct Case {
        uint16_t hour, minute, second;
        bool twentyFour;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {9, 5, 7, true, "09:05:07"},    {0, 0, 0, true, "00:00:00"},    {23, 59, 59, true, "23:59:59"},
        {0, 15, 0, false, "12:15 am"},  {9, 5, 0, false, " 9:05 am"},   {12, 0, 0, false, "12:00 pm"},
        {13, 30, 0, false, " 1:30 pm"}, {23, 59, 0, false, "11:59 pm"}, {11, 59, 30, false, "11:59 am"},
        {21, 5, 0, false, " 9:05 pm"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatTime(c.hour, c.minute, c.second, c.twentyFour).Str(), c.expected)
            << c.hour << ":" << c.minute << " " << c.twentyFour;
    }
}

class ClockStringTest : public ::testing::Test {
protected:
    void SetUp() override { test::Boot(); }
};

// Setting the clock a second time shows that each call reads it afresh.
TEST_F(ClockStringTest, DateAndTimeComeFromTheSystemClock) {
    test::SetDateTime(1992, 3, 5, 9, 5, 7);
    EXPECT_EQ(DateString().Str(), "03-05-92");
    EXPECT_EQ(TimeString(true).Str(), "09:05:07");
    EXPECT_EQ(TimeString(false).Str(), " 9:05 am");
    test::SetDateTime(2000, 1, 1, 0, 0, 0);
    EXPECT_EQ(DateString().Str(), "01-01-00");
    EXPECT_EQ(TimeString(true).Str(), "00:00:00");
}

}  // namespace
