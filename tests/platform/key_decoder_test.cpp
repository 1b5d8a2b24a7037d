// The key decoder: terminal input as BIOS keys, breaks and mouse reports.

#include "platform/posix/key_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using posix::InputEvent;
using posix::KeyDecoder;

// An arbitrary base for made-up time. The decoder is handed the time with each Feed and Expire, so
// the tests state gaps as offsets from here and none of them has to sleep.
const KeyDecoder::TimePoint Start{std::chrono::seconds(1000)};

// Takes the events out in the order they were queued, until Next has none left. A decoder drained
// once shows only newer events the next time.
std::vector<InputEvent> Drain(KeyDecoder& decoder) {
    std::vector<InputEvent> events;
    while (auto event = decoder.Next()) events.push_back(*event);
    return events;
}

// All bytes at once, then enough silence for anything waiting to settle.
std::vector<InputEvent> Decode(std::string_view bytes) {
    // A new decoder for each call, because held mouse buttons and an open paste are state that
    // would leak from one case into the next.
    KeyDecoder decoder;
    // The bytes share one time, so no gap can split a sequence here. What a pause does is left to
    // the KeyDecoderTiming tests.
    for (char byte : bytes) decoder.Feed(static_cast<uint8_t>(byte), Start);
    // 60 ms is past the 50 ms that a lone Esc waits, so an Esc, or an Esc with one byte that might
    // have begun a sequence, becomes its key before the events are read.
    decoder.Expire(Start + 60ms);
    return Drain(decoder);
}

// Turns events into text so that a failed comparison prints something readable and a difference in
// count or order shows too. Key('a', 0x1E) becomes [61/1E], and Up, with no character, [00/48].
std::string Describe(const std::vector<InputEvent>& events) {
    std::string text;
    // The longest text expected in these tests, "[mouse 632,192 b3]", is 18 characters. snprintf
    // cuts anything longer than the buffer instead of running past it.
    char part[40];
    for (const InputEvent& event : events) {
        switch (event.kind) {
            case InputEvent::Kind::Key: std::snprintf(part, sizeof part, "[%02X/%02X]", event.ch, event.scan); break;
            case InputEvent::Kind::Break: std::snprintf(part, sizeof part, "[break]"); break;
            case InputEvent::Kind::Mouse:
                std::snprintf(part, sizeof part, "[mouse %u,%u b%u]", event.x, event.y, event.buttons);
                break;
        }
        text += part;
    }
    return text;
}

InputEvent Key(uint8_t ch, uint8_t scan) { return InputEvent::Key(ch, scan); }
// An extended key in the BIOS manner: character 0, with the scan code alone telling which key it
// is.
InputEvent Ext(uint8_t scan) { return InputEvent::Key(0, scan); }

// The name becomes part of the test's name, so it must be unique within its list and hold only
// letters and digits.
struct SequenceCase {
    const char* name;
    // Built from a plain literal, which ends at its first NUL. A case with a zero byte in it would
    // need an explicit length.
    std::string bytes;
    std::vector<InputEvent> expected;
};

// GoogleTest finds this by the argument's type and prints the name for the parameter, in place of
// a dump of the struct's raw bytes.
void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

// One test body serves three lists of cases, each instantiated below under its own prefix.
class KeySequences : public testing::TestWithParam<SequenceCase> {};

TEST_P(KeySequences, DecodeToBiosPairs) {
    const SequenceCase& c = GetParam();
    EXPECT_EQ(Describe(Decode(c.bytes)), Describe(c.expected));
}

