#pragma once
// The terminal output the Linux machine uses: one fixed xterm-compatible set
// that the Linux console understands too. Pure: it builds bytes, the
// terminal writes them.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace posix {

class AnsiWriter {
public:
    // 1-based row and column (CUP).
    void MoveTo(int row, int column);
    // Select graphic rendition with the given parameters, in order.
    void Sgr(std::span<const int> parameters);
    void Sgr(std::initializer_list<int> parameters) {
        Sgr(std::span<const int>(parameters.begin(), parameters.size()));
    }
    void SgrReset() { Sgr({0}); }
    void Text(std::string_view utf8) { bytes_.append(utf8); }
    void CursorVisible(bool visible);  // ?25h / ?25l
    // Any-motion tracking (1003) reported in SGR form (1006).
    void MouseReports(bool on);
    void BracketedPaste(bool on);  // ?2004h / ?2004l
    // The whole display in the present background: nothing stale stays
    // beside or below the screen on a larger terminal.
    void EraseDisplay();
    void Bell();

    const std::string& Bytes() const { return bytes_; }
    bool Empty() const { return bytes_.empty(); }
    std::string Take();

private:
    void Csi(std::string_view rest);
    void Number(int value);

    std::string bytes_;
};

}  // namespace posix
