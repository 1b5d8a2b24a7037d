#include "platform/posix/parameter_guard.h"

#include <cstdint>

namespace posix {

void ParameterGuard::Filter(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size());
    for (const char ch : bytes) {
        const auto byte = static_cast<uint8_t>(ch);
        // An intermediate or a final byte (ESC's '[' among them) ends what
        // came before; controls, digits and 8-bit bytes do not, as libvterm
        // goes on collecting parameters across them.
        if ((byte >= 0x20 && byte <= 0x2F) || (byte >= 0x40 && byte <= 0x7E)) separators_ = 0;
        if ((ch == ';' || ch == ':') && ++separators_ > MostSeparators) continue;
        out.push_back(ch);
    }
}

}  // namespace posix
