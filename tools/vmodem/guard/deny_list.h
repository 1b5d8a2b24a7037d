// The deny list: IPv4 and IPv6 addresses and CIDR ranges that are never let in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

// An address in network byte order. An IPv4-mapped IPv6 address is kept as the
// IPv4 address it carries, so that one rule covers a caller on either stack.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    int Bits() const { return v6 ? 128 : 32; }
    std::string ToString() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// Parses a numeric IPv4 or IPv6 address (an IPv6 zone such as %eth0 is ignored).
std::optional<IpAddress> ParseAddress(std::string_view text);

// The canonical text of an address, or the text unchanged when it is not one.
std::string NormalizeAddress(std::string_view text);

struct IpRange {
    IpAddress base;  // host bits cleared
    int prefix = 0;

    bool Contains(const IpAddress& address) const;
};

// Parses "ADDRESS" or "ADDRESS/PREFIX".
std::optional<IpRange> ParseRange(std::string_view text);

class DenyList {
public:
    DenyList() = default;

    // One entry a line; "#" starts a comment; blank lines are skipped. Throws
    // std::runtime_error naming the source and the line of a bad entry.
    static DenyList Parse(std::string_view text, std::string_view source);
    // Throws std::runtime_error when the file cannot be read or has a bad entry.
    static DenyList Load(const std::string& path);

    bool Contains(const IpAddress& address) const;
    bool Contains(std::string_view address) const;
    std::size_t Size() const { return ranges_.size(); }

private:
    std::vector<IpRange> ranges_;
};

}  // namespace vmodem
