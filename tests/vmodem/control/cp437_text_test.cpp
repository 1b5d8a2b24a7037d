// The spy's text: CP437 art for a UTF-8 terminal and the sysop's keys back.
#include "tools/vmodem/control/cp437_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmodem::control {
namespace {

// Bytes from 0x80 up turn into the characters CP437 has there, so 0xC9 becomes ╔ and 0xFF a
// no-break space. ESC, BEL, CR and LF go through unchanged, which keeps colours and line ends
// working.
TEST(Cp437Text, ArtBecomesUtf8AndControlsPassAsSent) {
    EXPECT_EQ(Cp437ToUtf8("\xC9\xCD\xBB\r\n\xB0\xB1\xB2\xDB"), "╔═╗\r\n░▒▓█");
    EXPECT_EQ(Cp437ToUtf8("\x1b[1;33mHi\x1b[0m\x07"), "\x1b[1;33mHi\x1b[0m\x07");
    EXPECT_EQ(Cp437ToUtf8("\x81\xE1\xFF"), "ü\u00DF\u00A0");
}

TEST(Cp437Text, TheSpyDropsTheStringsADosScreenNeverSends) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string shown;
    };
    // In the title case the literal is split before the b because "\x07b" would be read as one hex
    // escape.
    const Case cases[] = {
        {"art and ANSI colours pass", {"\x1b[1;33m\xC9\xCD\xBB\x1b[0m\r\n"}, "\x1b[1;33m╔═╗\x1b[0m\r\n"},
        {"a title ended by BEL",
         {"a\x1b]0;owned\x07"
          "b"},
         "ab"},
        {"the clipboard ended by ST", {"a\x1b]52;c;ZWNobyBoaQ==\x1b\\b"}, "ab"},
        {"DCS, APC, PM and SOS", {"1\x1bPq#0\x1b\\2\x1b_x\x1b\\3\x1b^x\x1b\\4\x1bXx\x1b\\5"}, "12345"},
        {"split across reads", {"a\x1b", "]2;t", "itle\x1b", "\\b\x1b", "[0m"}, "ab\x1b[0m"},
        {"CAN ends a string", {"\x1b]0;x\x18ok"}, "ok"},
        {"an escape inside a string starts anew", {"\x1b]0;x\x1b[1mB"}, "\x1b[1mB"},
        {"escape escape", {"\x1b\x1b[0m"}, "\x1b\x1b[0m"},
        {"CP437 after an escape", {"\x1b\xDB"}, "\x1b█"},
    };
    for (const Case& c : cases) {
        // The filter remembers an unfinished string from one Pass to the next, so each case needs
        // a new one.
        SpyText spy;
        std::string shown;
        for (const std::string& read : c.reads) shown += spy.Pass(read);
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

TEST(Cp437Text, TypedUtf8BecomesCp437AndASplitCharacterWaits) {
    std::string pending;
    EXPECT_EQ(Utf8ToCp437("hi ü", pending), "hi \x81");
    // The two bytes stay in `pending`; the next call adds 0x94, which completes ╔ and gives 0xC9.
    EXPECT_EQ(Utf8ToCp437("\xE2\x95", pending), "");  // half of ╔
    EXPECT_EQ(Utf8ToCp437("\x94!", pending), "\xC9!");
    EXPECT_EQ(Utf8ToCp437("€\r", pending), "\r");   // no glyph for it in CP437: dropped
    EXPECT_EQ(Utf8ToCp437("\x80x", pending), "x");  // a stray continuation byte
    // Dropped characters must not linger here, or they would be joined to the next key.
    EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace vmodem::control
