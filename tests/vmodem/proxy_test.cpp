/*
 * Checks how a PROXY protocol header, the text form of version 1 or the binary form of version 2,
 * is read from the start of a connection. Two tables of received bytes go through one
 * parameterised test, which compares the state, the header's length and the source address with
 * the expected ones. NeedMore stands for a start that may still become a header, Bad for one that
 * can't, and Done may come with or without a source. The last test covers LooksLikeHeader, which
 * is stricter about short input than Parse.
 */
#include "tools/vmodem/proxy/proxy_header.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

namespace vmodem::proxy {
namespace {

using State = Parsed::State;

// Building from numbers keeps NUL bytes, which would end a plain string literal when it is turned
// into a std::string.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

// Twelve bytes with a NUL as the fifth. The constants of this file are initialised from top to
// bottom, so this one has to stand above the tables that use it.
const std::string Signature = Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: command, family and transport, then the address block.
std::string V2(int command, int familyTransport, const std::string& block) {
    // The high half of the first byte is the version and the low half the command, so command 1
    // gives 0x21. The block's length follows as two bytes, high byte first: 12 bytes of addresses
    // give 0x00 0x0C.
    return Signature + static_cast<char>(0x20 | command) + static_cast<char>(familyTransport) +
           static_cast<char>(block.size() >> 8) + static_cast<char>(block.size() & 0xFF) + block;
}

// Source address, destination address, source port, destination port. Ports have the high byte
// first: 0xC8 * 256 + 0x22 = 200 * 256 + 34 = 51234.
const std::string Inet4Block = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC8, 0x22, 0x00, 0x17});  // 51234 -> 23
// Two addresses of 16 bytes and two ports of 2 make 36 bytes, so a header with this block is 52
// bytes long.
std::string Inet6Block() {
    std::string block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07});
    block += Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    return block + Bytes({0x01, 0xBB, 0x00, 0x16});  // 443 -> 22
}

// The defaults let a Bad or NeedMore case leave out the fields that the test doesn't look at for
// those states.
struct HeaderCase {
    const char* name;
    std::string received;
    State state;
    std::size_t length = 0;         // Done only
    const char* address = nullptr;  // Done with a source only
    int port = 0;
};

// GoogleTest calls this to show the parameter of a failing case, so the log has the name in place
// of a dump of the struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class ProxyHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeader, IsReadAsTheProxyMeantIt) {
    const HeaderCase& c = GetParam();
    const Parsed parsed = Parse(c.received);
    // The state is asserted first, since the other fields are compared for a finished header
    // alone.
    ASSERT_EQ(parsed.state, c.state);
    if (c.state != State::Done) return;
    EXPECT_EQ(parsed.length, c.length);
    // A null address stands for a header that is complete but names no caller, so the connection's
    // own address stays in use.
    if (c.address == nullptr) {
        EXPECT_FALSE(parsed.source.has_value());
    } else {
        ASSERT_TRUE(parsed.source.has_value());
        EXPECT_EQ(parsed.source->address, c.address);
        EXPECT_EQ(parsed.source->port, c.port);
    }
}

const std::string V1Tcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 51234 23\r\n";

