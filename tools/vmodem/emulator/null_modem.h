#pragma once
// The line of an emulator's null-modem serial port (DOSBox's nullmodem
// with transparent:0, and its descendants): data bytes on a TCP stream,
// 0xFF escaping a status byte that carries the sender's RTS (bit 0), DTR
// (bit 1) and a break (bit 2); 0xFF 0xFF is a data 0xFF. The receiving
// emulator sees the sender's RTS as its CTS and the sender's DTR as its
// DSR. Pure: bytes in, data and statuses out, in their order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

inline constexpr unsigned char NullModemEscape = 0xFF;
inline constexpr std::uint8_t NullModemRts = 0x01;
inline constexpr std::uint8_t NullModemDtr = 0x02;
inline constexpr std::uint8_t NullModemBreak = 0x04;

// The control lines a status byte carries.
struct NullModemStatus {
    bool rts = false;
    bool dtr = false;
    bool brk = false;
    bool operator==(const NullModemStatus&) const = default;
};

NullModemStatus StatusOf(std::uint8_t byte);
// 0xFF and the status byte.
std::string StatusBytes(const NullModemStatus& status);
// Data with every 0xFF doubled.
std::string EscapeData(std::string_view data);

// What one piece of the stream holds: data, then the status that ended it
// (none for the data at the end of what was fed).
struct NullModemPiece {
    std::string data;
    std::optional<NullModemStatus> status;
};

class NullModemDecoder {
public:
    // An escape at the end of one read belongs to the next.
    std::vector<NullModemPiece> Feed(std::string_view bytes);
    bool InEscape() const { return escaped_; }

private:
    bool escaped_ = false;
};

}  // namespace vmodem
