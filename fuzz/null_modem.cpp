// The emulator face's null-modem codec on arbitrary bytes from an emulator,
// read in pieces of any size. Checked against a plain reading of the line,
// made from the whole input at once by searching each escape: the data is
// every byte outside an escape with 0xFF 0xFF read as one 0xFF, and each
// other byte after an escape is a status whose bits 0, 1 and 2 are RTS,
// DTR and a break, in the order they came; an escape at the very end is
// still pending. Data escaped for the emulator reads back as itself.
//
// Input: the first byte picks the size of the pieces (its low nibble, 0 for
// all at once); the rest comes from the emulator.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/emulator/null_modem.h"

namespace {

// The line as text, one way only: data as it is but a data 0xFF as 0xFF
// 'd', each status as 0xFF and the digit of its three bits.
std::string Plain(std::string_view wire, bool& pending) {
    std::string shown;
    std::size_t at = 0;
    pending = false;
    for (;;) {
        const std::size_t escape = wire.find('\xff', at);
        shown.append(wire.substr(at, escape == std::string_view::npos ? std::string_view::npos : escape - at));
        if (escape == std::string_view::npos) return shown;
        if (escape + 1 == wire.size()) {
            pending = true;
            return shown;
        }
        const auto next = static_cast<unsigned char>(wire[escape + 1]);
        shown += '\xff';
        shown += next == 0xFF ? 'd' : static_cast<char>('0' + (next & 7));
        at = escape + 2;
    }
}

std::string Shown(const vmodem::NullModemPiece& piece) {
    std::string shown;
    for (const char ch : piece.data) {
        shown += ch;
        if (ch == '\xff') shown += 'd';
    }
    if (piece.status) {
        shown += '\xff';
        shown += static_cast<char>('0' + (piece.status->rts ? 1 : 0) + (piece.status->dtr ? 2 : 0) +
                                   (piece.status->brk ? 4 : 0));
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] & 0x0F;
    const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

    vmodem::NullModemDecoder decoder;
    std::string shown;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t count = step == 0 ? wire.size() : step;
        for (const vmodem::NullModemPiece& piece : decoder.Feed(wire.substr(at, count))) {
            FUZZ_CHECK(!piece.data.empty() || piece.status);
            shown += Shown(piece);
        }
        at += count;
    }
    bool pending = false;
    FUZZ_CHECK(shown == Plain(wire, pending));
    FUZZ_CHECK(decoder.InEscape() == pending);

    // Data for the emulator: never a status, and the same data back.
    const std::string escaped = vmodem::EscapeData(wire);
    vmodem::NullModemDecoder back;
    std::string decoded;
    for (const vmodem::NullModemPiece& piece : back.Feed(escaped)) {
        FUZZ_CHECK(!piece.status);
        decoded += piece.data;
    }
    FUZZ_CHECK(decoded == wire);
    FUZZ_CHECK(!back.InEscape());
    return 0;
}
