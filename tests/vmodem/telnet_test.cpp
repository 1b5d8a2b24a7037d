/*
 * Drives a telnet codec with byte strings and compares its output with the exact bytes expected.
 * Most tests call Start first, because what the client sends is judged against the offers that
 * Start leaves pending. Client bytes then go to Decode, which appends plain data to one string and
 * answers for the client to another. Option, parser and terminal state last between calls, so
 * cutting the input into different reads must not change the result. Encode goes the other way,
 * and the handling of CR in both directions depends on whether BINARY is agreed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vmodem/telnet/telnet_codec.h"

namespace vmodem::telnet {
namespace {

// Takes ints so that values above 127, such as 0xFF, can stand in a braced list without a
// narrowing error where char is signed. Appending char by char also keeps zero bytes, which a
// plain C string would end at.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

// Compared whole with what Start returns, so the order of the options matters as well as the set.
// Agreed answers ECHO, SGA and BINARY both ways but leaves the requests for terminal type and
// window size open, so a case that begins with it can still send WILL for those two and have it
// count as the answer.
const std::string Offers = Bytes({Iac, Will, Echo, Iac, Will, SuppressGoAhead, Iac, Will, Binary, Iac, Do, Binary, Iac,
                                  Do, TerminalType, Iac, Do, WindowSize});
// The client agrees to all of it.
const std::string Agreed = Bytes({Iac, Do, Echo, Iac, Do, SuppressGoAhead, Iac, Do, Binary, Iac, Will, Binary});

struct DecodeCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    bool agreed;                      // the client agreed to the offers first
    std::vector<std::string> chunks;  // as the reads bring them
    // The total over all chunks, not the output of the last one.
    std::string data;
    // Also a total. Empty means the codec must stay silent, which is checked as strictly as an
    // answer.
    std::string reply;
};

// GoogleTest finds this by the type's namespace and prints the case by its name. Without it a
// failure would show the struct as a dump of raw bytes.
void PrintTo(const DecodeCase& test, std::ostream* out) { *out << test.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesDataAndAnswers) {
    const DecodeCase& test = GetParam();
    Codec codec;
    codec.Start();
    std::string data, reply;
    if (test.agreed) codec.Decode(Agreed, data, reply);
    // Agreement to pending offers yields neither data nor an answer. Both strings must still be
    // empty here, since Decode appends and the totals below are compared from the first byte.
    ASSERT_EQ(data, "");
    ASSERT_EQ(reply, "");
    // One codec takes every chunk, so a sequence cut at a read boundary has to be resumed from the
    // state it kept.
    for (const std::string& chunk : test.chunks) codec.Decode(chunk, data, reply);
    EXPECT_EQ(data, test.data);
    EXPECT_EQ(reply, test.reply);
}

// An answer is due only when an option changes or a new request is refused; repeating a known
// state gets silence, which keeps two ends from answering each other forever. So WILL for the
// terminal type after Start brings just the SEND request, as our DO is already out, but after a
// WONT the same WILL brings DO first and then SEND. Split example: 'x' IAC, then WILL, then 34 'y'
// gives data "xy" and the single answer IAC DONT 34. CR NUL shrinks to CR only while the client's
// BINARY is off.
INSTANTIATE_TEST_SUITE_P(
    Network, DecodeTable,
    ::testing::Values(
        DecodeCase{"PlainText", false, {"hello"}, "hello", ""},
        DecodeCase{"DoubledIacIsOneByte", true, {Bytes({'a', Iac, Iac, 'b'})}, Bytes({'a', 0xFF, 'b'}), ""},
        DecodeCase{"DoubledIacSplit", true, {Bytes({'a', Iac}), Bytes({Iac, 'b'})}, Bytes({'a', 0xFF, 'b'}), ""},
        DecodeCase{"NegotiationSplitAcrossReads",
                   false,
                   {Bytes({'x', Iac}), Bytes({Will}), Bytes({34, 'y'})},
                   "xy",
                   Bytes({Iac, Dont, 34})},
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
        DecodeCase{"UnknownOfferRefused", false, {Bytes({Iac, Will, 39})}, "", Bytes({Iac, Dont, 39})},
        // The terminal type is asked for once the client agrees to give it.
        DecodeCase{"TerminalTypeAskedForOnAgreement",
                   true,
                   {Bytes({Iac, Will, TerminalType})},
                   "",
                   Bytes({Iac, Sb, TerminalType, Send, Iac, Se})},
        DecodeCase{"TerminalTypeOfferedUnaskedIsTakenAndAskedFor",
                   false,
                   {Bytes({Iac, Dont, TerminalType, Iac, Wont, TerminalType}), Bytes({Iac, Will, TerminalType})},
                   "",
                   Bytes({Iac, Do, TerminalType, Iac, Sb, TerminalType, Send, Iac, Se})},
        DecodeCase{"WindowSizeAgreedIsNotAnswered", true, {Bytes({Iac, Will, WindowSize})}, "", ""},
        DecodeCase{"RefusedTerminalTypeAndSizeLeaveTheDataAlone",
                   true,
                   {Bytes({'a', Iac, Wont, TerminalType, 'b', Iac, Wont, WindowSize, 'c'})},
                   "abc",
                   ""},
        DecodeCase{"SubnegotiationsOfTheTerminalNeverReachTheLine",
                   true,
                   {Bytes({Iac, Will, WindowSize, 'a', Iac, Sb, WindowSize, 0, 80, 0}), Bytes({25, Iac, Se, 'b'})},
                   "ab",
                   ""},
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

// What the client says of its terminal, after it agreed to say it.
struct TerminalCase {
    const char* name;
    // Everything the client sends after Start, given to Decode in one read.
    std::string network;
    // The type as the codec stores it: in lower case, cut to its longest length and without blanks
    // or line ends. Empty when no type was accepted.
    std::string terminal;
    // Zero columns and rows mean that no size was accepted.
    int columns = 0;
    int rows = 0;
};

void PrintTo(const TerminalCase& test, std::ostream* out) { *out << test.name; }

class TerminalTable : public ::testing::TestWithParam<TerminalCase> {};

// Only data and the stored terminal values are compared here; the answers are left unchecked.
TEST_P(TerminalTable, IsHeardAsTheClientMeantIt) {
    const TerminalCase& test = GetParam();
    Codec codec;
    codec.Start();
    std::string data, reply;
    // The marker shows that the decoder is back in plain data after the last subnegotiation and
    // that none of its bytes leaked out.
    codec.Decode(test.network + "<end>", data, reply);
    EXPECT_EQ(data, "<end>");
    EXPECT_EQ(codec.Terminal(), test.terminal);
    EXPECT_EQ(codec.Columns(), test.columns);
    EXPECT_EQ(codec.Rows(), test.rows);
}

// Answers the two DO requests from Start. A size sent without this agreement is ignored.
const std::string WillBoth = Bytes({Iac, Will, TerminalType, Iac, Will, WindowSize});
// The name goes in as it is, with no doubling of 0xFF, so a name holding that byte would end or
// garble the subnegotiation.
std::string TypeIs(const std::string& name) { return Bytes({Iac, Sb, TerminalType, Is}) + name + Bytes({Iac, Se}); }

// A size is four bytes, columns then rows, high byte first: 0 132 0 50 is 132 by 50. With
// doubling, 0 IAC IAC 1 0 reads as 0 255 1 0, so 255 columns and 1 * 256 + 0 = 256 rows. Three
// bytes are too few and change nothing. Two limits act differently on a long type: 60 letters fit
// the subnegotiation and are cut to MaxTerminalType, while a name of MaxSubnegotiation + 1 letters
// overflows it and is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Client, TerminalTable,
    ::testing::Values(
        TerminalCase{"TypeAndSize",
                     WillBoth + TypeIs("XTERM-256COLOR") + Bytes({Iac, Sb, WindowSize, 0, 132, 0, 50, Iac, Se}),
                     "xterm-256color", 132, 50},
        // 255 in a size is sent doubled.
        TerminalCase{"SizeWithDoubledIac", WillBoth + Bytes({Iac, Sb, WindowSize, 0, Iac, Iac, 1, 0, Iac, Se}), "", 255,
                     256},
        TerminalCase{
            "LaterSizeReplacesTheFirst",
            WillBoth + Bytes({Iac, Sb, WindowSize, 0, 80, 0, 25, Iac, Se, Iac, Sb, WindowSize, 0, 100, 0, 40, Iac, Se}),
            "", 100, 40},
        TerminalCase{"ShortSizeIgnored", WillBoth + Bytes({Iac, Sb, WindowSize, 0, 80, 0, Iac, Se}), "", 0, 0},
        TerminalCase{"SizeBeforeAgreementIgnored", Bytes({Iac, Sb, WindowSize, 0, 80, 0, 25, Iac, Se}), "", 0, 0},
        TerminalCase{"TypeOfARefusingClientIgnored", Bytes({Iac, Wont, TerminalType}) + TypeIs("VT100"), "", 0, 0},
        // A hostile type cannot carry a line end or a blank into what the BBS reads.
        TerminalCase{"TypeWithLineEndsAndBlanksCut", WillBoth + TypeIs("ansi\r\nTERM=evil x"), "ansiterm=evilx", 0, 0},
        TerminalCase{"TypeCutAtItsLongest", WillBoth + TypeIs(std::string(60, 'v')), std::string(MaxTerminalType, 'v'),
                     0, 0},
        TerminalCase{"TooLongSubnegotiationIgnored", WillBoth + TypeIs(std::string(MaxSubnegotiation + 1, 'w')), "", 0,
                     0},
        TerminalCase{"SendInsteadOfIsIgnored", WillBoth + Bytes({Iac, Sb, TerminalType, Send, Iac, Se}), "", 0, 0}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

// Start is not called: commands are recognised whether or not any option was offered.
TEST(Telnet, ABreakIsToldApartAndIsNoData) {
    Codec codec;
    std::string data, reply;
    // The literal is in two pieces because a hex escape takes every hex digit that follows, so
    // "\xf3cd" would be read as one number. The six bytes are a, b, IAC, break, c and d.
    codec.Decode(std::string("ab\xff\xf3"
                             "cd",
                             6),
                 data, reply);
    EXPECT_EQ(data, "abcd");
    EXPECT_TRUE(codec.TakeBreak());
    EXPECT_FALSE(codec.TakeBreak());  // told once
    // Split across reads, and other commands are no break.
    codec.Decode(std::string("\xff", 1), data, reply);
    // The IAC came in the read before, so the break is complete only now.
    codec.Decode(std::string("\xf3", 1), data, reply);
    EXPECT_TRUE(codec.TakeBreak());
    codec.Decode(std::string("\xff\xf1\xff\xf6", 4), data, reply);  // NOP, AYT
    EXPECT_FALSE(codec.TakeBreak());
}

// A flag is raised when a stored terminal value changes and lowered by TakeNews. Agreeing to tell
// is not yet a change; going from no size to 80 by 25 is.
TEST(Telnet, NewsOfTheTerminalIsTakenOncePerChange) {
    Codec codec;
    codec.Start();
    std::string data, reply;
    codec.Decode(WillBoth, data, reply);
    EXPECT_FALSE(codec.TakeNews());
    codec.Decode(Bytes({Iac, Sb, WindowSize, 0, 80, 0, 25, Iac, Se}), data, reply);
    EXPECT_TRUE(codec.TakeNews());
    EXPECT_FALSE(codec.TakeNews());
    codec.Decode(Bytes({Iac, Sb, WindowSize, 0, 80, 0, 25, Iac, Se}), data, reply);
    EXPECT_FALSE(codec.TakeNews()) << "the same size again is no news";
}

TEST(Telnet, StartOffersEchoSgaAndBinaryAndAsksForTheTerminal) {
    Codec codec;
    // Start hands the offers back for the caller to send and marks them as pending in the same
    // call.
    EXPECT_EQ(codec.Start(), Offers);
    EXPECT_EQ(codec.Start(), "");  // offers pending: not sent twice
}

// Each direction is agreed on its own: the client's DO BINARY allows us to send it, and its WILL
// BINARY lets us receive it.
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

// A refusal leaves the options off as they were, so nothing has changed and no answer may follow.
TEST(Telnet, RefusedBinaryStaysOff) {
    Codec codec;
    codec.Start();
    std::string data, reply;
    codec.Decode(Bytes({Iac, Dont, Binary, Iac, Wont, Binary}), data, reply);
    EXPECT_FALSE(codec.SendsBinary());
    EXPECT_FALSE(codec.ReceivesBinary());
    EXPECT_EQ(reply, "");
}

// The second WILL and DO are fresh requests from the client, not answers to Start, so the codec
// must accept them by itself and switch both directions back on.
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
    // Outside BINARY the NUL after a CR would be dropped, so its survival proves the receiving
    // side, as the Encode above proves the sending side.
    codec.Decode(Bytes({'\r', 0}), data, reply);
    EXPECT_EQ(data, Bytes({'\r', 0}));
}

struct EncodeCase {
    const char* name;
    // True runs the whole Agreed exchange first, which turns BINARY on in both directions.
    bool binary;
    std::string data;
    std::string network;
};

void PrintTo(const EncodeCase& test, std::ostream* out) { *out << test.name; }

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

// The data goes through a single Encode call, so a case also shows what is done at the end of a
// call.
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

// 0xFF is doubled in either mode, but a CR gets its NUL only outside BINARY and only when no LF
// follows. A CR that ends the data gets the NUL at once instead of waiting for the next call.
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

// Both codecs take the same agreement, so the sender's BINARY matches what the receiver expects
// and CR and NUL pass unaltered. A mismatch would add or drop NULs.
TEST(Telnet, EveryByteValueSurvivesBothWays) {
    Codec sender;
    Codec receiver;
    std::string data, reply;
    sender.Start();
    sender.Decode(Agreed, data, reply);
    receiver.Start();
    receiver.Decode(Agreed, data, reply);
    std::string all;
    // Several rounds also bring 0xFF directly before 0x00 where one round meets the next; the
    // encoder sends that as FF FF 00.
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
    }
    all += "\r\r\0\0\xff\xff\xff+++";
    std::string network;
    sender.Encode(all, network);
    std::string decoded;
    // One byte a read: every state is crossed at a read boundary.
    for (char ch : network) receiver.Decode(std::string(1, ch), decoded, reply);
    // Each doubled IAC has been split over two Decode calls, so equality here also proves that a
    // lone IAC is held until its partner arrives.
    EXPECT_EQ(decoded, all);
}

}  // namespace
}  // namespace vmodem::telnet