// Some literals are cut in two because a hex escape takes in as many hex digits as follow it: Esc
// and "a" written together would be read as the single escape 1ba. Keep the cut when the next
// character is 0-9, a-f or A-F.
std::vector<SequenceCase> ExtendedKeys() {
    // Shift and Ctrl on a cursor or function key are dropped, so Ctrl-Up gives the same 48 as Up.
    // Typed UTF-8 goes through the code point: C3 A9 is U+00E9, which is 82 in CP437, with scan
    // code 0 as no single key stands for it. E0 80 A0 would spell a space in three bytes, a form
    // UTF-8 forbids, so it yields nothing.
    return {
        // Cursor keys, normal and application mode, and modified forms.
        {"UpCsi", "\x1b[A", {Ext(0x48)}},
        {"DownSs3", "\x1bOB", {Ext(0x50)}},
        {"RightCsi", "\x1b[C", {Ext(0x4D)}},
        {"LeftSs3", "\x1bOD", {Ext(0x4B)}},
        {"CtrlUpXterm", "\x1b[1;5A", {Ext(0x48)}},
        {"ShiftLeftRxvt", "\x1b[d", {Ext(0x4B)}},
        // Home and End in each form.
        {"HomeXterm", "\x1b[H", {Ext(0x47)}},
        {"HomeXtermApplication", "\x1bOH", {Ext(0x47)}},
        {"HomeTmuxAndConsole", "\x1b[1~", {Ext(0x47)}},
        {"HomeRxvt", "\x1b[7~", {Ext(0x47)}},
        {"EndXterm", "\x1b[F", {Ext(0x4F)}},
        {"EndXtermApplication", "\x1bOF", {Ext(0x4F)}},
        {"EndTmuxAndConsole", "\x1b[4~", {Ext(0x4F)}},
        {"EndRxvt", "\x1b[8~", {Ext(0x4F)}},
        {"Insert", "\x1b[2~", {Ext(0x52)}},
        {"Delete", "\x1b[3~", {Ext(0x53)}},
        {"PageUp", "\x1b[5~", {Ext(0x49)}},
        {"PageDown", "\x1b[6~", {Ext(0x51)}},
        {"CtrlPageDownXterm", "\x1b[6;5~", {Ext(0x51)}},
        {"ShiftDeleteRxvt", "\x1b[3$", {Ext(0x53)}},
        // F1-F12: xterm and tmux, rxvt, the Linux console.
        {"F1Xterm", "\x1bOP", {Ext(0x3B)}},
        {"F2Xterm", "\x1bOQ", {Ext(0x3C)}},
        {"F3Xterm", "\x1bOR", {Ext(0x3D)}},
        {"F4Xterm", "\x1bOS", {Ext(0x3E)}},
        {"ShiftF1Xterm", "\x1b[1;2P", {Ext(0x3B)}},
        {"F1Rxvt", "\x1b[11~", {Ext(0x3B)}},
        {"F4Rxvt", "\x1b[14~", {Ext(0x3E)}},
        {"F1Console", "\x1b[[A", {Ext(0x3B)}},
        {"F3Console", "\x1b[[C", {Ext(0x3D)}},
        {"F5Console", "\x1b[[E", {Ext(0x3F)}},
        {"F5", "\x1b[15~", {Ext(0x3F)}},
        {"F6", "\x1b[17~", {Ext(0x40)}},
        {"F7", "\x1b[18~", {Ext(0x41)}},
        {"F8", "\x1b[19~", {Ext(0x42)}},
        {"F9", "\x1b[20~", {Ext(0x43)}},
        {"F10", "\x1b[21~", {Ext(0x44)}},
        {"F11", "\x1b[23~", {Ext(0x85)}},
        {"F12", "\x1b[24~", {Ext(0x86)}},
        // Alt with letters and digits: the Esc prefix.
        {"AltM", "\x1bm", {Ext(0x32)}},
        {"AltL", "\x1bl", {Ext(0x26)}},
        {"AltX", "\x1bx", {Ext(0x2D)}},
        {"AltShiftX", "\x1bX", {Ext(0x2D)}},
        {"AltA",
         "\x1b"
         "a",
         {Ext(0x1E)}},
        {"AltZ", "\x1bz", {Ext(0x2C)}},
        {"Alt1",
         "\x1b"
         "1",
         {Ext(0x78)}},
        {"Alt9",
         "\x1b"
         "9",
         {Ext(0x80)}},
        {"Alt0",
         "\x1b"
         "0",
         {Ext(0x81)}},
        {"AltShiftO", "\x1bO", {Ext(0x18)}},  // nothing after it: not SS3
        {"AltBracket", "\x1b[", {Ext(0x1A)}},
        // Plain keys.
        {"Enter", "\r", {Key(13, 0x1C)}},
        {"BackspaceDel", "\x7f", {Key(8, 0x0E)}},
        {"BackspaceCtrlH", "\x08", {Key(8, 0x0E)}},
        {"Tab", "\t", {Key(9, 0x0F)}},
        {"ShiftTab", "\x1b[Z", {Ext(0x0F)}},
        {"LoneEsc", "\x1b", {Key(27, 0x01)}},
        {"EscTwice", "\x1b\x1b", {Key(27, 0x01), Key(27, 0x01)}},
        {"EscBeforeSequence", "\x1b\x1b[A", {Key(27, 0x01), Ext(0x48)}},
        {"Letters", "aZ", {Key('a', 0x1E), Key('Z', 0x2C)}},
        {"DigitAndPunctuation", "1!/", {Key('1', 0x02), Key('!', 0x02), Key('/', 0x35)}},
        {"Space", " ", {Key(' ', 0x39)}},
        {"CtrlA", "\x01", {Key(1, 0x1E)}},
        {"CtrlS", "\x13", {Key(0x13, 0x1F)}},
        {"CtrlCIsABreak", "\x03", {InputEvent::Break()}},
        // Typed UTF-8: CP437's characters arrive as their code, others not at all.
        {"Utf8EAcute", "\xc3\xa9", {Key(0x82, 0)}},
        {"Utf8SharpS", "\xc3\x9f", {Key(0xE1, 0)}},
        {"Utf8BoxDrawing", "\xe2\x95\x94", {Key(0xC9, 0)}},
        {"Utf8EuroDropped",
         "a\xe2\x82\xac"
         "b",
         {Key('a', 0x1E), Key('b', 0x30)}},
        {"Utf8EmojiDropped",
         "\xf0\x9f\x98\x80"
         "c",
         {Key('c', 0x2E)}},
        {"Utf8CutShortDropped",
         "\xc3"
         "d",
         {Key('d', 0x20)}},
        {"StrayContinuationDropped",
         "\x80"
         "e",
         {Key('e', 0x12)}},
        {"OverlongFormDropped",
         "\xe0\x80\xa0"
         "f",
         {Key('f', 0x21)}},
        // Unknown sequences vanish whole.
        {"UnknownCsiDropped",
         "\x1b[99x"
         "f",
         {Key('f', 0x21)}},
        {"FocusReportDropped", "\x1b[I", {}},
    };
}

