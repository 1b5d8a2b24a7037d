/*
 * Turns control lines and data into the escaped byte stream of a null-modem port and back; the
 * escape state kept between calls to Feed lets a pair split over two reads decode as one.
 */
#include "tools/vmodem/emulator/null_modem.h"

namespace vmodem {

NullModemStatus StatusOf(std::uint8_t byte) {
    return {(byte & NullModemRts) != 0, (byte & NullModemDtr) != 0, (byte & NullModemBreak) != 0};
}

std::string StatusBytes(const NullModemStatus& status) {
    std::uint8_t byte = 0;
    if (status.rts) byte |= NullModemRts;
    if (status.dtr) byte |= NullModemDtr;
    if (status.brk) byte |= NullModemBreak;
    return {static_cast<char>(NullModemEscape), static_cast<char>(byte)};
}

std::string EscapeData(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char ch : data) {
        out.push_back(ch);
        if (static_cast<unsigned char>(ch) == NullModemEscape) out.push_back(ch);
    }
    return out;
}

std::vector<NullModemPiece> NullModemDecoder::Feed(std::string_view bytes) {
    // The last piece is the open one, and a status closes it: 0xFF 0x03 0x41 gives an empty piece
    // with RTS and DTR, then one holding "A".
    std::vector<NullModemPiece> pieces(1);
    for (char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (escaped_) {
            escaped_ = false;
            if (byte == NullModemEscape) {
                pieces.back().data.push_back(ch);
            } else {
                pieces.back().status = StatusOf(byte);
                pieces.emplace_back();
            }
        } else if (byte == NullModemEscape) {
            escaped_ = true;
        } else {
            pieces.back().data.push_back(ch);
        }
    }
    // The open piece is empty when the bytes end on a status or a lone escape.
    if (pieces.back().data.empty()) pieces.pop_back();
    return pieces;
}

}  // namespace vmodem
