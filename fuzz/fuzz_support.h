#pragma once
// What the targets share: a check that stops the run with a message (the
// fuzzer takes the abort for a crash and keeps the input), and a model of how
// the DOS text files are read, to compare the readers with.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

namespace fuzz {

// The text of a DOS text file: everything before the first Ctrl-Z.
inline std::string_view TextPart(std::string_view bytes) { return bytes.substr(0, bytes.find('\x1A')); }

// The lines a reader that keeps the first `capacity` characters of each sees:
// a line ends at CR (and a LF directly after it is part of that end), or
// at a lone LF too when lineFeedEnds. A file, an empty one too, has at least
// one line; the text after the last line end makes one more only if it is
// not empty.
inline std::vector<std::string> TextLines(std::string_view bytes, std::size_t capacity, bool lineFeedEnds = false) {
    const std::string_view text = TextPart(bytes);
    std::vector<std::string> lines;
    std::size_t at = 0;
    do {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\r' && !(lineFeedEnds && text[end] == '\n')) ++end;
        lines.emplace_back(text.substr(at, std::min(end - at, capacity)));
        at = end;
        if (at < text.size()) {
            const bool cr = text[at] == '\r';
            ++at;
            if (cr && at < text.size() && text[at] == '\n') ++at;
        }
    } while (at < text.size());
    return lines;
}

}  // namespace fuzz
