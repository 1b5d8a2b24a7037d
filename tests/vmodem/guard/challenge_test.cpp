/*
 * Feeds keystrokes at scripted times to a challenge that a caller passes by pressing Esc twice in
 * a row within 20 seconds. Each Feed returns the state so far, Check asks for it without input,
 * and both judge the time against the deadline fixed at construction. Passed and Failed are final.
 */
#include "tools/vmodem/guard/challenge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmodem {
namespace {

using namespace std::chrono_literals;
using State = Challenge::State;
const auto Start = std::chrono::steady_clock::time_point{} + 1000s;

struct Input {
    std::chrono::milliseconds at;
    std::string bytes;
};

struct ChallengeCase {
    const char* name;
    std::vector<Input> inputs;
    State expected;
};

class ChallengeTable : public testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeTable, EndsInTheExpectedState) {
    const ChallengeCase& c = GetParam();
    Challenge challenge(Start);
    State state = State::Pending;
    for (const Input& input : c.inputs) {
        const auto* data = reinterpret_cast<const unsigned char*>(input.bytes.data());
        // Only the state after the last input counts, so a case can show that a later byte or a
        // late time leaves a pass alone.
        state = challenge.Feed({data, input.bytes.size()}, Start + input.at);
    }
    EXPECT_EQ(state, c.expected) << c.name;
}

// The limit itself is too late: a second Esc at 19 s passes and one at 20 s fails. An arrow key
// sends Esc and then "[", which breaks the pair.
INSTANTIATE_TEST_SUITE_P(
    Table, ChallengeTable,
    testing::Values(ChallengeCase{"two Esc at once", {{1s, "\x1b\x1b"}}, State::Passed},
                    ChallengeCase{"two Esc apart", {{1s, "\x1b"}, {19s, "\x1b"}}, State::Passed},
                    ChallengeCase{"one Esc", {{1s, "\x1b"}}, State::Pending},
                    ChallengeCase{"other keys", {{1s, "hello\r\n"}}, State::Pending},
                    ChallengeCase{"keys then two Esc", {{1s, "abc"}, {2s, "\x1b\x1b"}}, State::Passed},
                    ChallengeCase{"arrow keys", {{1s, "\x1b[A\x1b[B"}}, State::Pending},
                    ChallengeCase{"Esc, key, Esc", {{1s, "\x1bx\x1b"}}, State::Pending},
                    ChallengeCase{"second Esc at the limit", {{1s, "\x1b"}, {20s, "\x1b"}}, State::Failed},
                    ChallengeCase{"too late", {{25s, "\x1b\x1b"}}, State::Failed},
                    ChallengeCase{"passed stays passed", {{1s, "\x1b\x1b"}, {30s, "x"}}, State::Passed}),
    [](const testing::TestParamInfo<ChallengeCase>& info) {
        // GoogleTest allows only letters, digits and underscores in such names, so "Esc, key, Esc"
        // becomes "Esc__key__Esc".
        std::string name;
        for (const char ch : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(Challenge, CheckFailsOnlyOnceTheTimeIsUp) {
    Challenge challenge(Start);
    EXPECT_EQ(challenge.Check(Start + 19999ms), State::Pending);
    EXPECT_EQ(challenge.Check(Start + 20s), State::Failed);
    const unsigned char escapes[] = {0x1b, 0x1b};
    // The right keys do not revive a challenge whose time has run out.
    EXPECT_EQ(challenge.Feed(escapes, Start + 20s), State::Failed);
    EXPECT_EQ(challenge.Deadline(), Start + 20s);
}

}  // namespace
}  // namespace vmodem
