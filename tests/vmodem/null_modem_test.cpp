/*
 * Checks the null modem's escaped byte stream in both directions. The decoder turns received bytes
 * into pieces of data and line statuses, where 0xFF followed by a byte below 0xFF is a status and
 * a doubled 0xFF is one data byte. The encoders are tested against literal bytes and then against
 * the decoder or StatusOf, so both halves must agree. The decoder keeps an unfinished escape
 * between calls, so a stream must be fed in order to one decoder.
 */
#include "tools/vmodem/emulator/null_modem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmodem {
namespace {

using namespace std::string_literals;

// The stream as one text: data as it is, each status as <rts dtr brk>.
std::string Shown(const std::vector<NullModemPiece>& pieces) {
    // Neighbouring data pieces run together here, so the tests compare the stream itself and not
    // how the decoder happened to cut it.
    std::string shown;
    for (const NullModemPiece& piece : pieces) {
        shown += piece.data;
        if (piece.status) {
            shown += "<";
            shown += piece.status->rts ? "R" : "r";
            shown += piece.status->dtr ? "D" : "d";
            // A break adds a letter when it is set and nothing otherwise, so "<rd>" means both
            // lines down and no break.
            shown += piece.status->brk ? "B" : "";
            shown += ">";
        }
    }
    return shown;
}

TEST(NullModemDecoder, SeparatesDataFromStatusesInOrder) {
    struct Case {
        const char* name;
        std::string wire;
        std::string shown;
    };
    // The status bits are 1 for rts, 2 for dtr and 4 for brk: 0x06 is 4 + 2 and shows as <rDB>,
    // while 0xFD has bits 1 and 4 but not 2 and shows as <RdB>. Literals are split after some
    // escapes because a hex escape takes in each hex digit that follows, as the c and d of "cd"
    // would be.
    const Case cases[] = {
        {"plain data", "hello", "hello"},
        {"a status alone", "\xff\x03"s, "<RD>"},
        {"status between data",
         "ab\xff\x01"s
         "cd",
         "ab<Rd>cd"},
        {"doubled escape is a data 0xFF",
         "a\xff\xff"
         "b"s,
         "a\xff"
         "b"s},
        {"break with the lines", "\xff\x06"s, "<rDB>"},
        {"status 0: both lines down", "x\xff\x00y"s, "x<rd>y"},
        {"a status byte with unknown bits keeps the known ones", "\xff\xfd"s, "<RdB>"},
        {"statuses back to back", "\xff\x00\xff\x03"s, "<rd><RD>"},
        {"NUL is data", "\x00\x00"s, "\x00\x00"s},
    };
    for (const Case& test : cases) {
        NullModemDecoder decoder;
        EXPECT_EQ(Shown(decoder.Feed(test.wire)), test.shown) << test.name;
        EXPECT_FALSE(decoder.InEscape()) << test.name;
    }
}

TEST(NullModemDecoder, EscapeSplitAcrossReadsBelongsToTheNextRead) {
    const std::string wire =
        "ab\xff\xff"
        "c\xff\x02"
        "d\xff"s
        "\x01"s;
    const std::string whole = Shown(NullModemDecoder().Feed(wire));
    // The stream has 10 bytes and is cut at 0 to 10, so an empty first and an empty second read
    // are tried too. A cut at 3 parts the doubled 0xFF: the first read gives "ab" and the second
    // must begin with a data 0xFF.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        NullModemDecoder decoder;
        std::string shown = Shown(decoder.Feed(wire.substr(0, cut)));
        shown += Shown(decoder.Feed(wire.substr(cut)));
        EXPECT_EQ(shown, whole) << "cut at " << cut;
    }
    NullModemDecoder decoder;
    EXPECT_EQ(Shown(decoder.Feed("a\xff"s)), "a");
    EXPECT_TRUE(decoder.InEscape());
}

TEST(NullModemEncoding, DataRoundTripsThroughTheDecoder) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
    // 0xFF now occurs four times, once from the loop and three times here. Each is doubled on the
    // wire, so 259 bytes become 263.
    every += "\xff\xff\xff"s;
    const std::string wire = EscapeData(every);
    EXPECT_EQ(wire.size(), every.size() + 4);
    NullModemDecoder decoder;
    const std::vector<NullModemPiece> pieces = decoder.Feed(wire);
    // Unescaped bytes must join the data around them; with no status in the stream there is no
    // reason for a second piece.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].data, every);
    EXPECT_FALSE(pieces[0].status);
}

TEST(NullModemEncoding, StatusBytesCarryTheLines) {
    EXPECT_EQ(StatusBytes({}), "\xff\x00"s);
    EXPECT_EQ(StatusBytes({true, false, false}), "\xff\x01"s);
    EXPECT_EQ(StatusBytes({false, true, false}), "\xff\x02"s);
    EXPECT_EQ(StatusBytes({true, true, true}), "\xff\x07"s);
    // Three bits give the values 0 to 7, so this takes each combination of the lines through both
    // conversions.
    for (int byte = 0; byte < 8; ++byte) {
        const NullModemStatus status = StatusOf(static_cast<std::uint8_t>(byte));
        EXPECT_EQ(StatusBytes(status), "\xff"s + static_cast<char>(byte)) << byte;
    }
}

}  // namespace
}  // namespace vmodem
