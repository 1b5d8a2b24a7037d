#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vmodem/telnet/telnet_codec.h"

namespace vmodem::telnet {
namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

const std::string Offers = Bytes({Iac, Will, Echo, Iac, Will, SuppressGoAhead, Iac, Will, Binary, Iac, Do, Binary});
// The client agrees to all of it.
const std::string Agreed = Bytes({Iac, Do, Echo, Iac, Do, SuppressGoAhead, Iac, Do, Binary, Iac, Will, Binary});

struct DecodeCase {
    const char* name;
    bool agreed;                      // the client agreed to the offers first
    std::vector<std::string> chunks;  // as the reads bring them
    std::string data;
    std::string reply;
};

void PrintTo(const DecodeCase& test, std::ostream* out) { *out << test.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesDataAndAnswers) {
    const DecodeCase& test = GetParam();
    Codec codec;
    codec.Start();
    std::string data, reply;
    if (test.agreed) codec.Decode(Agreed, data, reply);
    ASSERT_EQ(data, "");
    ASSERT_EQ(reply, "");
    for (const std::string& chunk : test.chunks) codec.Decode(chunk, data, reply);
    EXPECT_EQ(data, test.data);
    EXPECT_EQ(reply, test.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Network, DecodeTable,
    ::testing::Values(
        DecodeCase{"PlainText", false, {"hello"}, "hello", ""},
        DecodeCase{"DoubledIacIsOneByte", true, {Bytes({'a', Iac, Iac, 'b'})}, Bytes({'a', 0xFF, 'b'}), ""},
        DecodeCase{"DoubledIacSplit", true, {Bytes({'a', Iac}), Bytes({Iac, 'b'})}, Bytes({'a', 0xFF, 'b'}), ""},
        DecodeCase{"NegotiationSplitAcrossReads",
                   false,
                   {Bytes({'x', Iac}), Bytes({Will}), Bytes({31, 'y'})},
                   "xy",
                   Bytes({Iac, Dont, 31})},
        DecodeCase{"SubnegotiationSwallowed", false, {Bytes({'a', Iac, Sb, 24, 0, 'x', 't', Iac, Se, 'b'})}, "ab", ""},
        DecodeCase{"SubnegotiationSplit",
                   false,
                   {Bytes({Iac, Sb, 31, 0, 80}), Bytes({0, 24, Iac}), Bytes({Se, 'z'})},
                   "z",
                   ""},
        DecodeCase{"IacIacInsideSubnegotiation", false, {Bytes({Iac, Sb, 31, Iac, Iac, 1, Iac, Se, 'k'})}, "k", ""},
        DecodeCase{"OtherCommandsSwallowed", false, {Bytes({'a', Iac, 241, Iac, 246, 'b'})}, "ab", ""},
        DecodeCase{"CrNulWithoutBinary", false, {Bytes({'a', '\r', 0, 'b'})}, "a\rb", ""},
        DecodeCase{"CrNulSplit", false, {Bytes({'a', '\r'}), Bytes({0, 'b'})}, "a\rb", ""},
        DecodeCase{"CrLfKept", false, {"a\r\nb"}, "a\r\nb", ""},
        DecodeCase{"NulAloneKept", false, {Bytes({'a', 0, 'b'})}, Bytes({'a', 0, 'b'}), ""},
        DecodeCase{"CrNulKeptInBinary", true, {Bytes({'a', '\r', 0, 'b'})}, Bytes({'a', '\r', 0, 'b'}), ""},
        DecodeCase{"RepeatedAgreementNotAnswered", true, {Agreed}, "", ""},
        DecodeCase{"UnknownOfferRefused", false, {Bytes({Iac, Will, 24})}, "", Bytes({Iac, Dont, 24})},
        DecodeCase{"UnknownRequestRefused", false, {Bytes({Iac, Do, 31})}, "", Bytes({Iac, Wont, 31})},
        DecodeCase{"RefusalOfRefusalNotAnswered", false, {Bytes({Iac, Wont, 24, Iac, Dont, 31})}, "", ""},
        DecodeCase{"ClientTurnsBinaryOff", true, {Bytes({Iac, Wont, Binary})}, "", Bytes({Iac, Dont, Binary})},
        DecodeCase{"ClientAsksUsToStopEcho", true, {Bytes({Iac, Dont, Echo})}, "", Bytes({Iac, Wont, Echo})},
        // Some clients turn BINARY off and on again around a transfer.
        DecodeCase{"ClientTurnsBinaryOffAndOnAgain",
                   true,
                   {Bytes({Iac, Wont, Binary}), Bytes({Iac, Will, Binary, 'a', '\r', 0, 'b'})},
                   Bytes({'a', '\r', 0, 'b'}),
                   Bytes({Iac, Dont, Binary, Iac, Do, Binary})},
        DecodeCase{"ClientStopsOurBinaryAndAsksForItAgain",
                   true,
                   {Bytes({Iac, Dont, Binary}), Bytes({Iac, Do, Binary})},
                   "",
                   Bytes({Iac, Wont, Binary, Iac, Will, Binary})},
        DecodeCase{
            "ClientOffersSga", false, {Bytes({Iac, Will, SuppressGoAhead})}, "", Bytes({Iac, Do, SuppressGoAhead})}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Telnet, StartOffersEchoSgaAndBinaryBothWays) {
    Codec codec;
    EXPECT_EQ(codec.Start(), Offers);
    EXPECT_EQ(codec.Start(), "");  // offers pending: not sent twice
}

TEST(Telnet, AgreementTurnsBinaryOnBothWays) {
    Codec codec;
    codec.Start();
    std::string data, reply;
    codec.Decode(Agreed, data, reply);
    EXPECT_TRUE(codec.SendsBinary());
    EXPECT_TRUE(codec.ReceivesBinary());
    EXPECT_TRUE(codec.Enabled(Echo));
    EXPECT_TRUE(codec.Enabled(SuppressGoAhead));
}

TEST(Telnet, RefusedBinaryStaysOff) {
    Codec codec;
    codec.Start();
    std::string data, reply;
    codec.Decode(Bytes({Iac, Dont, Binary, Iac, Wont, Binary}), data, reply);
    EXPECT_FALSE(codec.SendsBinary());
    EXPECT_FALSE(codec.ReceivesBinary());
    EXPECT_EQ(reply, "");
}

TEST(Telnet, BinaryTurnedOffAndOnAgainIsBinaryBothWays) {
    Codec codec;
    codec.Start();
    std::string data, reply;
    codec.Decode(Agreed, data, reply);
    codec.Decode(Bytes({Iac, Wont, Binary, Iac, Dont, Binary}), data, reply);
    ASSERT_FALSE(codec.SendsBinary());
    ASSERT_FALSE(codec.ReceivesBinary());
    codec.Decode(Bytes({Iac, Will, Binary, Iac, Do, Binary}), data, reply);
    EXPECT_TRUE(codec.SendsBinary());
    EXPECT_TRUE(codec.ReceivesBinary());
    std::string network;
    codec.Encode("a\rb", network);
    EXPECT_EQ(network, "a\rb");  // no NUL after the bare CR: binary again
    data.clear();
    codec.Decode(Bytes({'\r', 0}), data, reply);
    EXPECT_EQ(data, Bytes({'\r', 0}));
}

struct EncodeCase {
    const char* name;
    bool binary;
    std::string data;
    std::string network;
};

void PrintTo(const EncodeCase& test, std::ostream* out) { *out << test.name; }

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, GivesTelnet) {
    const EncodeCase& test = GetParam();
    Codec codec;
    codec.Start();
    std::string data, reply;
    if (test.binary) codec.Decode(Agreed, data, reply);
    std::string network;
    codec.Encode(test.data, network);
    EXPECT_EQ(network, test.network);
}

INSTANTIATE_TEST_SUITE_P(
    Data, EncodeTable,
    ::testing::Values(EncodeCase{"Plain", false, "abc", "abc"},
                      EncodeCase{"IacDoubled", true, Bytes({'a', 0xFF, 0xFF}), Bytes({'a', Iac, Iac, Iac, Iac})},
                      EncodeCase{"IacDoubledWithoutBinary", false, Bytes({0xFF}), Bytes({Iac, Iac})},
                      EncodeCase{"BareCrGetsNul", false, "a\rb", Bytes({'a', '\r', 0, 'b'})},
                      EncodeCase{"CrAtTheEndGetsNul", false, "a\r", Bytes({'a', '\r', 0})},
                      EncodeCase{"CrLfStays", false, "a\r\n", "a\r\n"},
                      EncodeCase{"BareCrInBinary", true, "a\rb", "a\rb"},
                      EncodeCase{"EveryByteInBinary", true, Bytes({0, 1, '\r', 0, 254}), Bytes({0, 1, '\r', 0, 254})}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(Telnet, EveryByteValueSurvivesBothWays) {
    Codec sender;
    Codec receiver;
    std::string data, reply;
    sender.Start();
    sender.Decode(Agreed, data, reply);
    receiver.Start();
    receiver.Decode(Agreed, data, reply);
    std::string all;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
    }
    all += "\r\r\0\0\xff\xff\xff+++";
    std::string network;
    sender.Encode(all, network);
    std::string decoded;
    // One byte a read: every state is crossed at a read boundary.
    for (char ch : network) receiver.Decode(std::string(1, ch), decoded, reply);
    EXPECT_EQ(decoded, all);
}

}  // namespace
}  // namespace vmodem::telnet