// The lambda names each test after its case, where the default would be a bare index that shifts
// when a case is inserted.
INSTANTIATE_TEST_SUITE_P(Keys, KeySequences, testing::ValuesIn(ExtendedKeys()),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// In a paste, CR LF makes one Enter and a lone LF makes one as well. An Esc [ inside it might
// begin the end marker, so it is held back; the A that follows rules that out, and only the A is
// typed.
std::vector<SequenceCase> PastesAndMice() {
    // Mouse cells count from 1 and come out as pixels of 8 by 8: column 11, row 6 gives (80, 40),
    // and anything beyond column 80 or row 25 stops at (632, 192). Left is bit 1 and right is bit
    // 2, kept between reports, so releasing left while both are down turns 3 into 2. In the X10
    // form each value has 32 added: 2A is 42, column 10, so x is 72.
    return {
        // An Esc in pasted text goes with what followed it up to the point
        // where it could no longer be the paste's end; a Ctrl-C is not a break.
        {"PasteIsText",
         "\x1b[200~hi \x1b[A\x03\r\n\x1b[201~",
         {Key('h', 0x23), Key('i', 0x17), Key(' ', 0x39), Key('A', 0x1E), Key(13, 0x1C)}},
        {"PasteLineFeedsAreEnters", "\x1b[200~a\nb\x1b[201~", {Key('a', 0x1E), Key(13, 0x1C), Key('b', 0x30)}},
        {"PasteUtf8", "\x1b[200~\xc3\xa9\xe2\x82\xac\x1b[201~", {Key(0x82, 0)}},
        {"PasteThenKey", "\x1b[200~x\x1b[201~\x1b[A", {Key('x', 0x2D), Ext(0x48)}},
        {"MouseMove", "\x1b[<35;11;6M", {InputEvent::Mouse(80, 40, 0)}},
        {"MouseLeftPressAndRelease",
         "\x1b[<0;1;1M\x1b[<0;1;1m",
         {InputEvent::Mouse(0, 0, 1), InputEvent::Mouse(0, 0, 0)}},
        {"MouseRightPress", "\x1b[<2;80;25M", {InputEvent::Mouse(632, 192, 2)}},
        {"MouseBothButtons",
         "\x1b[<0;5;5M\x1b[<2;5;5M\x1b[<0;5;5m",
         {InputEvent::Mouse(32, 32, 1), InputEvent::Mouse(32, 32, 3), InputEvent::Mouse(32, 32, 2)}},
        {"MouseDragKeepsButton",
         "\x1b[<0;2;2M\x1b[<32;3;2M",
         {InputEvent::Mouse(8, 8, 1), InputEvent::Mouse(16, 8, 1)}},
        {"MouseBeyondTheScreenStaysOnIt", "\x1b[<35;120;40M", {InputEvent::Mouse(632, 192, 0)}},
        {"MouseWheelOnlyMoves", "\x1b[<64;3;4M", {InputEvent::Mouse(16, 24, 0)}},
        {"MouseX10Form", "\x1b[M\x20\x2a\x25", {InputEvent::Mouse(72, 32, 1)}},
        {"MouseMalformedDropped",
         "\x1b[<1;2M"
         "g",
         {Key('g', 0x22)}},
    };
}

INSTANTIATE_TEST_SUITE_P(PasteAndMouse, KeySequences, testing::ValuesIn(PastesAndMice()),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// OSC and DCS strings: terminal answers (colours, titles, status reports)
// that must never turn into Alt keys or typed text.
std::vector<SequenceCase> Strings() {
    // A string ends at BEL, at Esc backslash, at CAN, or at an Esc that starts another sequence,
    // which is then decoded as usual. The last case pins the length limit exactly: tripping one
    // byte sooner would type an x, and one byte later would swallow a z.
    return {
        {"OscEndedByBel",
         "\x1b]0;title\x07"
         "a",
         {Key('a', 0x1E)}},
        {"OscEndedBySt", "\x1b]11;rgb:0000/0000/0000\x1b\\a", {Key('a', 0x1E)}},
        {"DcsEndedBySt", "\x1bP1$r0m\x1b\\b", {Key('b', 0x30)}},
        {"EmptyOsc",
         "\x1b]\x07"
         "c",
         {Key('c', 0x2E)}},
        {"OscWithUtf8AndControls",
         "\x1b]2;caf\xc3\xa9\x03\r\x07"
         "e",
         {Key('e', 0x12)}},
        {"OscCutByCan",
         "\x1b]2;x\x18"
         "d",
         {Key('d', 0x20)}},
        {"OscCutByASequence", "\x1b]2;x\x1b[A", {Ext(0x48)}},
        {"TwoStringsInARow", "\x1b]10;?\x07\x1bP+r\x1b\\f", {Key('f', 0x21)}},
        {"AltRightBracketAlone", "\x1b]", {Ext(0x1B)}},
        {"AltShiftPAlone", "\x1bP", {Ext(0x19)}},
        {"StringTooLongGivesTheKeyboardBack",
         "\x1b]" + std::string(KeyDecoder::LongestString + 1, 'x') + "zz",
         {Key('z', 0x2C), Key('z', 0x2C)}},
    };
}

INSTANTIATE_TEST_SUITE_P(Strings, KeySequences, testing::ValuesIn(Strings()),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// Gives the whole text a single arrival time, like one read from the terminal. Pauses are made by
// calling it again with a later time.
void FeedText(KeyDecoder& decoder, std::string_view bytes, KeyDecoder::TimePoint at) {
    for (char byte : bytes) decoder.Feed(static_cast<uint8_t>(byte), at);
}

// Cuts a string at three places where the decoder holds different state: in its body, right after
// the introducer, when it could still be Alt-], and between the Esc and backslash that end it.
TEST(KeyDecoderTiming, StringSplitAcrossReadsIsStillSwallowed) {
    struct Case {
        const char* name;
        std::string_view first, second;
    };
    const std::vector<Case> cases = {
        {"in the middle", "\x1b]11;rgb:00",
         "00/0000/0000\x07"
         "k"},
        {"after the introducer", "\x1b]",
         "11;rgb:0000/0000/0000\x07"
         "k"},
        {"inside the terminator", "\x1bP1$r0m\x1b", "\\k"},
    };
    for (const Case& c : cases) {
        KeyDecoder decoder;
        FeedText(decoder, c.first, Start);
        // Within the 50 ms wait, so neither the bare introducer nor the Esc of the terminator may
        // settle as a key yet.
        decoder.Expire(Start + 20ms);
        FeedText(decoder, c.second, Start + 30ms);
        // Far beyond both the Esc wait and the string's wait, so anything wrongly left pending
        // would show up as an extra event beside the k.
        decoder.Expire(Start + 2s);
        EXPECT_EQ(Describe(Drain(decoder)), Describe({Key('k', 0x25)})) << c.name;
    }
}

TEST(KeyDecoderTiming, StringPausedLongerThanTheEscWaitGoesOn) {
    KeyDecoder decoder;
    FeedText(decoder, "\x1b]11;rgb:00", Start);
    // Longer than the Esc wait but shorter than the string's own. If the short wait applied to
    // strings, the remaining "00" would be typed as digits.
    decoder.Expire(Start + 300ms);
    FeedText(decoder,
             "00\x07"
             "k",
             Start + 300ms);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key('k', 0x25)}));
}

