// The PROXY header parser on arbitrary bytes, checked against a plain
// reading of both versions: version 1 by a regular expression and
// inet_pton, version 2 by its fixed offsets. They must agree on the
// verdict, the header's length and the caller's address and port; and a
// verdict of "more" holds for every shorter start of the same bytes.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/proxy/proxy_header.h"

namespace {

namespace proxy = vmodem::proxy;
using State = proxy::Parsed::State;

// The length is given because the signature holds a NUL as its fifth byte; built from the literal
// alone, the string would stop after four bytes.
const std::string Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// An IPv4-mapped IPv6 address loses its seven-character "::ffff:" and comes out as plain dotted
// IPv4. The test for a dot keeps an address such as ::ffff:1:2:3, which starts the same but is not
// a mapped one, whole.
std::string Numeric(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    std::string address = text;
    if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) address.erase(0, 7);
    return address;
}

proxy::Parsed Plain(std::string_view in) {
    proxy::Parsed out;
    const std::string_view v1 = "PROXY ";
    // Only as many bytes as have arrived are compared, so "PRO" and even an empty input take this
    // branch and end as NeedMore.
    if (in.substr(0, v1.size()) == v1.substr(0, std::min(in.size(), v1.size()))) {
        const std::size_t end = in.find("\r\n");
        if (end == std::string_view::npos) {
            // Without its end: more, unless too long or a line end already broke it.
            const std::size_t cr = in.find('\r');
            // A CR as the very last byte may be half of the line end still to come; a CR followed
            // by anything here, or any LF, cannot become a good line.
            const bool broken =
                in.find('\n') != std::string_view::npos || (cr != std::string_view::npos && cr + 1 < in.size());
            out.state = broken || in.size() >= proxy::MaxV1 ? State::Bad : State::NeedMore;
            return out;
        }
        const std::string line(in.substr(0, end + 2));
        // Set ahead of the checks, so that each early return below is a rejection.
        out.state = State::Bad;
        if (line.size() > proxy::MaxV1) return out;
        if (std::regex_match(line, std::regex("PROXY UNKNOWN( [^\r\n]*)?\r\n"))) {
            out.state = State::Done;
            out.length = line.size();
            return out;
        }
        std::smatch m;
        if (!std::regex_match(line, m, std::regex("PROXY TCP([46]) (\\S+) (\\S+) ([0-9]{1,5}) ([0-9]{1,5})\r\n"))) {
            return out;
        }
        // inet_pton reads a C string and would stop at a NUL, accepting an address with rubbish
        // behind it.
        if (m[2].str().find('\0') != std::string::npos || m[3].str().find('\0') != std::string::npos) return out;
        const int family = m[1] == "4" ? AF_INET : AF_INET6;
        unsigned char source[16], destination[16];
        if (::inet_pton(family, m[2].str().c_str(), source) != 1) return out;
        if (::inet_pton(family, m[3].str().c_str(), destination) != 1) return out;
        // The expression allows five digits at most, so stol cannot overflow; 65536 to 99999 still
        // get this far and are refused next.
        const long sourcePort = std::stol(m[4]), destinationPort = std::stol(m[5]);
        if (sourcePort > 65535 || destinationPort > 65535) return out;
        out.state = State::Done;
        out.length = line.size();
        out.source = proxy::Source{Numeric(family, source), static_cast<int>(sourcePort)};
        return out;
    }
    if (in.substr(0, Signature.size()) !=
        std::string_view(Signature).substr(0, std::min(in.size(), Signature.size()))) {
        out.state = State::Bad;
        return out;
    }
    // Returned as constructed, so this leans on the state a new Parsed starts with.
    if (in.size() < 16) return out;
    const auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in[i])); };
    const unsigned version = at(12) >> 4, command = at(12) & 15, family = at(13) >> 4, transport = at(13) & 15;
    // High byte first: 0x01 0x02 is 258. The 16 bytes up to here are not counted in it.
    const std::size_t length = at(14) * 256 + at(15);
    out.state = State::Bad;
    // Judged before waiting for the body, so a bad header is refused at its sixteenth byte.
    if (version != 2 || command > 1 || family > 3 || transport > 2 || 16 + length > proxy::MaxV2) return out;
    if (in.size() < 16 + length) {
        out.state = State::NeedMore;
        return out;
    }
    // Other accepted combinations end as Done without a source, their body still counted in the
    // length.
    if (command == 1 && transport == 1 && family == 1) {
        // Two 4-byte addresses and two 2-byte ports make 12; the source port follows both
        // addresses, at 16 + 8 = 24. A longer body is accepted.
        if (length < 12) return out;
        out.source = proxy::Source{Numeric(AF_INET, in.data() + 16), static_cast<int>(at(24) * 256 + at(25))};
    } else if (command == 1 && transport == 1 && family == 2) {
        // Likewise 16 + 16 + 2 + 2 = 36, with the source port at 16 + 32 = 48.
        if (length < 36) return out;
        out.source = proxy::Source{Numeric(AF_INET6, in.data() + 16), static_cast<int>(at(48) * 256 + at(49))};
    }
    out.state = State::Done;
    out.length = 16 + length;
    return out;
}

void Same(const proxy::Parsed& got, const proxy::Parsed& want) {
    FUZZ_CHECK(got.state == want.state);
    if (got.state != State::Done) return;
    FUZZ_CHECK(got.length == want.length);
    FUZZ_CHECK(got.source.has_value() == want.source.has_value());
    if (got.source) FUZZ_CHECK(got.source->address == want.source->address && got.source->port == want.source->port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    // Inputs starting with a byte below 0x80 are read as a version 1 line,
    // the others after the version 2 signature, so that both are reached.
    std::string input;
    if (size > 0 && bytes[0] >= 0x80) input = Signature;
    input.append(reinterpret_cast<const char*>(bytes) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
    // First bytes from 0x40 to 0x7F add no prefix, so the rest is parsed as it stands.
    if (size > 0 && bytes[0] < 0x40) input = "PROXY " + input;
    const proxy::Parsed parsed = proxy::Parse(input);
    Same(parsed, Plain(input));
    if (parsed.state == State::Done) {
        // Bytes after the header must not change the result, and the header less its last byte
        // must still be incomplete.
        Same(proxy::Parse(std::string_view(input).substr(0, parsed.length)), parsed);
        FUZZ_CHECK(proxy::Parse(std::string_view(input).substr(0, parsed.length - 1)).state == State::NeedMore);
    }
    if (parsed.state == State::NeedMore) {
        for (std::size_t n = 0; n < input.size(); ++n) {
            FUZZ_CHECK(proxy::Parse(std::string_view(input).substr(0, n)).state == State::NeedMore);
        }
    }
    return 0;
}
