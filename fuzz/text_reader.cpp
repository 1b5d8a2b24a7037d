// The DOS text-file reader (ReadText, ReadTextLineEnd, ReadTextInt,
// EndOfText) on any file and any sequence of reads, compared step by step
// with a plain model of the format: CR LF line ends (a lone LF too for the
// program's own files), the text ends at the first Ctrl-Z, nothing is read
// past the end, and each read leaves the rest where the next one finds it.
//
// Input: a flags byte (bit 0: a lone LF ends lines), a count of reads and
// one byte for each read, then the file.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/dos.h"
#include "tests/support/test_machine.h"

namespace {

// Where the model stands in the text, and how it reads it.
struct Model {
    std::string_view text;
    bool lineFeedEnds;
    std::size_t at = 0;

    bool AtEnd() const { return at >= text.size(); }
    bool EndsLine(char ch) const { return ch == '\r' || (lineFeedEnds && ch == '\n'); }

    std::string Read(std::size_t capacity) {
        const std::size_t from = at;
        while (!AtEnd() && at - from < capacity && !EndsLine(text[at])) ++at;
        return std::string(text.substr(from, at - from));
    }
    void LineEnd() {
        while (!AtEnd()) {
            const char ch = text[at++];
            if (ch == '\n' && lineFeedEnds) return;
            if (ch == '\r') break;
        }
        if (!AtEnd() && text[at] == '\n') ++at;
    }
    // The token ReadTextInt takes: after blanks, tabs and line ends, up to the
    // next of them.
    std::string Token() {
        const auto separator = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
        while (!AtEnd() && separator(text[at])) ++at;
        const std::size_t from = at;
        while (!AtEnd() && !separator(text[at])) ++at;
        return std::string(text.substr(from, at - from));
    }
};

bool AllDigits(std::string_view digits) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test::Boot();  // a private directory, made the current one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool lineFeedEnds = (data[0] & 1) != 0;
    const std::size_t reads = std::min<std::size_t>(data[1], size - 2);
    const uint8_t* script = data + 2;
    const std::string_view bytes(reinterpret_cast<const char*>(script + reads), size - 2 - reads);
    test::WriteFile("TEXT.DAT", bytes);

    TextFile file;
    OpenTextRead(file, "text.dat");  // found without regard to case
    FUZZ_CHECK(IoResult() == 0 && TextIsOpen(file));
    file.lineFeedEndsLines = lineFeedEnds;
    Model model{fuzz::TextPart(bytes), lineFeedEnds};

    // Every script ends with whole lines read to the end of the text, so
    // each input also checks that the reading gets there.
    const std::size_t steps = reads + bytes.size() + 2;
    for (std::size_t step = 0; step < steps; ++step) {
        const uint8_t op = step < reads ? script[step] : 0x40;
        switch (op >> 6) {
            case 0: {  // ReadText with a capacity from 1 to 64, or 255, or more
                const std::size_t low = op & 0x3F;
                const std::size_t capacity = low == 0 ? 255 : low == 0x3F ? 400 : low;
                const String255 got = ReadTextUpTo(file, capacity);
                FUZZ_CHECK(IoResult() == 0);
                FUZZ_CHECK(got == model.Read(std::min<std::size_t>(capacity, 255)));
                break;
            }
            case 1: {  // a whole line: ReadTextLine
                String255 line;
                ReadTextLine(file, line);
                FUZZ_CHECK(IoResult() == 0);
                const std::string want = model.Read(255);
                model.LineEnd();
                FUZZ_CHECK(line == want);
                break;
            }
            case 2: {
                const int32_t value = ReadTextInt(file);
                const uint16_t error = IoResult();
                const std::string token = model.Token();
                std::string_view digits(token);
                const bool negative = !digits.empty() && digits[0] == '-';
                if (!digits.empty() && (digits[0] == '+' || negative)) digits.remove_prefix(1);
                if (token.empty()) {
                    FUZZ_CHECK(value == 0 && error == 0);
                } else if (!AllDigits(digits)) {
                    FUZZ_CHECK(value == 0 && error == 106);
                } else if (digits.size() <= 9) {
                    int32_t want = 0;
                    std::from_chars(digits.data(), digits.data() + digits.size(), want);
                    FUZZ_CHECK(error == 0 && value == (negative ? -want : want));
                }
                break;
            }
            default: {
                if ((op & 1) != 0) {
                    ReadTextLineEnd(file);
                    model.LineEnd();
                }
                FUZZ_CHECK(IoResult() == 0);
                break;
            }
        }
        FUZZ_CHECK(EndOfText(file) == model.AtEnd());
        FUZZ_CHECK(IoResult() == 0);
        if (step >= reads && model.AtEnd()) break;
    }
    FUZZ_CHECK(model.AtEnd());
    CloseText(file);
    FUZZ_CHECK(IoResult() == 0 && !TextIsOpen(file));
    return 0;
}
