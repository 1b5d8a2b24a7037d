// The process environment as DOS programs see it: names without case.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "platform/posix/dos/names.h"

// An exact match wins; only then is the environment scanned in order for the first name equal but
// for case, so path finds PATH. A name containing '=' is refused, as it could match no entry.
String255 GetEnv(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos) return {};
    if (const char* value = std::getenv(std::string(name).c_str())) return String255(value);
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && dos::SameIgnoringCase(text.substr(0, equals), name))
            return String255(text.substr(equals + 1));
    }
    return {};
}
