#pragma once
// A child's output on its way to the terminal emulator. libvterm 0.1.4
// writes past its parameter array on a control sequence with sixteen or more
// parameter separators, so a program printing one (a hostile file shown with
// cat) would end KORVEX. No terminal gives such a list a meaning: the
// separators past the fifteenth of a sequence are dropped. Pure.

#include <string>
#include <string_view>

namespace posix {

class ParameterGuard {
public:
    static constexpr int MostSeparators = 15;

    // Appends to `out` the bytes that may go on; a sequence cut between two
    // reads is counted on across them.
    void Filter(std::string_view bytes, std::string& out);

private:
    int separators_ = 0;  // ';' and ':' since a byte that can end or start a sequence
};

}  // namespace posix