TEST(KeyDecoderTiming, SilentStringGivesTheKeyboardBack) {
    KeyDecoder decoder;
    FeedText(decoder, "\x1b]0;never ended", Start);
    // No Expire comes first: Feed itself must notice that the string has timed out before it
    // places the new byte. A silence of exactly StringWait already counts as over.
    decoder.Feed('k', Start + KeyDecoder::StringWait);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key('k', 0x25)}));
}

// The test above uses the constant and would pass whatever its value. This one fixes the wait in
// real terms, above 950 ms and at most 1000 ms.
TEST(KeyDecoderTiming, StringSilentForASecondGivesTheKeyboardBack) {
    KeyDecoder held;
    FeedText(held, "\x1b]0;never ended", Start);
    held.Feed('k', Start + 950ms);
    EXPECT_FALSE(held.HasEvents()) << "a key 0.95 s into the string's silence is still the string's";
    KeyDecoder back;
    FeedText(back, "\x1b]0;never ended", Start);
    back.Feed('k', Start + 1000ms);
    EXPECT_EQ(Describe(Drain(back)), Describe({Key('k', 0x25)}));
}

// An Esc inside a string is taken as the start of its terminator, so running out of time yields no
// Esc key. The k after it is plain, [6B/25], and not Alt-K, [00/25].
TEST(KeyDecoderTiming, EscEndingAStringIsNotAKey) {
    KeyDecoder decoder;
    FeedText(decoder, "\x1b]0;t\x1b", Start);
    decoder.Expire(Start + 60ms);
    EXPECT_FALSE(decoder.HasEvents());
    decoder.Feed('k', Start + 70ms);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key('k', 0x25)}));
}

