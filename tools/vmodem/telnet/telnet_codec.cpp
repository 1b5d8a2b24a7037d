/*
 * Turns a telnet byte stream into caller data and back. Decode is a state machine whose position
 * lives in members, so a command cut off at the end of one call goes on in the next. It hands
 * option requests to Negotiate, which appends answers to reply, and finished subnegotiations to
 * Subnegotiation, which stores the terminal type and window size and raises news_. Start marks its
 * offers as pending, so that the client's answers settle them without another reply. Encode reads
 * only the BINARY state that this negotiation leaves behind.
 */
#include "tools/vmodem/telnet/telnet_codec.h"

#include <algorithm>

namespace vmodem::telnet {

namespace {

// The IAC here is a command and stays single. What Start and Decode produce for the network must
// therefore not pass through Encode, which would double it.
void Command(std::string& out, unsigned char verb, unsigned char option) {
    out += static_cast<char>(Iac);
    out += static_cast<char>(verb);
    out += static_cast<char>(option);
}

// Where the next byte with a meaning of its own is, from `from` on: IAC, and
// CR unless the direction is binary. Found with memchr, a run at a time.
std::size_t NextSpecial(std::string_view text, std::size_t from, bool binary) {
    const std::size_t iac = text.find(static_cast<char>(Iac), from);
    if (binary) return iac;
    // npos is the largest size_t, so min picks whichever byte was found, and gives npos only when
    // neither was.
    return std::min(iac, text.find('\r', from));
}

}  // namespace

bool Codec::WeOffer(unsigned char option) { return option == Echo || option == SuppressGoAhead || option == Binary; }

// Echo is missing here though WeOffer has it: we may echo for the client, but a client offering to
// echo gets DONT.
bool Codec::WeAccept(unsigned char option) {
    return option == Binary || option == SuppressGoAhead || option == TerminalType || option == WindowSize;
}

std::optional<std::string> TerminalTypeOf(std::string_view body) {
    std::string name;
    for (const char ch : body) {
        // Bytes from 0x80 up are dropped whether char is signed (negative, so below the blank) or
        // unsigned (above '~').
        if (ch <= ' ' || ch > '~') continue;
        if (name.size() == MaxTerminalType) break;
        name += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::pair<int, int>> WindowSizeOf(std::string_view body) {
    if (body.size() != 4) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(body[i])); };
    // High byte first: 0 80 0 24 gives {80, 24}, and 1 44 gives 300.
    return std::pair{byte(0) * 256 + byte(1), byte(2) * 256 + byte(3)};
}

std::string Codec::Start() {
    std::string offers;
    for (unsigned char option : {Echo, SuppressGoAhead, Binary}) {
        // Only an option still at No is offered, so a second call does not repeat an offer that is
        // pending or agreed.
        if (options_[option].us != State::No) continue;
        options_[option].us = State::WantYes;
        Command(offers, Will, option);
    }
    for (unsigned char option : {Binary, TerminalType, WindowSize}) {
        if (options_[option].him != State::No) continue;
        options_[option].him = State::WantYes;
        Command(offers, Do, option);
    }
    return offers;
}

// WILL and WONT move the client's side (him), DO and DONT ours (us). After Start, WILL BINARY
// finds WantYes and becomes Yes silently, since it answers our DO; the same WILL again finds Yes
// and does nothing. A reply there could set both ends answering each other forever.
void Codec::Negotiate(unsigned char verb, unsigned char option, std::string& reply) {
    Option& state = options_[option];
    switch (verb) {
        case Will:
            if (state.him == State::No) {
                // A refused option stays at No, so a repeated WILL for it is refused again.
                state.him = WeAccept(option) ? State::Yes : State::No;
                Command(reply, WeAccept(option) ? Do : Dont, option);
                if (WeAccept(option)) Agreed(option, reply);
            } else if (state.him == State::WantNo) {
                state.him = State::No;  // DONT answered by WILL: the client is wrong, stay off
            } else if (state.him == State::WantYes) {
                state.him = State::Yes;
                Agreed(option, reply);
            }
            break;
        case Wont:
            if (state.him == State::Yes) {
                state.him = State::No;
                Command(reply, Dont, option);
            } else if (state.him != State::No) {
                // A refusal of our pending request; it is already the answer, so nothing is sent
                // back.
                state.him = State::No;
            }
            break;
        case Do:
            if (state.us == State::No) {
                state.us = WeOffer(option) ? State::Yes : State::No;
                Command(reply, WeOffer(option) ? Will : Wont, option);
            } else if (state.us == State::WantNo) {
                state.us = State::No;
            } else if (state.us == State::WantYes) {
                // The client took up an offer from Start. For BINARY, Encode stops padding CR from
                // here on.
                state.us = State::Yes;
            }
            break;
        case Dont:
            if (state.us == State::Yes) {
                state.us = State::No;
                Command(reply, Wont, option);
            } else if (state.us != State::No) {
                state.us = State::No;
            }
            break;
        default: break;
    }
}

void Codec::Agreed(unsigned char option, std::string& reply) {
    // The client will tell its terminal type once asked; its window size
    // it sends unasked.
    if (option != TerminalType) return;
    // Sends 255 250 24 1 255 240. Negotiate calls this only when the client's side turns to Yes,
    // so the question goes out once for each agreement.
    reply += static_cast<char>(Iac);
    reply += static_cast<char>(Sb);
    reply += static_cast<char>(TerminalType);
    reply += static_cast<char>(Send);
    reply += static_cast<char>(Iac);
    reply += static_cast<char>(Se);
}

void Codec::Subnegotiation() {
    // An overlong subnegotiation is dropped whole rather than read cut short; an empty one has no
    // option byte to look at.
    if (subTooLong_ || sub_.empty()) return;
    const auto option = static_cast<unsigned char>(sub_[0]);
    // Only what the client agreed to perform is heard.
    if (options_[option].him != State::Yes) return;
    const std::string_view body = std::string_view(sub_).substr(1);
    if (option == TerminalType && !body.empty() && static_cast<unsigned char>(body[0]) == Is) {
        // A repeated or unusable name leaves terminal_ and news_ as they were.
        if (std::optional<std::string> name = TerminalTypeOf(body.substr(1)); name && *name != terminal_) {
            terminal_ = std::move(*name);
            news_ = true;
        }
    } else if (option == WindowSize) {
        if (std::optional<std::pair<int, int>> size = WindowSizeOf(body);
            size && (size->first != columns_ || size->second != rows_)) {
            columns_ = size->first;
            rows_ = size->second;
            news_ = true;
        }
    }
}

void Codec::Decode(std::string_view network, std::string& data, std::string& reply) {
    data.reserve(data.size() + network.size());
    for (std::size_t i = 0; i < network.size(); ++i) {
        // Plain data goes over in runs, up to the next byte with a meaning
        // of its own: a transfer is almost all runs.
        if (parse_ == Parse::Data && !afterCr_) {
            // BINARY is looked up afresh for each run, because a command earlier in the same
            // buffer may have switched it. min turns npos into the end of the buffer.
            const std::size_t end = std::min(NextSpecial(network, i, ReceivesBinary()), network.size());
            data.append(network, i, end - i);
            if (end == network.size()) break;
            // The special byte itself is handled below in this same pass; the run before it may be
            // empty.
            i = end;
        }
        const char ch = network[i];
        const auto byte = static_cast<unsigned char>(ch);
        switch (parse_) {
            case Parse::Data:
                // Tested before afterCr_, which therefore outlives a command: in CR, IAC NOP, NUL
                // the NUL is still dropped as padding.
                if (byte == Iac) {
                    parse_ = Parse::Iac;
                    break;
                }
                // NVT: a CR is followed by LF or NUL; the NUL is only padding.
                if (afterCr_ && byte == 0) {
                    afterCr_ = false;
                    break;
                }
                // The CR is passed on at once and only remembered, so CR NUL gives CR, CR LF gives
                // both, and a pair split across two calls works too.
                afterCr_ = byte == '\r' && !ReceivesBinary();
                data += ch;
                break;
            case Parse::Iac:
                if (byte == Iac) {
                    // An escaped 0xFF is the byte after the CR, so a NUL that follows it is data.
                    afterCr_ = false;
                    data += ch;
                    parse_ = Parse::Data;
                } else if (byte == Will || byte == Wont || byte == Do || byte == Dont) {
                    verb_ = byte;
                    parse_ = Parse::Verb;
                } else if (byte == Sb) {
                    parse_ = Parse::Sub;
                    sub_.clear();
                    subTooLong_ = false;
                } else {
                    // A break is for the line, out of the data; NOP, GA, AYT
                    // ... are nothing for it.
                    if (byte == Brk) break_ = true;
                    parse_ = Parse::Data;
                }
                break;
            case Parse::Verb:
                Negotiate(verb_, byte, reply);
                parse_ = Parse::Data;
                break;
            case Parse::Sub:
                if (byte == Iac) {
                    parse_ = Parse::SubIac;
                } else if (sub_.size() < MaxSubnegotiation) {
                    sub_ += ch;
                } else {
                    // Bytes past the limit are discarded, but the state stays until IAC SE, so the
                    // rest does not spill into the data.
                    subTooLong_ = true;
                }
                break;
            case Parse::SubIac:
                // IAC SE ends it; IAC IAC is a data byte inside it.
                if (byte == Se) {
                    parse_ = Parse::Data;
                    Subnegotiation();
                    break;
                }
                // Any byte other than SE resumes the subnegotiation. A window 255 columns wide
                // arrives as 0 255 255 0 24 and is stored as 0 255 0 24; IAC before some other
                // byte is dropped along with it.
                parse_ = Parse::Sub;
                if (byte == Iac) {
                    if (sub_.size() < MaxSubnegotiation) {
                        sub_ += ch;
                    } else {
                        subTooLong_ = true;
                    }
                }
                break;
        }
    }
}

void Codec::Encode(std::string_view data, std::string& network) const {
    // IAC is doubled; without BINARY a CR that no LF follows is padded with
    // NUL. Everything between goes over in runs.
    const bool binary = SendsBinary();
    network.reserve(network.size() + data.size() + 8);
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = NextSpecial(data, start, binary);
        if (at == std::string_view::npos) break;
        // The run includes the special byte itself, and its second byte is added next: 'a' 255 CR
        // 'b' becomes 'a' 255 255 CR NUL 'b', while CR LF goes through unchanged. A CR at the very
        // end of data gets its NUL at once, as nothing is carried over to the next call.
        network.append(data, start, at + 1 - start);
        if (static_cast<unsigned char>(data[at]) == Iac)
            network += data[at];
        else if (at + 1 >= data.size() || data[at + 1] != '\n')
            network += '\0';
        start = at + 1;
    }
    network.append(data, start);
}

}  // namespace vmodem::telnet
