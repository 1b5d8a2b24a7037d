/*
 * Checks the server's side of an rlogin connection in two tables. ParseStart reads the strings a
 * client sends first and says whether they are complete, unfinished or bad, and how many bytes
 * they took. After that, Decoder takes window size messages out of the caller's stream and passes
 * the other bytes on. It keeps state between calls, so a message may be spread over several reads,
 * and TakeWindow hands out the newest size once.
 */
#include "tools/vmodem/rlogin/rlogin.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vmodem::rlogin {
namespace {

using namespace std::string_literals;

struct StartCase {
    const char* name;
    std::string received;
    Start::State state;
    std::size_t length = 0;
    const char* user = "";
    const char* terminal = "";
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartTable : public testing::TestWithParam<StartCase> {};

TEST_P(StartTable, IsReadAsTheClientSentIt) {
    const StartCase& c = GetParam();
    const Start start = ParseStart(c.received);
    ASSERT_EQ(start.state, c.state);
    // The strings and the length are compared for a complete start alone, so the other cases leave
    // them at their defaults.
    if (c.state != Start::State::Done) return;
    EXPECT_EQ(start.length, c.length);
    EXPECT_EQ(start.clientUser, c.user);
    EXPECT_EQ(start.terminal, c.terminal);
}

// A start is an empty string and three more, each ended by a NUL. "FourStrings" is 1 + 6 + 7 + 15
// = 29 bytes; the first name is the client's user, and the terminal ends at the slash before the
// speed. An unended start longer than MaxStart is Bad and not NeedMore, so that a client can't
// make the server collect bytes without end, and a complete one past the limit is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Client, StartTable,
    testing::Values(
        StartCase{"FourStrings", "\0alice\0secret\0ansi-bbs/38400\0"s, Start::State::Done, 29, "alice", "ansi-bbs"},
        // What follows the start is the caller's, not the start's.
        StartCase{"DataAfterTheStartIsLeft", "\0bob\0bob\0xterm/9600\0hello"s, Start::State::Done, 20, "bob", "xterm"},
        StartCase{"TerminalWithoutSpeed", "\0bob\0\0vt100\0"s, Start::State::Done, 12, "bob", "vt100"},
        StartCase{"EmptyNames", "\0\0\0\0"s, Start::State::Done, 4, "", ""},
        StartCase{"HalfAStartWaits", "\0alice\0sec"s, Start::State::NeedMore},
        StartCase{"NothingYetWaits", "", Start::State::NeedMore},
        StartCase{"AFirstStringThatIsNotEmptyIsBad", "x\0alice\0alice\0ansi\0"s, Start::State::Bad},
        StartCase{"AStartPastTheLimitIsBad", "\0"s + std::string(MaxStart, 'a'), Start::State::Bad},
        StartCase{"AWholeStartPastTheLimitIsBad", "\0"s + std::string(MaxStart, 'a') + "\0b\0c\0"s, Start::State::Bad}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// Twelve bytes: 0xFF twice, "ss", then four numbers of two bytes with the high byte first. 0x0019
// is 25 and 0x0050 is 80; the last two numbers are zero here.
const std::string Window80x25 = "\xff\xffss\x00\x19\x00\x50\x00\x00\x00\x00"s;  // rows 25, columns 80

struct StreamCase {
    const char* name;
    // Each chunk is one read, and the same decoder gets them in turn.
    std::vector<std::string> chunks;
    std::string data;
    int rows = 0;  // 0: no window message
    int columns = 0;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamTable : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamTable, TakesWindowMessagesOutAndLeavesTheRest) {
    const StreamCase& c = GetParam();
    Decoder decoder;
    std::string data;
    // Decode appends to data, so after the loop it holds what was passed on from all chunks.
    for (const std::string& chunk : c.chunks) decoder.Decode(chunk, data);
    EXPECT_EQ(data, c.data);
    const std::optional<Window> window = decoder.TakeWindow();
    if (c.rows == 0) {
        EXPECT_FALSE(window.has_value());
    } else {
        ASSERT_TRUE(window.has_value());
        EXPECT_EQ(window->rows, c.rows);
        EXPECT_EQ(window->columns, c.columns);
    }
    // Taking the window empties it, so one message can't be acted on twice.
    EXPECT_FALSE(decoder.TakeWindow().has_value()) << "taken once";
}

// The split case cuts after the first 0xFF, inside the magic, and again between rows and columns.
// With three 0xFF bytes in a row the first is data and the message starts at the second, so a
// decoder that gives up on a failed match must look again from the next byte. In the last of two
// windows, 0x32 is 50 rows and 0x84 is 132 columns.
INSTANTIATE_TEST_SUITE_P(
    Client, StreamTable,
    testing::Values(
        StreamCase{"PlainData", {"hello"}, "hello"},
        StreamCase{"AWindowBetweenData", {"ab" + Window80x25 + "cd"}, "abcd", 25, 80},
        StreamCase{"AWindowSplitAcrossReads",
                   {"a" + Window80x25.substr(0, 1), Window80x25.substr(1, 5), Window80x25.substr(6) + "b"},
                   "ab",
                   25,
                   80},
        StreamCase{
            "TheLastOfTwoWindowsCounts", {Window80x25 + "\xff\xffss\x00\x32\x00\x84\x00\x00\x00\x00"s}, "", 50, 132},
        // Only the whole magic is a message: the caller's own 0xFF bytes pass.
        StreamCase{"ALoneFfIsData", {"a\xff"s + "b"}, "a\xff"s + "b"},
        StreamCase{"TwoFfsAndOtherBytesAreData", {"\xff\xffsx"s}, "\xff\xffsx"s},
        StreamCase{"AnFfBeforeAMessageIsData", {"\xff"s + Window80x25}, "\xff"s, 25, 80}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vmodem::rlogin
