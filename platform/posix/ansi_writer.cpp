#include "platform/posix/ansi_writer.h"

#include <charconv>
#include <utility>

namespace posix {

void AnsiWriter::Number(int value) {
    char digits[12];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    bytes_.append(digits, result.ptr);
}

void AnsiWriter::Csi(std::string_view rest) {
    bytes_.append("\x1b[");
    bytes_.append(rest);
}

void AnsiWriter::MoveTo(int row, int column) {
    Csi("");
    Number(row);
    bytes_ += ';';
    Number(column);
    bytes_ += 'H';
}

void AnsiWriter::Sgr(std::span<const int> parameters) {
    Csi("");
    bool first = true;
    for (int parameter : parameters) {
        if (!first) bytes_ += ';';
        Number(parameter);
        first = false;
    }
    bytes_ += 'm';
}

void AnsiWriter::CursorVisible(bool visible) { Csi(visible ? "?25h" : "?25l"); }

void AnsiWriter::MouseReports(bool on) {
    // The SGR form is chosen before reports start and kept until they stop,
    // so no report ever arrives in the old X10 form.
    if (on) {
        Csi("?1006h");
        Csi("?1003h");
    } else {
        Csi("?1003l");
        Csi("?1006l");
    }
}

void AnsiWriter::BracketedPaste(bool on) { Csi(on ? "?2004h" : "?2004l"); }

void AnsiWriter::EraseDisplay() { Csi("2J"); }

void AnsiWriter::Bell() { bytes_ += '\a'; }

std::string AnsiWriter::Take() { return std::exchange(bytes_, std::string()); }

}  // namespace posix