TEST(KeyDecoderTiming, LoneEscWaitsFiftyMilliseconds) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, Start);
    // The deadline tells the caller how long it may sleep before it has to call Expire.
    ASSERT_TRUE(decoder.Deadline().has_value());
    EXPECT_EQ(*decoder.Deadline(), Start + 50ms);
    decoder.Expire(Start + 49ms);
    EXPECT_FALSE(decoder.HasEvents());
    // The limit is inclusive: nothing at 49 ms, the key at 50. Once the Esc has settled, the
    // deadline must go too.
    decoder.Expire(Start + 50ms);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key(27, 0x01)}));
    EXPECT_FALSE(decoder.Deadline().has_value());
}

TEST(KeyDecoderTiming, PasteCutInsideACharacterOwesNoDeadline) {
    // A deadline left in the past would make every wait return at once.
    KeyDecoder decoder;
    // C3 opens a two-byte character, so the paste stops halfway through it.
    const std::string paste = "\x1b[200~\xC3";
    decoder.Feed(std::span(reinterpret_cast<const uint8_t*>(paste.data()), paste.size()), Start);
    // Neither the paste nor the half character may be given up here, or the A9 that arrives later
    // would be a stray byte and be dropped.
    decoder.Expire(Start + 1s);
    EXPECT_FALSE(decoder.Deadline().has_value());
    decoder.Feed(0xA9, Start + 2s);  // the rest of the character: an e acute
    const std::string end = "\x1b[201~";
    decoder.Feed(std::span(reinterpret_cast<const uint8_t*>(end.data()), end.size()), Start + 2s);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key(0x82, 0)}));
}

