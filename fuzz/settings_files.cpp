// The deny list and the SSH users file, the two files the modem reads to
// decide who comes in, on arbitrary text. Each is checked against a plain
// reading of its format: which line is wrong (named by its number in the
// error) or, for a good file, how many entries it has; for the deny list,
// which addresses it holds, worked out bit by bit from the ranges as the
// platform's own address parser reads them.
//
// Input: the first byte chooses the file (even: the deny list, odd: the
// users file); the rest is the file. The last 4 and 16 bytes of the input
// are also looked up in the deny list as an IPv4 and an IPv6 address.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/guard/deny_list.h"
#include "tools/vmodem/ssh/users.h"

namespace {

// The file's lines: LF ends one, a CR before it belongs to the line end.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

std::optional<int> ErrorLine(const std::runtime_error& error) {
    const std::string message = error.what();
    const std::size_t at = message.find(" line ");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(message.c_str() + at + 6);
}

struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;
};

bool Mapped(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr std::uint8_t Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), Prefix, sizeof Prefix) == 0;
}

// ADDRESS or ADDRESS/PREFIX, the address as inet_pton reads it; an IPv4
// range written in its IPv6-mapped form is that IPv4 range.
std::optional<Range> PlainRange(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN || address.find('%') != std::string::npos ||
        address.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Range range;
    if (::inet_pton(AF_INET, address.c_str(), range.bytes.data()) != 1) {
        range.v6 = true;
        if (::inet_pton(AF_INET6, address.c_str(), range.bytes.data()) != 1) return std::nullopt;
    }
    const int bits = range.v6 ? 128 : 32;
    range.prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        range.prefix = std::stoi(std::string(digits));
        if (range.prefix > bits) return std::nullopt;
    }
    if (range.v6 && Mapped(range.bytes) && range.prefix >= 96) {
        std::array<std::uint8_t, 16> v4{};
        std::memcpy(v4.data(), range.bytes.data() + 12, 4);
        range = Range{false, v4, range.prefix - 96};
    }
    return range;
}

bool Bit(const std::array<std::uint8_t, 16>& bytes, int bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

bool PlainContains(const std::vector<Range>& ranges, bool v6, const std::array<std::uint8_t, 16>& address) {
    for (const Range& range : ranges) {
        if (range.v6 != v6) continue;
        bool inside = true;
        for (int bit = 0; bit < range.prefix && inside; ++bit) inside = Bit(range.bytes, bit) == Bit(address, bit);
        if (inside) return true;
    }
    return false;
}

void CheckDenyList(std::string_view text, const uint8_t* tail, std::size_t tailSize) {
    std::vector<Range> ranges;
    std::optional<int> badLine;
    int number = 0;
    for (std::string_view line : Lines(text)) {
        ++number;
        line = line.substr(0, line.find('#'));
        const std::size_t first = line.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\n") + 1 - first);
        const std::optional<Range> range = PlainRange(line);
        if (!range) {
            badLine = number;
            break;
        }
        ranges.push_back(*range);
    }

    vmodem::DenyList list;
    try {
        list = vmodem::DenyList::Parse(text, "fuzz");
    } catch (const std::runtime_error& error) {
        FUZZ_CHECK(badLine.has_value());
        FUZZ_CHECK(ErrorLine(error) == badLine);
        return;
    }
    FUZZ_CHECK(!badLine);
    FUZZ_CHECK(list.Size() == ranges.size());

    std::vector<std::pair<bool, std::array<std::uint8_t, 16>>> probes;
    for (const Range& range : ranges) probes.emplace_back(range.v6, range.bytes);
    std::array<std::uint8_t, 16> probe{};
    if (tailSize >= 4) {
        std::memcpy(probe.data(), tail + tailSize - 4, 4);
        probes.emplace_back(false, probe);
    }
    if (tailSize >= 16) {
        std::memcpy(probe.data(), tail + tailSize - 16, 16);
        probes.emplace_back(true, probe);
    }
    for (auto [v6, bytes] : probes) {
        // Asked as the text a peer's address comes as.
        char textForm[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), textForm, sizeof textForm);
        if (v6 && Mapped(bytes)) {
            std::array<std::uint8_t, 16> v4{};
            std::memcpy(v4.data(), bytes.data() + 12, 4);
            bytes = v4;
            v6 = false;
        }
        FUZZ_CHECK(list.Contains(std::string_view(textForm)) == PlainContains(ranges, v6, bytes));
        const std::optional<vmodem::IpAddress> parsed = vmodem::ParseAddress(textForm);
        FUZZ_CHECK(parsed && parsed->v6 == v6);
        FUZZ_CHECK(vmodem::ParseAddress(parsed->ToString()) == parsed);
    }
}

void CheckUsers(std::string_view text) {
    std::size_t entries = 0;
    std::optional<int> badLine;
    int number = 0;
    for (const std::string_view line : Lines(text)) {
        ++number;
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) {
            badLine = number;
            break;
        }
        ++entries;
    }
    try {
        const vmodem::Users users = vmodem::Users::Parse(text, "fuzz");
        FUZZ_CHECK(!badLine);
        FUZZ_CHECK(users.Size() == entries);
    } catch (const std::runtime_error& error) {
        FUZZ_CHECK(badLine.has_value());
        FUZZ_CHECK(ErrorLine(error) == badLine);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(bytes + 1), size - 1);
    if (bytes[0] % 2 == 0) {
        CheckDenyList(text, bytes + 1, size - 1);
    } else {
        CheckUsers(text);
    }
    return 0;
}
