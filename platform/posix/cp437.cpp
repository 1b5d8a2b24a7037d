#include "platform/posix/cp437.h"

#include "common/cp437.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace posix {
namespace {

std::string EncodeUtf8(char32_t c) {
    std::string out;
    common::AppendUtf8(c, out);
    return out;
}

// Every glyph is in the Basic Multilingual Plane: at most three bytes.
struct Utf8Table {
    std::array<std::array<char, 3>, 256> bytes{};
    std::array<uint8_t, 256> lengths{};

    Utf8Table() {
        for (int code = 0; code < 256; ++code) {
            const std::string text = EncodeUtf8(common::Cp437Glyphs[code]);
            std::copy(text.begin(), text.end(), bytes[code].begin());
            lengths[code] = static_cast<uint8_t>(text.size());
        }
    }
};

const Utf8Table& Utf8Glyphs() {
    static const Utf8Table table;
    return table;
}

}  // namespace

char32_t Cp437Glyph(uint8_t code) { return common::Cp437Glyphs[code]; }

std::string_view Cp437Utf8(uint8_t code) {
    const Utf8Table& table = Utf8Glyphs();
    return {table.bytes[code].data(), table.lengths[code]};
}

std::optional<uint8_t> Cp437FromGlyph(char32_t character) {
    // Sorted by glyph; where two bytes share one (the blank), the printable
    // byte is found first.
    static const std::array<std::pair<char32_t, uint8_t>, 255> table = [] {
        std::array<std::pair<char32_t, uint8_t>, 255> glyphs{};
        std::size_t next = 0;
        for (int code = 0x20; code <= 0xFF; ++code)
            glyphs[next++] = {common::Cp437Glyphs[code], static_cast<uint8_t>(code)};
        for (int code = 0x01; code < 0x20; ++code)
            glyphs[next++] = {common::Cp437Glyphs[code], static_cast<uint8_t>(code)};
        std::stable_sort(glyphs.begin(), glyphs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return glyphs;
    }();
    const auto found = std::lower_bound(table.begin(), table.end(), character,
                                        [](const auto& entry, char32_t glyph) { return entry.first < glyph; });
    if (found == table.end() || found->first != character) return std::nullopt;
    return found->second;
}

std::optional<uint8_t> Cp437FromUnicode(char32_t character) {
    const std::optional<uint8_t> code = Cp437FromGlyph(character);
    if (!code || *code < 0x20 || *code == 0x7F) return std::nullopt;
    return code;
}

}  // namespace posix
