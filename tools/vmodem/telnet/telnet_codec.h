#pragma once
// Telnet for a modem's caller, as a pure codec: bytes from the network go in
// and come out as the caller's data plus the answers the network must get;
// data for the caller goes in and comes out as telnet. 8-bit clean: 0xFF is
// doubled and undoubled, negotiation and subnegotiation never reach the
// data, also when a command is split across reads.
//
// The modem offers WILL ECHO, WILL SUPPRESS-GO-AHEAD and BINARY both ways,
// so that a plain telnet client gives a character-at-a-time session. Options
// follow the "Q method" (RFC 1143) without its queue: a request is answered
// only when it changes the state, so two ends never loop.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmodem::telnet {

inline constexpr unsigned char Se = 240;
inline constexpr unsigned char Sb = 250;
inline constexpr unsigned char Will = 251;
inline constexpr unsigned char Wont = 252;
inline constexpr unsigned char Do = 253;
inline constexpr unsigned char Dont = 254;
inline constexpr unsigned char Iac = 255;

inline constexpr unsigned char Binary = 0;
inline constexpr unsigned char Echo = 1;
inline constexpr unsigned char SuppressGoAhead = 3;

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

private:
    enum class State : std::uint8_t { No, Yes, WantNo, WantYes };
    struct Option {
        State us = State::No;   // we perform it (WILL)
        State him = State::No;  // the client performs it (DO)
    };
    enum class Parse : std::uint8_t { Data, Iac, Verb, Sub, SubIac };

    void Negotiate(unsigned char verb, unsigned char option, std::string& reply);
    static bool WeOffer(unsigned char option);
    static bool WeAccept(unsigned char option);

    std::array<Option, 256> options_{};
    Parse parse_ = Parse::Data;
    unsigned char verb_ = 0;
    bool afterCr_ = false;  // a CR passed while the client's BINARY was off
};

}  // namespace vmodem::telnet
