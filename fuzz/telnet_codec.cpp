// The modem's telnet codec on arbitrary bytes both ways, read in pieces of
// any size. Checked against a plain reading of the protocol, a byte at a
// time: what reaches the line is the caller's data with IAC IAC undoubled,
// negotiation and subnegotiation removed and the NUL after a CR dropped
// while the caller's BINARY is off; every answer is a whole option command,
// one at most for each request, agreeing only to what the modem offers; and
// what reaches the caller is the data with every 0xFF doubled (and a NUL
// after a lone CR while ours is off), which reads back as the data itself.
// One answer at most for each request is what keeps two ends from looping.
// The terminal type and window size the codec hears are those a plain
// reading of the subnegotiations gives, from a client that agreed to send
// them; the only subnegotiation it sends is the request for the type.
//
// Input: the first byte picks the size of the pieces (its low nibble, 0 for
// all at once) and, in its high bit, whether the offers were sent first;
// the rest comes from the network and, the same bytes again, from the line.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/telnet/telnet_codec.h"

namespace {

namespace telnet = vmodem::telnet;

bool IsVerb(unsigned char byte) {
    return byte == telnet::Will || byte == telnet::Wont || byte == telnet::Do || byte == telnet::Dont;
}

// The protocol read a byte at a time, keeping only what the data needs: the
// state of the caller's BINARY, which decides whether CR NUL is CR.
class PlainReader {
public:
    // Appends the data; counts the option requests seen.
    void Read(std::string_view bytes, std::string& data) {
        for (const char ch : bytes) {
            const auto byte = static_cast<unsigned char>(ch);
            switch (state_) {
                case State::Data:
                    if (byte == telnet::Iac) {
                        state_ = State::Iac;
                    } else if (afterCr_ && byte == 0) {
                        afterCr_ = false;
                    } else {
                        afterCr_ = byte == '\r' && !binary_;
                        data += ch;
                    }
                    break;
                case State::Iac:
                    state_ = State::Data;
                    if (byte == telnet::Iac) {
                        afterCr_ = false;
                        data += ch;
                    } else if (IsVerb(byte)) {
                        verb_ = byte;
                        state_ = State::Option;
                    } else if (byte == telnet::Sb) {
                        state_ = State::Sub;
                    }
                    break;
                case State::Option:
                    ++requests;
                    if (byte == telnet::Binary && verb_ == telnet::Will) binary_ = true;
                    if (byte == telnet::Binary && verb_ == telnet::Wont) binary_ = false;
                    if (byte == telnet::TerminalType && verb_ == telnet::Will) {
                        typeAgreed_ = true;
                        ++typeOffers;
                    }
                    if (byte == telnet::TerminalType && verb_ == telnet::Wont) typeAgreed_ = false;
                    if (byte == telnet::WindowSize && verb_ == telnet::Will) sizeAgreed_ = true;
                    if (byte == telnet::WindowSize && verb_ == telnet::Wont) sizeAgreed_ = false;
                    state_ = State::Data;
                    break;
                case State::Sub:
                    if (byte == telnet::Iac) {
                        state_ = State::SubIac;
                    } else {
                        sub_ += ch;
                    }
                    break;
                case State::SubIac:
                    if (byte == telnet::Se) {
                        state_ = State::Data;
                        Heard();
                        sub_.clear();
                    } else {
                        if (byte == telnet::Iac) sub_ += ch;
                        state_ = State::Sub;
                    }
                    break;
            }
        }
    }

    bool Binary() const { return binary_; }
    std::size_t requests = 0;
    std::size_t typeOffers = 0;
    std::string terminal;
    int columns = 0, rows = 0;

private:
    // A whole subnegotiation: the type after IS, the size as four bytes.
    void Heard() {
        if (sub_.empty() || sub_.size() > telnet::MaxSubnegotiation) return;
        const auto option = static_cast<unsigned char>(sub_[0]);
        if (option == telnet::TerminalType && typeAgreed_ && sub_.size() >= 2 && sub_[1] == telnet::Is) {
            std::string name;
            for (std::size_t i = 2; i < sub_.size() && name.size() < telnet::MaxTerminalType; ++i) {
                const auto byte = static_cast<unsigned char>(sub_[i]);
                if (byte > ' ' && byte < 0x7F) name += static_cast<char>(std::tolower(byte));
            }
            if (!name.empty()) terminal = name;
        } else if (option == telnet::WindowSize && sizeAgreed_ && sub_.size() == 5) {
            const auto at = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(sub_[i])); };
            columns = at(1) * 256 + at(2);
            rows = at(3) * 256 + at(4);
        }
    }

    enum class State { Data, Iac, Option, Sub, SubIac };
    std::string sub_;
    bool typeAgreed_ = false, sizeAgreed_ = false;
    State state_ = State::Data;
    unsigned char verb_ = 0;
    bool binary_ = false;
    bool afterCr_ = false;
};

