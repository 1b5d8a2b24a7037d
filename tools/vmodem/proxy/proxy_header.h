#pragma once
// The PROXY protocol header (versions 1 and 2) that a proxy in front of the
// modem (haproxy, stunnel, sslh) sends before the caller's bytes, naming the
// caller's own address. A pure parser: the bytes received so far go in; it
// says whether more are needed, the header is bad, or where it ends and
// whom it names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vmodem::proxy {

// The longest header accepted: a version 1 line is at most 107 bytes; a
// version 2 header is 16 bytes and what its length field says, bounded here
// so that a proxy's extensions (TLVs) fit and a forged length does not.
inline constexpr std::size_t MaxV1 = 107;
inline constexpr std::size_t MaxV2 = 16 + 2048;

struct Source {
    std::string address;  // numeric; an IPv4-mapped IPv6 address as plain IPv4
    int port = 0;
};

struct Parsed {
    enum class State { NeedMore, Bad, Done };
    State state = State::NeedMore;
    std::size_t length = 0;        // Done: the header's bytes, the caller's data follows
    std::optional<Source> source;  // Done: none when the proxy speaks for itself (LOCAL, UNKNOWN)
};

// `received`: the connection's first bytes as far as they have come.
Parsed Parse(std::string_view received);

// True when `received` (a connection's first bytes) is or begins a PROXY
// header of either version: what a caller who is no proxy must never send.
bool LooksLikeHeader(std::string_view received);

}  // namespace vmodem::proxy
