// The board's rules: an action only as a POST from the board's own page,
// the uid of a loopback peer from the kernel's table, the event framing.
#include "tools/vmodem/board/board_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vmodem::board {
namespace {

// One request as CheckAction gets it, with the verdict it must give. The name ends up in the
// test's own name, so it must be unique and hold only letters, digits and underscores.
struct ActionCase {
    const char* name;
    const char* method;
    const char* origin;
    const char* host;
    const char* token;
    ActionVerdict verdict;
};

// googletest finds this by the argument's type; without it a failing case would be printed as raw
// bytes.
void PrintTo(const ActionCase& test, std::ostream* out) { *out << test.name; }

class Actions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(Actions, AreAllowedOnlyAsAPostFromTheBoardsPageWithItsToken) {
    const ActionCase& test = GetParam();
    // The board's own token is spelled out because Token is declared further down; the two must
    // stay equal, or the allowed case fails.
    EXPECT_EQ(CheckAction(test.method, test.origin, test.host, test.token, "0123456789abcdef0123456789abcdef"),
              test.verdict);
}

constexpr const char* Token = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Board, Actions,
    ::testing::Values(
        ActionCase{"FromThePage", "POST", "http://127.0.0.1:8023", "127.0.0.1:8023", Token, ActionVerdict::Allowed},
        ActionCase{"AGetNeverActs", "GET", "http://127.0.0.1:8023", "127.0.0.1:8023", Token,
                   ActionVerdict::WrongMethod},
        ActionCase{"NoToken", "POST", "http://127.0.0.1:8023", "127.0.0.1:8023", "", ActionVerdict::Forbidden},
        ActionCase{"AWrongToken", "POST", "http://127.0.0.1:8023", "127.0.0.1:8023", "0123456789abcdef0123456789abcdee",
                   ActionVerdict::Forbidden},
        ActionCase{"APrefixOfTheToken", "POST", "http://127.0.0.1:8023", "127.0.0.1:8023", "0123456789abcdef",
                   ActionVerdict::Forbidden},
        ActionCase{"NoOrigin", "POST", "", "127.0.0.1:8023", Token, ActionVerdict::Forbidden},
        ActionCase{"AnotherSite", "POST", "http://evil.example", "127.0.0.1:8023", Token, ActionVerdict::Forbidden},
        ActionCase{"AnotherPortOfTheHost", "POST", "http://127.0.0.1:9000", "127.0.0.1:8023", Token,
                   ActionVerdict::Forbidden},
        ActionCase{"NoHost", "POST", "http://", "", Token, ActionVerdict::Forbidden}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// Two connections to port 8023 (0x1F5F) and the listener, as the kernel lists them.
constexpr const char* Table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F5F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
    "   1: 0100007F:A000 0100007F:1F5F 01 00000000:00000000 00:00000000 00000000  1000        0 101 1\n"
    "   2: 0100007F:1F5F 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
    "   3: 0100007F:A001 0100007F:1F5F 06 00000000:00000000 00:00000000 00000000    33        0 103 1\n"
    "   4: 0100007F:A002 0100007F:1F5F 01 00000000:00000000 00:00000000 00000000    65534     0 104 1\n";

// The peer's end is the row whose local port is the peer's and whose remote port is the board's.
// Port A000h to 1F5Fh is row 1, uid 1000; row 2 is the same connection seen from the board's end,
// with uid 0, and must not be taken for it.
TEST(LoopbackPeers, AreKnownByTheUidOfTheirEndOfTheConnection) {
    EXPECT_EQ(UidOfPeer(Table, 0xA000, 0x1F5F), 1000u);
    EXPECT_EQ(UidOfPeer(Table, 0xA002, 0x1F5F), 65534u);
    EXPECT_EQ(UidOfPeer(Table, 0xA001, 0x1F5F), std::nullopt);  // not established
    // The local port is in the table, but no row leads to port 1F60h: both ports have to match.
    EXPECT_EQ(UidOfPeer(Table, 0xA000, 0x1F60), std::nullopt);
    // Nothing found is nullopt and not 0, since 0 is a real uid, root's.
    EXPECT_EQ(UidOfPeer("", 1, 2), std::nullopt);
    EXPECT_EQ(UidOfPeer("garbage\n\n  1 2\n", 1, 2), std::nullopt);
}

// The addresses are 32 hex digits here instead of 8, so neither the ports nor the uid stand at the
// same offsets as in the IPv4 table.
TEST(LoopbackPeers, Ipv6LinesAreReadTheSameWay) {
    const char* table =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:B000 00000000000000000000000001000000:1F5F 01 00000000:00000000 "
        "00:00000000 00000000  1001        0 200 1\n";
    EXPECT_EQ(UidOfPeer(table, 0xB000, 0x1F5F), 1001u);
}

TEST(LoopbackHosts, AreTheLoopbacksNamesAtTheBoardsPortOnly) {
    EXPECT_TRUE(LoopbackHost("127.0.0.1:8023", 8023));
    EXPECT_TRUE(LoopbackHost("localhost:8023", 8023));
    EXPECT_TRUE(LoopbackHost("[::1]:8023", 8023));
    EXPECT_FALSE(LoopbackHost("127.0.0.1:8024", 8023));
    EXPECT_FALSE(LoopbackHost("evil.example:8023", 8023));  // a name rebound to 127.0.0.1
    // The port must be written out; a bare address is refused even though it is the loopback's.
    EXPECT_FALSE(LoopbackHost("127.0.0.1", 8023));
    EXPECT_FALSE(LoopbackHost("", 8023));
    // The whole text has to match: looking for the address inside it would accept this one.
    EXPECT_FALSE(LoopbackHost("x127.0.0.1:8023", 8023));
}

TEST(Events, AreOneDataLineAndABlankLine) {
    EXPECT_EQ(SseEvent("{\"ok\":true}"), "data: {\"ok\":true}\n\n");
    // The event's name goes on a line before its data; the empty line is what ends an event in the
    // stream.
    EXPECT_EQ(SseEvent("figures", "{}"), "event: figures\ndata: {}\n\n");
}

TEST(Tokens, AreThirtyTwoHexDigitsAndNeverTheSame) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = NewToken();
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        // A set keeps one copy of equal tokens, so a single repeat would leave fewer than 100.
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vmodem::board
