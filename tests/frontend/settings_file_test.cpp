// The number rule of both settings files.

#include "frontend/settings_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_names.h"

namespace {

// The text of a setting and the number read from it, within -32768 to 32767.
struct NumberCase {
    std::string text;
    int16_t value;
};

// Plain parameter fixture: NumberValue works on the text alone and needs no machine.
class NumberValueTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberValueTest, ReadsLikeTheDataFilesWriteNumbers) {
    EXPECT_EQ(NumberValue(GetParam().text), GetParam().value);
}

// Leading blanks are skipped, but a trailing blank or a leading tab spoils the number. The sign
// stands before the "$" of a hexadecimal number, so "-$10" is -16. "$8000" is 32768 and gives 0,
// not -32768 by its bit pattern, and twenty nines must not wrap back into range. A caller can't
// tell a bad text from a real 0.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberValueTest,
                         ::testing::Values(NumberCase{"2", 2}, NumberCase{"  7", 7}, NumberCase{"+4", 4},
                                           NumberCase{"-3", -3}, NumberCase{"$1F", 31}, NumberCase{"$1f", 31},
                                           NumberCase{"-$10", -16}, NumberCase{"007", 7}, NumberCase{"32767", 32767},
                                           NumberCase{"-32768", -32768}, NumberCase{"$7FFF", 32767},
                                           // Out of the 16-bit range, however written: 0.
                                           NumberCase{"32768", 0}, NumberCase{"-32769", 0}, NumberCase{"$8000", 0},
                                           NumberCase{"99999999999999999999", 0},
                                           // Not a number of the form: 0.
                                           NumberCase{"", 0}, NumberCase{" ", 0}, NumberCase{"60 ", 0},
                                           NumberCase{"1x", 0}, NumberCase{"+", 0}, NumberCase{"-", 0},
                                           NumberCase{"$", 0}, NumberCase{"$G", 0}, NumberCase{"1F", 0},
                                           NumberCase{"+-1", 0}, NumberCase{"\t5", 0}, NumberCase{"1.5", 0},
                                           NumberCase{"$ 1", 0}),
                         [](const auto& info) { return test::CaseName(info.param.text, info.index); });

}  // namespace
