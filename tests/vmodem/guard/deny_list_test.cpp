#include "tools/vmodem/guard/deny_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vmodem {
namespace {

struct RangeCase {
    const char* rule;
    const char* address;
    bool contained;
};

class DenyRange : public testing::TestWithParam<RangeCase> {};

TEST_P(DenyRange, MatchesAddressesInsideTheRangeOnly) {
    const RangeCase& c = GetParam();
    const DenyList list = DenyList::Parse(std::string(c.rule) + "\n", "test");
    EXPECT_EQ(list.Contains(std::string_view(c.address)), c.contained) << c.rule << " vs " << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DenyRange,
    testing::Values(
        RangeCase{"192.0.2.7", "192.0.2.7", true}, RangeCase{"192.0.2.7", "192.0.2.8", false},
        RangeCase{"192.0.2.7/32", "192.0.2.7", true}, RangeCase{"192.0.2.7/32", "192.0.2.6", false},
        RangeCase{"192.0.2.0/24", "192.0.2.255", true}, RangeCase{"192.0.2.0/24", "192.0.3.0", false},
        // Host bits in the rule are ignored, as routers do.
        RangeCase{"192.0.2.77/24", "192.0.2.1", true}, RangeCase{"10.0.0.0/7", "11.255.0.1", true},
        RangeCase{"10.0.0.0/7", "12.0.0.1", false}, RangeCase{"0.0.0.0/0", "203.0.113.9", true},
        RangeCase{"0.0.0.0/0", "2001:db8::1", false}, RangeCase{"::/0", "2001:db8::1", true},
        RangeCase{"::/0", "203.0.113.9", false}, RangeCase{"2001:db8::1", "2001:db8:0::1", true},
        RangeCase{"2001:db8::1/128", "2001:db8::2", false}, RangeCase{"2001:db8::/32", "2001:db8:ffff::1", true},
        RangeCase{"2001:db8::/32", "2001:db9::1", false}, RangeCase{"2001:db8:abcd::/33", "2001:db8:8000::1", true},
        RangeCase{"2001:db8:abcd::/33", "2001:db8:7fff::1", false},
        // A caller on an IPv6 socket arrives as a mapped address; one IPv4 rule covers both.
        RangeCase{"192.0.2.7", "::ffff:192.0.2.7", true}, RangeCase{"192.0.2.0/24", "::ffff:192.0.2.200", true},
        RangeCase{"::ffff:192.0.2.0/120", "192.0.2.9", true}, RangeCase{"::ffff:192.0.2.7", "192.0.2.7", true},
        RangeCase{"192.0.2.7", "::192.0.2.7", false},  // IPv4-compatible is not mapped
        RangeCase{"fe80::1", "fe80::1%eth0", true}, RangeCase{"192.0.2.7", "not-an-address", false}));

TEST(DenyListParse, SkipsCommentsAndBlankLinesAndTrims) {
    const DenyList list = DenyList::Parse(
        "# bots\n"
        "\n"
        "   \t\n"
        "  198.51.100.0/24   # a whole range\r\n"
        "2001:db8::/48#tight\n"
        "203.0.113.5",  // no newline at the end
        "test");
    EXPECT_EQ(list.Size(), 3u);
    EXPECT_TRUE(list.Contains(std::string_view("198.51.100.9")));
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
    for (const std::string& entry : {"192.0.2.7\0junk"s, "2001:db8::\0/32"s, "10.0.0.0/8\0"s}) {
        EXPECT_THROW(DenyList::Parse("192.0.2.1\n"s + entry + "\n", "test"), std::runtime_error);
    }
    EXPECT_EQ(ParseAddress("192.0.2.7\0junk"s), std::nullopt);
}

class DenyListBadLine : public testing::TestWithParam<const char*> {};

TEST_P(DenyListBadLine, IsRefusedNamingTheLine) {
    const std::string text = std::string("192.0.2.1\n# fine\n") + GetParam() + "\n10.0.0.0/8\n";
    try {
        DenyList::Parse(text, "deny list FILE");
        FAIL() << "accepted " << GetParam();
    } catch (const std::runtime_error& failed) {
        const std::string message = failed.what();
        EXPECT_NE(message.find("deny list FILE line 3"), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DenyListBadLine,
                         testing::Values("192.0.2", "192.0.2.256", "192.0.2.1/33", "2001:db8::/129", "192.0.2.1/",
                                         "192.0.2.1/-1", "192.0.2.1/-0", "2001:db8::/-0", "192.0.2.1/+8",
                                         "192.0.2.1/ 8", "192.0.2.1/8x", "/24", "example.com", "192.0.2.1 192.0.2.2",
                                         "fe80::1%eth0", "2001:db8:::1"));

}  // namespace
}  // namespace vmodem