const std::string TypeRequest{static_cast<char>(telnet::Iac),          static_cast<char>(telnet::Sb),
                              static_cast<char>(telnet::TerminalType), static_cast<char>(telnet::Send),
                              static_cast<char>(telnet::Iac),          static_cast<char>(telnet::Se)};

// Every answer is IAC, a verb and an option; DO only for what the modem
// accepts of the caller, WILL only for what it offers. The request for the
// terminal type is counted in `typeRequests`, not as an answer.
std::size_t CheckAnswers(std::string_view reply, std::size_t* typeRequests = nullptr) {
    std::size_t answers = 0;
    for (std::size_t i = 0; i < reply.size();) {
        if (reply.substr(i, TypeRequest.size()) == TypeRequest) {
            FUZZ_CHECK(typeRequests != nullptr);
            ++*typeRequests;
            i += TypeRequest.size();
            continue;
        }
        FUZZ_CHECK(i + 3 <= reply.size());
        const auto verb = static_cast<unsigned char>(reply[i + 1]);
        const auto option = static_cast<unsigned char>(reply[i + 2]);
        FUZZ_CHECK(static_cast<unsigned char>(reply[i]) == telnet::Iac && IsVerb(verb));
        if (verb == telnet::Do) {
            FUZZ_CHECK(option == telnet::Binary || option == telnet::SuppressGoAhead ||
                       option == telnet::TerminalType || option == telnet::WindowSize);
        }
        if (verb == telnet::Will) {
            FUZZ_CHECK(option == telnet::Binary || option == telnet::SuppressGoAhead || option == telnet::Echo);
        }
        ++answers;
        i += 3;
    }
    return answers;
}

std::string PlainEncode(std::string_view data, bool binary) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out += data[i];
        if (static_cast<unsigned char>(data[i]) == telnet::Iac) out += data[i];
        if (data[i] == '\r' && !binary && (i + 1 == data.size() || data[i + 1] != '\n')) out += '\0';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = bytes[0] & 0x0F;
    const bool offered = (bytes[0] & 0x80) != 0;
    const std::string_view input(reinterpret_cast<const char*>(bytes + 1), size - 1);

    telnet::Codec codec;
    if (offered) CheckAnswers(codec.Start());
    PlainReader plain;
    std::string data, expected;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
        const std::string_view chunk = input.substr(at, length);
        at += length;

        std::string reply;
        const std::size_t before = plain.requests;
        const std::size_t offersBefore = plain.typeOffers;
        codec.Decode(chunk, data, reply);
        plain.Read(chunk, expected);
        FUZZ_CHECK(data == expected);
        std::size_t typeRequests = 0;
        FUZZ_CHECK(CheckAnswers(reply, &typeRequests) <= plain.requests - before);
        FUZZ_CHECK(typeRequests <= plain.typeOffers - offersBefore);
        FUZZ_CHECK(codec.ReceivesBinary() == plain.Binary());
        FUZZ_CHECK(codec.Terminal() == plain.terminal);
        FUZZ_CHECK(codec.Columns() == plain.columns && codec.Rows() == plain.rows);

        // The same bytes as the line's data, to the caller.
        std::string network;
        codec.Encode(chunk, network);
        FUZZ_CHECK(network == PlainEncode(chunk, codec.SendsBinary()));
        std::string back;
        PlainReader caller;
        if (codec.SendsBinary()) caller.Read(std::string("\xFF\xFB") + '\0', back);  // the caller sees our WILL BINARY
        caller.Read(network, back);
        FUZZ_CHECK(back == chunk);
    }
    return 0;
}
