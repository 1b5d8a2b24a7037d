// The CP437 glyph table: what each byte of video memory shows as.

#include "platform/posix/cp437.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

using posix::Cp437FromUnicode;
using posix::Cp437Glyph;
using posix::Cp437Utf8;

// One row of the table: a video memory byte, the code point it shows as, and that code point as
// the terminal receives it.
struct GlyphCase {
    uint8_t code;
    char32_t glyph;
    const char* utf8;
};

class Cp437Glyphs : public testing::TestWithParam<GlyphCase> {};

TEST_P(Cp437Glyphs, ByteShowsAsItsPcGlyph) {
    const GlyphCase& c = GetParam();
    EXPECT_EQ(Cp437Glyph(c.code), c.glyph);
    EXPECT_EQ(Cp437Utf8(c.code), c.utf8);
}

// The cases favour bytes that would act as controls if sent raw: 0x07, 0x0A, 0x0D and 0x1B must
// come out as pictures. 0x00 shows as a plain space, 0x7F as U+2302 and 0xFF as a no-break space;
// the rest sample ASCII, accented letters, shades, box lines and blocks.
INSTANTIATE_TEST_SUITE_P(Table, Cp437Glyphs,
                         testing::Values(GlyphCase{0x00, U' ', " "}, GlyphCase{0x01, U'\u263A', "\u263A"},
                                         GlyphCase{0x07, U'\u2022', "\u2022"}, GlyphCase{0x0A, U'\u25D9', "\u25D9"},
                                         GlyphCase{0x0D, U'\u266A', "\u266A"}, GlyphCase{0x1B, U'\u2190', "\u2190"},
                                         GlyphCase{0x41, U'A', "A"}, GlyphCase{0x7F, U'\u2302', "\u2302"},
                                         GlyphCase{0x80, U'\u00C7', "\u00C7"}, GlyphCase{0x9E, U'\u20A7', "\u20A7"},
                                         GlyphCase{0xB0, U'\u2591', "\u2591"}, GlyphCase{0xC9, U'\u2554', "\u2554"},
                                         GlyphCase{0xCD, U'\u2550', "\u2550"}, GlyphCase{0xDB, U'\u2588', "\u2588"},
                                         GlyphCase{0xE1, U'\u00DF', "\u00DF"}, GlyphCase{0xFE, U'\u25A0', "\u25A0"},
                                         GlyphCase{0xFF, U'\u00A0', "\u00A0"}));

// No byte may reach the terminal as a control: not C0, not DEL, not C1.
TEST(Cp437Table, NoGlyphIsAControlCharacter) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int code = 0; code < 256; ++code) {
        const char32_t glyph = Cp437Glyph(static_cast<uint8_t>(code));
        EXPECT_GE(glyph, U' ') << "byte " << code;
        // The range stops before 0xA0, since the no-break space of byte 0xFF is allowed.
        EXPECT_FALSE(glyph >= 0x7F && glyph < 0xA0) << "byte " << code;
    }
}

TEST(Cp437Table, GlyphsAboveTheControlsAreAllDifferent) {
    std::set<char32_t> seen;
    // Byte 0 is left out because it shows as a space, just as 0x20 does. The 255 bytes that remain
    // must give 255 different glyphs.
    for (int code = 0x01; code < 256; ++code) seen.insert(Cp437Glyph(static_cast<uint8_t>(code)));
    EXPECT_EQ(seen.size(), 255u);
}

// Decodes the UTF-8 by hand, so the two lookups are checked against each other for every byte and
// not just for the sampled cases.
TEST(Cp437Table, Utf8IsTheGlyphEncoded) {
    for (int code = 0; code < 256; ++code) {
        const std::string bytes(Cp437Utf8(static_cast<uint8_t>(code)));
        ASSERT_FALSE(bytes.empty());
        char32_t decoded = 0;
        // The cast matters where char is signed: a lead byte such as 0xC3 would be negative and
        // pass for ASCII below.
        const auto lead = static_cast<uint8_t>(bytes[0]);
        if (lead < 0x80) {
            ASSERT_EQ(bytes.size(), 1u);
            decoded = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            ASSERT_EQ(bytes.size(), 2u);
            // Five bits from the lead and six from the next byte: C3 87 gives 0xC0 | 0x07, which
            // is U+00C7.
            decoded = ((lead & 0x1F) << 6) | (bytes[1] & 0x3F);
        } else {
            ASSERT_EQ(bytes.size(), 3u);
            ASSERT_EQ(lead & 0xF0, 0xE0);
            // Four bits, then six and six: E2 98 BA gives 0x2000 | 0x600 | 0x3A, which is U+263A.
            // No glyph may need a fourth byte.
            decoded = ((lead & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F);
        }
        EXPECT_EQ(decoded, Cp437Glyph(static_cast<uint8_t>(code))) << "byte " << code;
    }
}

TEST(Cp437FromUnicode, UpperHalfAndAsciiComeBackAsTheirByte) {
    for (int code = 0x20; code < 256; ++code) {
        // 0x7F has a glyph, but that glyph is refused on the way back, as the next test shows.
        // Bytes below 0x20 are left out for the same reason.
        if (code == 0x7F) continue;
        EXPECT_EQ(Cp437FromUnicode(Cp437Glyph(static_cast<uint8_t>(code))), code) << "byte " << code;
    }
}

// Keeps a pasted or typed picture from turning into the control byte that shows as it: U+266A is
// the glyph of 0x0D, so mapping it back would press Enter.
TEST(Cp437FromUnicode, ControlPicturesAndForeignCharactersAreNotTyped) {
    EXPECT_EQ(Cp437FromUnicode(U'\u266A'), std::nullopt);  // would be Enter
    EXPECT_EQ(Cp437FromUnicode(U'\u263A'), std::nullopt);  // would be Ctrl-A
    EXPECT_EQ(Cp437FromUnicode(U'\u2302'), std::nullopt);  // would be DEL
    EXPECT_EQ(Cp437FromUnicode(U'\u20AC'), std::nullopt);  // the euro: not in CP437
    EXPECT_EQ(Cp437FromUnicode(U'\u4E2D'), std::nullopt);
    EXPECT_EQ(Cp437FromUnicode(U'\n'), std::nullopt);
}

}  // namespace
