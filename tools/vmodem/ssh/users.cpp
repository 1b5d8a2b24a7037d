/*
 * Checks SSH logons against a list of names and password hashes read from text. Parse turns each
 * entry line into a name and a hash and throws at the first bad one; Check hashes the offered
 * password under the stored hash's own settings and compares the two strings.
 */
#include "tools/vmodem/ssh/users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tools/vmodem/files/settings_file.h"

namespace vmodem {

namespace {

constexpr std::size_t MaxFileSize = 4 * 1024 * 1024;
// An unknown name is checked against this, so that it takes as long as a known one.
constexpr const char* DummyHash =
    "$6$korvexvmodem$0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000";

// crypt_r takes the method and salt from hash itself, so the right password gives back the same
// string. Empty means failure, which Check refuses.
std::string Crypt(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = ::crypt_r(password.c_str(), hash.c_str(), data.get());
    // libcrypt answers a hash it cannot use with a string starting with '*'.
    if (result == nullptr || result[0] == '*') return {};
    return result;
}

// Texts of equal length are compared to the end even after a difference, so the time taken does
// not show where they part.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

Users Users::Load(const std::string& path) {
    return Parse(ReadSettingsFile(path, "SSH users file", MaxFileSize), "SSH users file " + path);
}

Users Users::Parse(std::string_view text, std::string_view source) {
    Users users;
    for (const SettingsLine& entry : SettingsLines(text)) {
        const std::string_view line = entry.text;
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
        // The first colon splits the line, and blanks around it stay part of the name or the hash.
        const auto colon = line.find(':');
        const auto bad = [&](const char* what) {
            return std::runtime_error(std::string(source) + " line " + std::to_string(entry.number) + ": " + what);
        };
        if (colon == std::string_view::npos) throw bad("expected name:password-hash");
        if (colon == 0) throw bad("no user name");
        if (colon + 1 == line.size()) throw bad("no password hash");
        // A name listed twice is kept twice; Check uses the first.
        users.entries_.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    return users;
}

bool Users::Check(std::string_view name, std::string_view password) const {
    const Entry* found = nullptr;
    for (const Entry& entry : entries_) {
        if (entry.name == name) {
            found = &entry;
            break;
        }
    }
    // crypt_r stops at a NUL, so without this "secret", NUL, "x" would pass for "secret".
    if (password.find('\0') != std::string_view::npos) return false;
    const std::string hash = found ? found->hash : DummyHash;
    const std::string result = Crypt(std::string(password), hash);
    // Testing found keeps an unknown name out even if its password were to match DummyHash.
    return found != nullptr && !result.empty() && SameText(result, hash);
}

}  // namespace vmodem
