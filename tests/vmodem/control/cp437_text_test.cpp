// The spy's text: CP437 art for a UTF-8 terminal and the sysop's keys back.
#include "tools/vmodem/control/cp437_text.h"

#include <gtest/gtest.h>

namespace vmodem::control {
namespace {

TEST(Cp437Text, ArtBecomesUtf8AndControlsPassAsSent) {
    EXPECT_EQ(Cp437ToUtf8("\xC9\xCD\xBB\r\n\xB0\xB1\xB2\xDB"), "╔═╗\r\n░▒▓█");
    EXPECT_EQ(Cp437ToUtf8("\x1b[1;33mHi\x1b[0m\x07"), "\x1b[1;33mHi\x1b[0m\x07");
    EXPECT_EQ(Cp437ToUtf8("\x81\xE1\xFF"), "ü\u00DF\u00A0");
}

TEST(Cp437Text, TypedUtf8BecomesCp437AndASplitCharacterWaits) {
    std::string pending;
    EXPECT_EQ(Utf8ToCp437("hi ü", pending), "hi \x81");
    EXPECT_EQ(Utf8ToCp437("\xE2\x95", pending), "");  // half of ╔
    EXPECT_EQ(Utf8ToCp437("\x94!", pending), "\xC9!");
    EXPECT_EQ(Utf8ToCp437("€\r", pending), "\r");   // no glyph for it in CP437: dropped
    EXPECT_EQ(Utf8ToCp437("\x80x", pending), "x");  // a stray continuation byte
    EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace vmodem::control
