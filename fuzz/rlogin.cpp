// rlogin's start and its stream on arbitrary bytes. The start is checked
// against splitting at NULs; the stream, read in pieces of any size,
// against one plain pass over all of it: data unchanged except the whole
// window messages, the last of which is the window; only the start of a
// message at the very end is held back.
//
// Input: the first byte picks the size of the pieces (0 for all at once).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/rlogin/rlogin.h"

namespace {

namespace rlogin = vmodem::rlogin;

void CheckStart(std::string_view in) {
    const rlogin::Start start = rlogin::ParseStart(in);
    std::size_t at = 0;
    std::string fields[4];
    for (std::string& field : fields) {
        const std::size_t nul = in.find('\0', at);
        if (nul == std::string_view::npos) {
            FUZZ_CHECK(start.state ==
                       (in.size() >= rlogin::MaxStart ? rlogin::Start::State::Bad : rlogin::Start::State::NeedMore));
            return;
        }
        field = std::string(in.substr(at, nul - at));
        at = nul + 1;
    }
    if (at > rlogin::MaxStart || !fields[0].empty()) {
        FUZZ_CHECK(start.state == rlogin::Start::State::Bad);
        return;
    }
    FUZZ_CHECK(start.state == rlogin::Start::State::Done && start.length == at);
    FUZZ_CHECK(start.clientUser == fields[1]);
    FUZZ_CHECK(start.terminal == fields[3].substr(0, fields[3].find('/')));
    FUZZ_CHECK(start.clientUser.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = bytes[0];
    const std::string_view input(reinterpret_cast<const char*>(bytes + 1), size - 1);
    CheckStart(input);

    const std::string_view magic = "\xff\xffss";
    std::string plain;
    std::optional<rlogin::Window> last;
    std::size_t i = 0;
    while (i < input.size()) {
        const std::string_view rest = input.substr(i);
        if (rest.size() >= 12 && rest.substr(0, 4) == magic) {
            const auto at = [&](std::size_t k) { return static_cast<unsigned char>(rest[k]); };
            last = rlogin::Window{at(4) * 256 + at(5), at(6) * 256 + at(7)};
            i += 12;
        } else if (rest.size() < 12 && rest.front() == '\xff' &&
                   rest.substr(0, std::min<std::size_t>(4, rest.size())) ==
                       magic.substr(0, std::min<std::size_t>(4, rest.size()))) {
            break;  // held: it may yet be a message
        } else {
            plain += rest.front();
            ++i;
        }
    }

    rlogin::Decoder decoder;
    std::string data;
    std::optional<rlogin::Window> seen;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
        decoder.Decode(input.substr(at, length), data);
        at += length;
        if (auto window = decoder.TakeWindow()) seen = window;
    }
    FUZZ_CHECK(data == plain);
    FUZZ_CHECK(seen.has_value() == last.has_value());
    if (seen) FUZZ_CHECK(seen->rows == last->rows && seen->columns == last->columns);
    return 0;
}
