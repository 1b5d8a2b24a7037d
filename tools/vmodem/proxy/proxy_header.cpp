/*
 * Recognises a PROXY header at the start of a connection and takes the caller's address and port
 * from it. Parse picks the version by its first bytes, asks for more while they only begin a known
 * start, then hands the buffer to ParseV1 or ParseV2. Nothing is kept between calls, so each call
 * needs the bytes from the very first one, not just the new ones.
 */
#include "tools/vmodem/proxy/proxy_header.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace vmodem::proxy {

namespace {

Parsed Bad() { return {Parsed::State::Bad, 0, std::nullopt}; }
Parsed NeedMore() { return {Parsed::State::NeedMore, 0, std::nullopt}; }

constexpr std::string_view V1Start = "PROXY ";
// The length is given because the signature holds a NUL; measured as a C string it would end after
// four bytes.
constexpr std::string_view V2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Compares only as many bytes as both have: "PRO" and a full "PROXY TCP4 ..." both match V1Start,
// and Parse tells them apart by size.
bool StartsWithPrefixOf(std::string_view received, std::string_view whole) {
    const std::size_t n = std::min(received.size(), whole.size());
    return received.substr(0, n) == whole.substr(0, n);
}

std::string Numeric(int family, const void* bytes) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (::inet_ntop(family, bytes, text.data(), text.size()) == nullptr) return {};
    std::string address = text.data();
    if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) address.erase(0, 7);
    return address;
}

std::optional<int> Port(std::string_view text) {
    // Five digits keep the value at 99999 or less, so the int cannot overflow before the range
    // check. Leading zeros pass: 00023 gives 23.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// "TCP4 192.0.2.7 198.51.100.1 51234 23": the caller's address and port.
std::optional<Source> V1Fields(std::string_view line, int family) {
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t space = line.find(' ');
        // The first three fields must be non-empty and end at a space; the last takes the rest and
        // may hold none. A doubled or trailing space therefore fails the line.
        if (i + 1 < fields.size()) {
            if (space == std::string_view::npos || space == 0) return std::nullopt;
            fields[i] = line.substr(0, space);
            line.remove_prefix(space + 1);
        } else {
            if (space != std::string_view::npos || line.empty()) return std::nullopt;
            fields[i] = line;
        }
    }
    std::array<unsigned char, 16> source{};
    std::array<unsigned char, 16> destination{};
    // inet_pton reads up to a NUL: one inside a field would cut it short.
    if (fields[0].find('\0') != std::string_view::npos || fields[1].find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string sourceText(fields[0]);
    const std::string destinationText(fields[1]);
    if (::inet_pton(family, sourceText.c_str(), source.data()) != 1 ||
        ::inet_pton(family, destinationText.c_str(), destination.data()) != 1) {
        return std::nullopt;
    }
    const std::optional<int> sourcePort = Port(fields[2]);
    if (!sourcePort || !Port(fields[3])) return std::nullopt;
    return Source{Numeric(family, source.data()), *sourcePort};
}

Parsed ParseV1(std::string_view received) {
    const std::size_t end = received.find("\r\n");
    if (end == std::string_view::npos) {
        // A lone CR or LF anywhere but at the end is no header.
        if (received.find('\n') != std::string_view::npos) return Bad();
        const std::size_t cr = received.find('\r');
        if (cr != std::string_view::npos && cr + 1 != received.size()) return Bad();
        // With this many bytes and no CR LF yet, the line can no longer end within MaxV1.
        return received.size() >= MaxV1 ? Bad() : NeedMore();
    }
    if (end + 2 > MaxV1) return Bad();
    // Parse has matched V1Start, which holds no CR or LF, so end is at least 6 and the subtraction
    // cannot wrap.
    std::string_view line = received.substr(V1Start.size(), end - V1Start.size());
    if (line.find_first_of("\r\n") != std::string_view::npos) return Bad();
    Parsed parsed{Parsed::State::Done, end + 2, std::nullopt};
    // UNKNOWN: the proxy could not tell; what follows it is to be ignored.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return parsed;
    int family = 0;
    if (line.starts_with("TCP4 ")) {
        family = AF_INET;
    } else if (line.starts_with("TCP6 ")) {
        family = AF_INET6;
    } else {
        return Bad();
    }
    line.remove_prefix(5);
    parsed.source = V1Fields(line, family);
    if (!parsed.source) return Bad();
    return parsed;
}

Parsed ParseV2(std::string_view received) {
    if (received.size() < 16) return NeedMore();
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
    const std::uint8_t version = byte(12) >> 4;
    const std::uint8_t command = byte(12) & 0x0F;
    if (version != 2 || command > 1) return Bad();
    const std::uint8_t family = byte(13) >> 4;
    const std::uint8_t transport = byte(13) & 0x0F;
    if (family > 3 || transport > 2) return Bad();
    const std::size_t length = (static_cast<std::size_t>(byte(14)) << 8) | byte(15);
    // Tested before waiting for the rest, so an oversized length is refused once the fixed 16
    // bytes are in.
    if (16 + length > MaxV2) return Bad();
    if (received.size() < 16 + length) return NeedMore();
    Parsed parsed{Parsed::State::Done, 16 + length, std::nullopt};
    // LOCAL (a health check of the proxy's own), or a caller on anything
    // but TCP: the connection's own address stands.
    if (command == 0 || transport != 1) return parsed;
    // Both addresses come first, then both ports: 4 + 4 + 2 + 2 = 12 bytes for IPv4 with the
    // source port at 8, 16 + 16 + 2 + 2 = 36 for IPv6 with it at 32. Bytes beyond these are
    // skipped but count in the header's length. Other families leave the source empty.
    const char* at = received.data() + 16;
    if (family == 1) {
        if (length < 12) return Bad();
        parsed.source = Source{Numeric(AF_INET, at), (byte(16 + 8) << 8) | byte(16 + 9)};
    } else if (family == 2) {
        if (length < 36) return Bad();
        parsed.source = Source{Numeric(AF_INET6, at), (byte(16 + 32) << 8) | byte(16 + 33)};
    }
    return parsed;
}

}  // namespace

Parsed Parse(std::string_view received) {
    if (received.empty()) return NeedMore();
    if (StartsWithPrefixOf(received, V1Start)) {
        if (received.size() < V1Start.size()) return NeedMore();
        return ParseV1(received);
    }
    if (StartsWithPrefixOf(received, V2Signature)) {
        if (received.size() < V2Signature.size()) return NeedMore();
        return ParseV2(received);
    }
    return Bad();
}

bool LooksLikeHeader(std::string_view received) {
    return received.starts_with(V1Start) || received.starts_with(V2Signature);
}

}  // namespace vmodem::proxy
