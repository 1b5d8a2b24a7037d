#pragma once
// Telnet for a modem's caller, as a pure codec: bytes from the network go in
// and come out as the caller's data plus the answers the network must get;
// data for the caller goes in and comes out as telnet. 8-bit clean: 0xFF is
// doubled and undoubled, negotiation and subnegotiation never reach the
// data, also when a command is split across reads.
//
// The modem offers WILL ECHO, WILL SUPPRESS-GO-AHEAD and BINARY both ways,
// so that a plain telnet client gives a character-at-a-time session, and
// asks for the client's TERMINAL-TYPE (RFC 1091) and window size (NAWS,
// RFC 1073); a client that refuses either goes on without. Options
// follow the "Q method" (RFC 1143) without its queue: a request is answered
// only when it changes the state, so two ends never loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vmodem::telnet {

inline constexpr unsigned char Se = 240;
inline constexpr unsigned char Brk = 243;
inline constexpr unsigned char Sb = 250;
inline constexpr unsigned char Will = 251;
inline constexpr unsigned char Wont = 252;
inline constexpr unsigned char Do = 253;
inline constexpr unsigned char Dont = 254;
inline constexpr unsigned char Iac = 255;

inline constexpr unsigned char Binary = 0;
inline constexpr unsigned char Echo = 1;
inline constexpr unsigned char SuppressGoAhead = 3;
inline constexpr unsigned char TerminalType = 24;
inline constexpr unsigned char WindowSize = 31;  // NAWS

// TERMINAL-TYPE's subnegotiation verbs.
inline constexpr unsigned char Is = 0;
inline constexpr unsigned char Send = 1;

// A subnegotiation longer than this is not read (none of ours is).
inline constexpr std::size_t MaxSubnegotiation = 64;
// RFC 1091's longest terminal type.
inline constexpr std::size_t MaxTerminalType = 40;

// The body of "IAC SB TERMINAL-TYPE IS ... IAC SE" (after IS): the name in
// lower case ("xterm-256color"), printable ASCII without blanks, at most
// MaxTerminalType; none when nothing is left.
std::optional<std::string> TerminalTypeOf(std::string_view body);
// The body of "IAC SB NAWS ... IAC SE": {columns, rows}, each 0 when the
// client leaves it open; none unless it is four bytes.
std::optional<std::pair<int, int>> WindowSizeOf(std::string_view body);

class Codec {
public:
    // The offers to send when the connection opens.
    std::string Start();

    // Bytes from the network: the caller's data is appended to `data`,
    // answers for the network to `reply`.
    void Decode(std::string_view network, std::string& data, std::string& reply);

    // The caller's data as telnet, appended to `network`.
    void Encode(std::string_view data, std::string& network) const;

    // BINARY in each direction: ours (we send binary) and theirs.
    bool SendsBinary() const { return options_[Binary].us == State::Yes; }
    bool ReceivesBinary() const { return options_[Binary].him == State::Yes; }
    bool Enabled(unsigned char option) const { return options_[option].us == State::Yes; }

    // What the client said of its terminal; empty or 0 until it says.
    const std::string& Terminal() const { return terminal_; }
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    // True once after the terminal type or the window size came or changed.
    bool TakeNews() { return std::exchange(news_, false); }
    // The caller sent a break (IAC BRK) since the last call.
    bool TakeBreak() { return std::exchange(break_, false); }

private:
    enum class State : std::uint8_t { No, Yes, WantNo, WantYes };
    struct Option {
        State us = State::No;   // we perform it (WILL)
        State him = State::No;  // the client performs it (DO)
    };
    enum class Parse : std::uint8_t { Data, Iac, Verb, Sub, SubIac };

    void Negotiate(unsigned char verb, unsigned char option, std::string& reply);
    void Agreed(unsigned char option, std::string& reply);
    void Subnegotiation();
    static bool WeOffer(unsigned char option);
    static bool WeAccept(unsigned char option);

    std::array<Option, 256> options_{};
    Parse parse_ = Parse::Data;
    unsigned char verb_ = 0;
    bool afterCr_ = false;  // a CR passed while the client's BINARY was off
    std::string sub_;       // the subnegotiation being read
    bool subTooLong_ = false;
    std::string terminal_;
    int columns_ = 0, rows_ = 0;
    bool news_ = false;
    bool break_ = false;
};

}  // namespace vmodem::telnet
