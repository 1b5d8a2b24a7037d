/*
 * Separates an rlogin client's bytes into its start strings, plain data and window sizes.
 * ParseStart keeps nothing and needs the bytes from the first one at each call. Decoder instead
 * takes each new piece once, holds back an unfinished message itself, and keeps the newest window
 * size until TakeWindow collects it.
 */
#include "tools/vmodem/rlogin/rlogin.h"

#include <array>
#include <utility>

namespace vmodem::rlogin {

namespace {

constexpr std::string_view Magic = "\xff\xffss";
constexpr std::size_t MessageLength = 12;  // the magic, rows, columns, x and y pixels

// High byte first: 0x01 0x2C gives 1 * 256 + 44 = 300. The casts keep bytes above 0x7F from
// counting as negative where char is signed.
int Number(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) * 256 + static_cast<unsigned char>(bytes[at + 1]);
}

}  // namespace

Start ParseStart(std::string_view received) {
    Start start;
    std::array<std::string_view, 4> fields;
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t nul = received.find('\0', at);
        if (nul == std::string_view::npos) {
            start.state = received.size() >= MaxStart ? Start::State::Bad : Start::State::NeedMore;
            return start;
        }
        fields[i] = received.substr(at, nul - at);
        at = nul + 1;
    }
    if (at > MaxStart || !fields[0].empty()) {
        start.state = Start::State::Bad;
        return start;
    }
    start.state = Start::State::Done;
    start.length = at;
    start.clientUser = std::string(fields[1]);
    // Without a slash find returns npos, and substr then keeps the whole string.
    start.terminal = std::string(fields[3].substr(0, fields[3].find('/')));
    return start;
}

void Decoder::Decode(std::string_view network, std::string& data) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::exchange(held_, {});
        joined.append(network);
        // The view now points into joined, which must therefore live outside this block.
        network = joined;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = network.find('\xff', from);
        if (at == std::string_view::npos) {
            data.append(network.substr(from));
            return;
        }
        data.append(network.substr(from, at - from));
        const std::string_view rest = network.substr(at);
        const std::size_t known = std::min(rest.size(), Magic.size());
        if (rest.substr(0, known) != Magic.substr(0, known)) {
            data += '\xff';  // an 0xFF of the caller's own
            // Moves on by one byte only, since a message may start at the next: in FF FF FF 's'
            // 's' the first FF is data and the second begins the magic.
            from = at + 1;
            continue;
        }
        if (rest.size() < MessageLength) {
            held_ = std::string(rest);  // a message, or its start: wait for the rest
            return;
        }
        window_ = Window{Number(rest, 4), Number(rest, 6)};
        from = at + MessageLength;
    }
}

std::optional<Window> Decoder::TakeWindow() { return std::exchange(window_, std::nullopt); }

}  // namespace vmodem::rlogin
