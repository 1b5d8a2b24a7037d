/*
 * Parses settings text leniently: a malformed number becomes 0 and a failed read ends the reading,
 * with no error reported to the caller.
 */
#include "frontend/settings_file.h"

namespace {

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

}  // namespace

int16_t NumberValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    }
    if (i == text.size()) return 0;  // no digits
    int32_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0 || digit >= base) return 0;
        magnitude = magnitude * base + digit;
        // Tested after each digit, so magnitude stays within 32768 * 16 + 15 and cannot overflow.
        // 32768 itself passes because "-32768" is valid; without the minus it is rejected below.
        if (magnitude > 32768) return 0;  // out of range, however long the text
    }
    const int32_t value = negative ? -magnitude : magnitude;
    if (value > 32767) return 0;
    return static_cast<int16_t>(value);
}

void OpenSettingsFile(TextFile& file, const char* name) {
    OpenTextRead(file, name);
    IoResult();
    file.lineFeedEndsLines = true;
}

bool ReadSettingsLine(TextFile& file, String255& line) {
    ReadTextLine(file, line);
    const bool failed = IoResult() != 0;
    // False can still come with a good last line, so callers must use line before they stop.
    return !failed && TextIsOpen(file) && !EndOfText(file);
}