// Lengths include the final CR LF: "PROXY UNKNOWN" has 13 characters and gives 15. An unfinished
// line waits as long as it may still become a header, but one with no end past MaxV1 is Bad, so
// that waiting has a bound. The two strings with a NUL inside are given their length of 40,
// without which they would be cut at the NUL and test something else.
INSTANTIATE_TEST_SUITE_P(
    V1, ProxyHeader,
    testing::Values(
        HeaderCase{"Tcp4NamesTheCaller", V1Tcp4, State::Done, V1Tcp4.size(), "192.0.2.7", 51234},
        // The caller's own bytes after the header are not the header's.
        HeaderCase{"DataAfterTheLineIsLeft", V1Tcp4 + "\xff\xfb\x01", State::Done, V1Tcp4.size(), "192.0.2.7", 51234},
        HeaderCase{"Tcp6NamesTheCaller", "PROXY TCP6 2001:db8::7 2001:db8::1 443 22\r\n", State::Done, 43,
                   "2001:db8::7", 443},
        HeaderCase{"MappedIpv6IsPlainIpv4", "PROXY TCP6 ::ffff:192.0.2.9 ::1 1 2\r\n", State::Done, 37, "192.0.2.9", 1},
        HeaderCase{"UnknownLeavesTheConnectionsAddress", "PROXY UNKNOWN\r\n", State::Done, 15},
        HeaderCase{"UnknownWithFieldsLeavesThemAlone", "PROXY UNKNOWN ff ee 1 2\r\n", State::Done, 25},
        HeaderCase{"ASplitLineWaits", "PROXY TCP4 192.0.2.7 198.5", State::NeedMore},
        HeaderCase{"TheFirstBytesWait", "PRO", State::NeedMore},
        HeaderCase{"ACrWithoutItsLfWaits", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 23\r", State::NeedMore},
        HeaderCase{"NoHeaderIsBad", "\xff\xfd\x18", State::Bad},
        HeaderCase{"LowerCaseIsBad", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n", State::Bad},
        HeaderCase{"AnIpv6AddressUnderTcp4IsBad", "PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n", State::Bad},
        HeaderCase{"ANameForAnAddressIsBad", "PROXY TCP4 example.org 198.51.100.1 1 2\r\n", State::Bad},
        HeaderCase{"APortPast65535IsBad", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 23\r\n", State::Bad},
        HeaderCase{"ASignedPortIsBad", "PROXY TCP4 192.0.2.7 198.51.100.1 -1 23\r\n", State::Bad},
        HeaderCase{"AMissingFieldIsBad", "PROXY TCP4 192.0.2.7 198.51.100.1 51234\r\n", State::Bad},
        HeaderCase{"AnExtraFieldIsBad", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n", State::Bad},
        // The address text ends at its field's end, not at a NUL inside it.
        HeaderCase{"ANulInsideAnAddressIsBad", std::string("PROXY TCP6 2001:db8::6\0x db8::1 443 22\r\n", 40),
                   State::Bad},
        HeaderCase{"ANulInsideTheOtherAddressIsBad", std::string("PROXY TCP4 192.0.2.7 198.51.100.1\0 1 2\r\n", 40),
                   State::Bad},
        HeaderCase{"TwoSpacesAreBad", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n", State::Bad},
        HeaderCase{"ABareLfIsBad", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n", State::Bad},
        HeaderCase{"AnotherProtocolIsBad", "PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n", State::Bad},
        HeaderCase{"ALineWithoutEndPastTheLimitIsBad", "PROXY UNKNOWN " + std::string(MaxV1, 'x'), State::Bad},
        HeaderCase{"ALineLongerThanTheLimitIsBad", "PROXY UNKNOWN " + std::string(MaxV1, 'x') + "\r\n", State::Bad}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The length is the 16 fixed bytes plus the block: 16 + 12 = 28 for IPv4, and 32 with four bytes
// of extension. A block that hasn't fully arrived waits, while one whose announced length is too
// small for its family is Bad, since more bytes can't mend it. An announced 0xFFFF is refused from
// the first 16 bytes, without waiting for the block.
INSTANTIATE_TEST_SUITE_P(
    V2, ProxyHeader,
    testing::Values(
        HeaderCase{"Inet4NamesTheCaller", V2(1, 0x11, Inet4Block), State::Done, 28, "192.0.2.7", 51234},
        HeaderCase{"Inet6NamesTheCaller", V2(1, 0x21, Inet6Block()), State::Done, 52, "2001:db8::7", 443},
        // Extensions after the addresses (TLVs) belong to the header.
        HeaderCase{"ExtensionsAreSkipped", V2(1, 0x11, Inet4Block + Bytes({0x04, 0x00, 0x01, 0x00})) + "data",
                   State::Done, 32, "192.0.2.7", 51234},
        HeaderCase{"LocalLeavesTheConnectionsAddress", V2(0, 0x00, ""), State::Done, 16},
        HeaderCase{"LocalWithAddressesIgnoresThem", V2(0, 0x11, Inet4Block), State::Done, 28},
        HeaderCase{"UnspecifiedFamilyLeavesTheConnectionsAddress", V2(1, 0x00, ""), State::Done, 16},
        HeaderCase{"DatagramLeavesTheConnectionsAddress", V2(1, 0x12, Inet4Block), State::Done, 28},
        HeaderCase{"TheSignatureAloneWaits", Signature, State::NeedMore},
        HeaderCase{"APartOfTheSignatureWaits", Signature.substr(0, 5), State::NeedMore},
        HeaderCase{"AShortAddressBlockWaits", V2(1, 0x11, Inet4Block).substr(0, 20), State::NeedMore},
        HeaderCase{"VersionOneInTheBinaryFormIsBad", Signature + Bytes({0x11, 0x11, 0x00, 0x0C}) + Inet4Block,
                   State::Bad},
        HeaderCase{"AnUnknownCommandIsBad", V2(2, 0x11, Inet4Block), State::Bad},
        HeaderCase{"AnUnknownFamilyIsBad", V2(1, 0x41, Inet4Block), State::Bad},
        HeaderCase{"AnInet4BlockTooShortIsBad", V2(1, 0x11, Inet4Block.substr(0, 8)), State::Bad},
        HeaderCase{"AnInet6BlockTooShortIsBad", V2(1, 0x21, Inet4Block), State::Bad},
        HeaderCase{"ALengthPastTheLimitIsBad", Signature + Bytes({0x21, 0x11, 0xFF, 0xFF}), State::Bad},
        HeaderCase{"ABrokenSignatureIsBad", Signature.substr(0, 11) + "X" + Bytes({0x21, 0x11, 0, 0}), State::Bad}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Parse answers NeedMore for "PRO", but here a start that is cut short counts as no header.
TEST(ProxyHeader, OnlyAWholeStartLooksLikeAHeader) {
    EXPECT_TRUE(LooksLikeHeader(V1Tcp4));
    EXPECT_TRUE(LooksLikeHeader("PROXY "));
    EXPECT_TRUE(LooksLikeHeader(V2(1, 0x11, Inet4Block)));
    EXPECT_TRUE(LooksLikeHeader(Signature));
    // A caller typing "PRO" or sending telnet is no proxy.
    EXPECT_FALSE(LooksLikeHeader("PRO"));
    // The space after PROXY is part of what is compared, so a word that merely begins the same way
    // doesn't pass.
    EXPECT_FALSE(LooksLikeHeader("PROXYMAN"));
    EXPECT_FALSE(LooksLikeHeader("\xff\xfb\x18"));
    // Eleven of the twelve signature bytes are not enough.
    EXPECT_FALSE(LooksLikeHeader(Signature.substr(0, 11)));
}

}  // namespace
}  // namespace vmodem::proxy