// The A comes 60 ms after the Esc, so this passes only if the wait restarts with each byte.
// Counted from the Esc, it would have split the sequence.
TEST(KeyDecoderTiming, SequenceArrivingWithinTheWaitIsOneKey) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, Start);
    decoder.Feed('[', Start + 30ms);
    decoder.Feed('A', Start + 60ms);  // each byte within 50 ms of the one before
    decoder.Expire(Start + 200ms);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Ext(0x48)}));
}

TEST(KeyDecoderTiming, ByteAfterTheWaitFollowsALoneEsc) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, Start);
    // Feed settles the overdue Esc before it looks at the new byte, which is why the Esc comes
    // first in the result even though Expire was never called.
    decoder.Feed('m', Start + 51ms);  // too late to be Alt-M
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key(27, 0x01), Key('m', 0x32)}));
}

// These bytes are F5 without its closing tilde. Unlike a lone Esc, a sequence that has begun
// leaves nothing behind when it times out: no Esc key, no Alt-[ and no digits.
TEST(KeyDecoderTiming, SequenceCutShortIsDroppedNotTyped) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, Start);
    decoder.Feed('[', Start);
    decoder.Feed('1', Start);
    decoder.Feed('5', Start);
    decoder.Expire(Start + 50ms);
    decoder.Feed('k', Start + 60ms);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key('k', 0x25)}));
}

// With no deadline the caller can wait for input without a time limit.
TEST(KeyDecoderTiming, NothingWaitsAfterPlainKeys) {
    KeyDecoder decoder;
    decoder.Feed('a', Start);
    EXPECT_FALSE(decoder.Deadline().has_value());
}

// The second of silence falls between b and c. The text on both sides of it must arrive whole, and
// the end marker after it must add no event of its own.
TEST(KeyDecoderTiming, PasteSurvivesPausesLongerThanTheEscWait) {
    KeyDecoder decoder;
    for (char byte : std::string_view("\x1b[200~ab")) decoder.Feed(static_cast<uint8_t>(byte), Start);
    decoder.Expire(Start + 1s);
    for (char byte : std::string_view("c\x1b[201~")) decoder.Feed(static_cast<uint8_t>(byte), Start + 1s);
    EXPECT_EQ(Describe(Drain(decoder)), Describe({Key('a', 0x1E), Key('b', 0x30), Key('c', 0x2E)}));
}

}  // namespace
