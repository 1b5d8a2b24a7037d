/*
 * Reads addresses and CIDR ranges from text and tells whether an address falls in one of them.
 * Parse takes each line to ParseRange, which stores the base already masked; Contains masks the
 * address asked about with a range's prefix and compares the two. IPv4-mapped IPv6 addresses, and
 * ranges that lie within them, become IPv4, so both forms meet in the same comparison. One bad
 * entry throws, so a list is never half loaded.
 */
#include "tools/vmodem/guard/deny_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "tools/vmodem/files/settings_file.h"

namespace vmodem {

namespace {

constexpr std::array<std::uint8_t, 12> MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// A deny list is a few thousand lines at most; more is a wrong file.
constexpr std::size_t MaxFileSize = 16 * 1024 * 1024;

bool IsMapped(const IpAddress& address) {
    return address.v6 && std::equal(MappedPrefix.begin(), MappedPrefix.end(), address.bytes.begin());
}

IpAddress Unmapped(const IpAddress& address) {
    IpAddress v4;
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
    return v4;
}

// Clears the host bits one at a time, highest first. A prefix of 20 on IPv4 starts at bit 20, mask
// 0x08 of byte 2, and so clears that byte's low four bits and the whole of byte 3; a full-width
// prefix clears none.
IpAddress Masked(IpAddress address, int prefix) {
    const int bits = address.Bits();
    for (int bit = prefix; bit < bits; ++bit) {
        address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return address;
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// One address has one text here however it was written, which lets NormalizeAddress give a key.
std::string IpAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

std::optional<IpAddress> ParseAddress(std::string_view text) {
    if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    // A NUL would end the text early for inet_pton: "192.0.2.7\0junk" is no address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string copy(text);
    IpAddress address;
    if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
    address.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        return IsMapped(address) ? Unmapped(address) : address;
    }
    return std::nullopt;
}

std::string NormalizeAddress(std::string_view text) {
    const auto address = ParseAddress(text);
    return address ? address->ToString() : std::string(text);
}

// The family is tested first, since a prefix counts the bits of its own family. Comparing whole
// addresses works because ParseRange masked the base and the bytes IPv4 leaves unused are zero on
// both sides.
bool IpRange::Contains(const IpAddress& address) const {
    return address.v6 == base.v6 && Masked(address, prefix) == base;
}

std::optional<IpRange> ParseRange(std::string_view text) {
    const auto slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    if (addressText.find('%') != std::string_view::npos) return std::nullopt;
    // Parse the IPv6 form directly, so that a mapped range keeps its prefix meaning.
    IpAddress address;
    const std::string copy(addressText);
    if (copy.empty() || copy.size() >= INET6_ADDRSTRLEN || copy.find('\0') != std::string::npos) return std::nullopt;
    if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1) {
        address.v6 = true;
        if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    }
    // Without a slash the range is the single address.
    int prefix = address.Bits();
    if (slash != std::string_view::npos) {
        const std::string_view prefixText = text.substr(slash + 1);
        // Digits only: from_chars would take "-0" for a prefix of 0, which denies everyone.
        if (prefixText.empty() || prefixText.size() > 3 || prefixText.front() < '0' || prefixText.front() > '9') {
            return std::nullopt;
        }
        const auto [end, failed] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
        // The number must fill the text: "24x" stops short of the end and is refused.
        if (failed != std::errc{} || end != prefixText.data() + prefixText.size()) return std::nullopt;
        if (prefix < 0 || prefix > address.Bits()) return std::nullopt;
    }
    // A mapped /120 becomes an IPv4 /24, and /96 becomes /0. Below 96 the range reaches past the
    // mapped block and stays IPv6.
    if (IsMapped(address) && prefix >= 96) {
        address = Unmapped(address);
        prefix -= 96;
    }
    return IpRange{Masked(address, prefix), prefix};
}

DenyList DenyList::Parse(std::string_view text, std::string_view source) {
    DenyList list;
    for (auto [lineNumber, line] : SettingsLines(text)) {
        // The comment is cut before the trim, so blanks ahead of "#" go too.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = Trim(line);
        if (line.empty()) continue;
        const auto range = ParseRange(line);
        if (!range) {
            throw std::runtime_error(std::string(source) + " line " + std::to_string(lineNumber) +
                                     ": not an address or range: " + std::string(line));
        }
        list.ranges_.push_back(*range);
    }
    return list;
}

DenyList DenyList::Load(const std::string& path) {
    return Parse(ReadSettingsFile(path, "deny list", MaxFileSize), "deny list " + path);
}

bool DenyList::Contains(const IpAddress& address) const {
    for (const IpRange& range : ranges_) {
        if (range.Contains(address)) return true;
    }
    return false;
}

// Text that is no address lies in no range, so the answer is false.
bool DenyList::Contains(std::string_view address) const {
    const auto parsed = ParseAddress(address);
    return parsed && Contains(*parsed);
}

}  // namespace vmodem
