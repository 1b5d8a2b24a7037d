/*
 * Plays terminal output into a libvterm emulator and lets a test ask what the screen then shows.
 * Bytes enter through Feed; cells, rows and the cursor position are fetched from libvterm at each
 * question, while cursor visibility and mouse mode come in through a property callback and are
 * kept in the object. libvterm holds the object's address for that callback, so the object can be
 * neither copied nor moved.
 */
#pragma once
// For the platform tests: terminal output read back as a terminal shows it,
// through libvterm. Header only, so nothing of it is linked into KORVEX.

#include <vterm.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace posix {

// A colour as a test reads it: "index N", "rgb RRGGBB" or "other".
inline std::string ColourName(const VTermColor& colour) {
    if (VTERM_COLOR_IS_INDEXED(&colour)) return "index " + std::to_string(colour.indexed.idx);
    if (VTERM_COLOR_IS_RGB(&colour)) {
        char text[16];
        // Red 255, green 128 and blue 0 read "rgb FF8000": ten characters and the terminator,
        // within the 16 bytes.
        std::snprintf(text, sizeof text, "rgb %02X%02X%02X", colour.rgb.red, colour.rgb.green, colour.rgb.blue);
        return text;
    }
    return "other";
}

class VtermReadback {
public:
    struct Cell {
        char32_t ch = U' ';
        VTermColor foreground{}, background{};
        bool bold = false, blink = false;
    };

    VtermReadback(int rows, int columns) : rows_(rows), columns_(columns) {
        vt_ = vterm_new(rows, columns);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.settermprop = &VtermReadback::OnProperty;
        // The callbacks go in before the reset, so the properties the reset reports already reach
        // this object. libvterm keeps the pointer to callbacks_ and does not copy it, which is why
        // it is a member.
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
    }
    // Frees the screen too: it belongs to the VTerm and has no release of its own.
    ~VtermReadback() { vterm_free(vt_); }
    VtermReadback(const VtermReadback&) = delete;
    VtermReadback& operator=(const VtermReadback&) = delete;

    // An escape sequence may be split over two calls; the parser keeps its state between them.
    void Feed(std::string_view bytes) {
        vterm_input_write(vt_, bytes.data(), bytes.size());
        vterm_screen_flush_damage(screen_);
    }

    // 0-based row and column.
    Cell At(int row, int column) const {
        VTermScreenCell raw{};
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &raw);
        Cell cell;
        // A cell nothing was written to has 0 here and reads as a space. Combining characters
        // after the first code point are dropped.
        cell.ch = raw.chars[0] ? static_cast<char32_t>(raw.chars[0]) : U' ';
        cell.foreground = raw.fg;
        cell.background = raw.bg;
        cell.bold = raw.attrs.bold;
        cell.blink = raw.attrs.blink;
        return cell;
    }

    std::u32string RowText(int row) const {
        std::u32string text;
        for (int column = 0; column < columns_; ++column) text += At(row, column).ch;
        return text;
    }
    // Trailing spaces are cut, so a blank row gives an empty string; a character from 80h up
    // becomes one '?', which keeps the columns in place.
    std::string AsciiRow(int row) const {
        std::string text;
        for (char32_t ch : RowText(row)) text += ch < 0x80 ? static_cast<char>(ch) : '?';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    VTermPos Cursor() const {
        VTermPos position{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
        return position;
    }
    bool CursorVisible() const { return cursorVisible_; }
    bool MouseReporting() const { return mouse_ != 0; }

    int Rows() const { return rows_; }
    int Columns() const { return columns_; }

private:
    static int OnProperty(VTermProp property, VTermValue* value, void* user) {
        auto* self = static_cast<VtermReadback*>(user);
        // The value is a union: which member may be read depends on the property.
        if (property == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = value->boolean;
        if (property == VTERM_PROP_MOUSE) self->mouse_ = value->number;
        return 1;
    }

    int rows_, columns_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    bool cursorVisible_ = true;
    int mouse_ = 0;
};

}  // namespace posix
