#include "tools/vmodem/control/cp437_text.h"

#include "common/cp437.h"

namespace vmodem::control {

std::string Cp437ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto code = static_cast<unsigned char>(ch);
        if (code < 0x80) {
            out += ch;  // ASCII and the controls (ANSI escapes, CR LF) act as sent
        } else {
            common::AppendUtf8(common::Cp437Glyphs[code], out);
        }
    }
    return out;
}

std::string SpyText::Pass(std::string_view bytes) {
    constexpr char Esc = 0x1B;
    std::string out;
    out.reserve(bytes.size());
    std::size_t text = 0;  // start of the run of plain text being gathered
    auto flush = [&](std::size_t end) {
        if (end > text) out += Cp437ToUtf8(bytes.substr(text, end - text));
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char ch = bytes[i];
        switch (state_) {
            case State::Text:
                if (ch != Esc) continue;
                flush(i);
                state_ = State::Escape;
                break;
            case State::StringEscape:
                if (ch == '\\') {  // the string's terminator
                    state_ = State::Text;
                    break;
                }
                [[fallthrough]];  // any other escape ends the string and starts anew
            case State::Escape:
                if (ch == ']' || ch == 'P' || ch == '_' || ch == '^' || ch == 'X') {
                    state_ = State::String;
                } else if (ch == Esc) {
                    out += Esc;
                    state_ = State::Escape;
                } else {
                    out += Esc;
                    out += Cp437ToUtf8(bytes.substr(i, 1));
                    state_ = State::Text;
                }
                break;
            case State::String:
                if (ch == 0x07 || ch == 0x18 || ch == 0x1A)
                    state_ = State::Text;  // BEL, CAN, SUB end it
                else if (ch == Esc)
                    state_ = State::StringEscape;
                break;
        }
        text = i + 1;
    }
    if (state_ == State::Text) flush(bytes.size());
    return out;
}

std::string Utf8ToCp437(std::string_view text, std::string& pending) {
    std::string out;
    std::string input = pending + std::string(text);
    pending.clear();
    std::size_t i = 0;
    while (i < input.size()) {
        const auto lead = static_cast<unsigned char>(input[i]);
        if (lead < 0x80) {
            out += input[i++];
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length == 1) {
            ++i;  // a stray continuation byte
            continue;
        }
        if (i + length > input.size()) {
            pending = input.substr(i);  // the rest comes with the next read
            break;
        }
        char32_t c = lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(input[i + k]) & 0x3F);
        i += length;
        for (std::size_t k = 0x80; k < common::Cp437Glyphs.size(); ++k) {
            if (common::Cp437Glyphs[k] == c) {
                out += static_cast<char>(k);
                break;
            }
        }
    }
    return out;
}

}  // namespace vmodem::control
