/*
 * Parses deny lists from text and asks whether addresses fall in their ranges. Parse takes a whole
 * text and a label for error messages, and gives either a complete list or an exception naming the
 * bad line. Contains compares only addresses of the same family, after IPv4 addresses mapped into
 * IPv6 have been brought down to plain IPv4. ParseAddress is checked directly as well, for a NUL
 * inside its text.
 */
#include "tools/vmodem/guard/deny_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace vmodem {
namespace {

struct RangeCase {
    const char* name;
    const char* rule;
    const char* address;
    bool contained;
};

void PrintTo(const RangeCase& c, std::ostream* out) {
    *out << c.rule << (c.contained ? " holds " : " spares ") << c.address;
}

class DenyRange : public testing::TestWithParam<RangeCase> {};

TEST_P(DenyRange, MatchesAddressesInsideTheRangeOnly) {
    const RangeCase& c = GetParam();
    // Each case gets a list of exactly one rule, so no other entry can account for a match.
    const DenyList list = DenyList::Parse(std::string(c.rule) + "\n", "test");
    EXPECT_EQ(list.Contains(std::string_view(c.address)), c.contained) << c.rule << " vs " << c.address;
}

// Ranges that end inside a byte show that single bits are compared. With /7, 10 (00001010) and 11
// (00001011) share their first seven bits, but 12 (00001100) does not. With /33 the top bit of the
// third group decides: it is set in abcd and 8000 but clear in 7fff. A mapped rule spends 96 bits
// on the ::ffff: prefix, so its /120 covers the same addresses as an IPv4 /24.
INSTANTIATE_TEST_SUITE_P(
    Table, DenyRange,
    testing::Values(RangeCase{"Ipv4HostHoldsItself", "192.0.2.7", "192.0.2.7", true},
                    RangeCase{"Ipv4HostSparesItsNeighbour", "192.0.2.7", "192.0.2.8", false},
                    RangeCase{"Slash32HoldsItsHost", "192.0.2.7/32", "192.0.2.7", true},
                    RangeCase{"Slash32SparesItsNeighbour", "192.0.2.7/32", "192.0.2.6", false},
                    RangeCase{"Slash24HoldsItsLastAddress", "192.0.2.0/24", "192.0.2.255", true},
                    RangeCase{"Slash24SparesTheNextNetwork", "192.0.2.0/24", "192.0.3.0", false},
                    // Host bits in the rule are ignored, as routers do.
                    RangeCase{"HostBitsOfTheRuleIgnored", "192.0.2.77/24", "192.0.2.1", true},
                    RangeCase{"Slash7HoldsItsSecondHalf", "10.0.0.0/7", "11.255.0.1", true},
                    RangeCase{"Slash7SparesWhatFollows", "10.0.0.0/7", "12.0.0.1", false},
                    RangeCase{"Ipv4Slash0HoldsEveryIpv4Address", "0.0.0.0/0", "203.0.113.9", true},
                    RangeCase{"Ipv4Slash0SparesIpv6", "0.0.0.0/0", "2001:db8::1", false},
                    RangeCase{"Ipv6Slash0HoldsEveryIpv6Address", "::/0", "2001:db8::1", true},
                    RangeCase{"Ipv6Slash0SparesIpv4", "::/0", "203.0.113.9", false},
                    RangeCase{"Ipv6HostHoldsItsOtherSpelling", "2001:db8::1", "2001:db8:0::1", true},
                    RangeCase{"Slash128SparesItsNeighbour", "2001:db8::1/128", "2001:db8::2", false},
                    RangeCase{"Ipv6Slash32HoldsItsTopAddresses", "2001:db8::/32", "2001:db8:ffff::1", true},
                    RangeCase{"Ipv6Slash32SparesTheNextNetwork", "2001:db8::/32", "2001:db9::1", false},
                    RangeCase{"Slash33HoldsTheUpperHalfOfItsGroup", "2001:db8:abcd::/33", "2001:db8:8000::1", true},
                    RangeCase{"Slash33SparesTheLowerHalfOfItsGroup", "2001:db8:abcd::/33", "2001:db8:7fff::1", false},
                    // A caller on an IPv6 socket arrives as a mapped address; one IPv4 rule covers both.
                    RangeCase{"Ipv4HostHoldsItsMappedForm", "192.0.2.7", "::ffff:192.0.2.7", true},
                    RangeCase{"Ipv4RangeHoldsMappedAddresses", "192.0.2.0/24", "::ffff:192.0.2.200", true},
                    RangeCase{"MappedSlash120HoldsPlainIpv4", "::ffff:192.0.2.0/120", "192.0.2.9", true},
                    RangeCase{"MappedHostHoldsPlainIpv4", "::ffff:192.0.2.7", "192.0.2.7", true},
                    // The whole mapped block: every IPv4 caller, however it arrives.
                    RangeCase{"MappedSlash96HoldsEveryIpv4Address", "::ffff:0.0.0.0/96", "203.0.113.9", true},
                    RangeCase{"MappedSlash96HoldsEveryMappedAddress", "::ffff:0.0.0.0/96", "::ffff:192.0.2.7", true},
                    RangeCase{"MappedSlash96SparesIpv6", "::ffff:0.0.0.0/96", "2001:db8::1", false},
                    RangeCase{"CompatibleFormIsNotMapped", "192.0.2.7", "::192.0.2.7", false},
                    RangeCase{"ZoneOfTheCallerIgnored", "fe80::1", "fe80::1%eth0", true},
                    RangeCase{"NoAddressIsHeldByNothing", "192.0.2.7", "not-an-address", false}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(DenyListParse, SkipsCommentsAndBlankLinesAndTrims) {
    const DenyList list = DenyList::Parse(
        "# bots\n"
        "\n"
        "   \t\n"
        "  198.51.100.0/24   # a whole range\r\n"
        "2001:db8::/48#tight\n"
        "203.0.113.5",  // no newline at the end
        "test");
    // The comment, the empty line and the line of blanks add no entry; the last three lines add
    // one each.
    EXPECT_EQ(list.Size(), 3u);
    EXPECT_TRUE(list.Contains(std::string_view("198.51.100.9")));
    // A /48 fixes the first three groups only, so the 1 in the fourth group is still inside the
    // range. The "#" right behind the 48 also shows that a comment needs no space before it.
    EXPECT_TRUE(list.Contains(std::string_view("2001:db8:0:1::9")));
    EXPECT_TRUE(list.Contains(std::string_view("203.0.113.5")));
    EXPECT_FALSE(list.Contains(std::string_view("203.0.113.6")));
}

TEST(DenyListParse, EmptyTextDeniesNothing) {
    EXPECT_EQ(DenyList::Parse("", "test").Size(), 0u);
    EXPECT_FALSE(DenyList::Parse("# nothing\n", "test").Contains(std::string_view("192.0.2.1")));
}

TEST(DenyListParse, ANulInsideAnEntryIsABadLineNotTheTextBeforeIt) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind the NUL. A plain literal turned into a string would end
    // there, and the entry would look valid.
    for (const std::string& entry : {"192.0.2.7\0junk"s, "2001:db8::\0/32"s, "10.0.0.0/8\0"s}) {
        // The line in front is valid, so the exception can only come from the entry with the NUL.
        EXPECT_THROW(DenyList::Parse("192.0.2.1\n"s + entry + "\n", "test"), std::runtime_error);
    }
    EXPECT_EQ(ParseAddress("192.0.2.7\0junk"s), std::nullopt);
}

class DenyListBadLine : public testing::TestWithParam<const char*> {};

TEST_P(DenyListBadLine, IsRefusedNamingTheLine) {
    const std::string text = std::string("192.0.2.1\n# fine\n") + GetParam() + "\n10.0.0.0/8\n";
    try {
        DenyList::Parse(text, "deny list FILE");
        // Reached only if Parse did not throw; FAIL records the failure and leaves the test.
        FAIL() << "accepted " << GetParam();
    } catch (const std::runtime_error& failed) {
        const std::string message = failed.what();
        EXPECT_NE(message.find("deny list FILE line 3"), std::string::npos) << message;
    }
}

// Besides malformed addresses, these are prefixes one past the limit (33 for IPv4, 129 for IPv6)
// and lengths with a sign or a space, which a lenient number parser would take: "-0" would
// otherwise pass as /0 and deny a whole family. A zone is refused in a rule, although it is
// ignored in a caller's address.
INSTANTIATE_TEST_SUITE_P(Table, DenyListBadLine,
                         testing::Values("192.0.2", "192.0.2.256", "192.0.2.1/33", "2001:db8::/129", "192.0.2.1/",
                                         "192.0.2.1/-1", "192.0.2.1/-0", "2001:db8::/-0", "192.0.2.1/+8",
                                         "192.0.2.1/ 8", "192.0.2.1/8x", "/24", "example.com", "192.0.2.1 192.0.2.2",
                                         "fe80::1%eth0", "2001:db8:::1"));

}  // namespace
}  // namespace vmodem
