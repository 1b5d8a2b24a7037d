/*
 * Sorts a stream of key bytes into pieces that are either raw text or cursor keys with modifiers.
 * Feed runs each byte through a small state machine whose state is pending_, empty outside a
 * sequence; finished pieces gather in ready_ until Take empties it. Because a lone Esc looks like
 * the start of a sequence, the caller has to call Expire once Deadline has passed, or it stays
 * held.
 */
#include "platform/posix/child_keys.h"

#include <utility>

namespace posix {

void ChildKeys::Feed(std::span<const uint8_t> bytes, Clock::time_point now) {
    for (const uint8_t byte : bytes) Byte(byte);
    lastByte_ = now;
}

void ChildKeys::Expire(Clock::time_point now) {
    if (!pending_.empty() && now - lastByte_ >= EscapeWait) {
        Raw(pending_);
        pending_.clear();
    }
}

std::optional<ChildKeys::Clock::time_point> ChildKeys::Deadline() const {
    if (pending_.empty()) return std::nullopt;
    return lastByte_ + EscapeWait;
}

std::vector<ChildKeys::Piece> ChildKeys::Take() { return std::exchange(ready_, {}); }

void ChildKeys::Raw(std::string_view bytes) {
    if (bytes.empty()) return;
    // Adjoining raw bytes join into one piece, but never across a cursor key, so the order of
    // arrival is kept.
    if (!ready_.empty() && !ready_.back().key)
        ready_.back().bytes += bytes;
    else
        ready_.push_back(Piece{std::string(bytes), std::nullopt, 0});
}

void ChildKeys::Byte(uint8_t byte) {
    constexpr uint8_t Esc = 0x1B;
    constexpr std::size_t LongestSequence = 32;
    if (pending_.empty()) {
        if (byte == Esc)
            pending_.push_back(static_cast<char>(byte));
        else
            Raw(std::string_view(reinterpret_cast<const char*>(&byte), 1));
        return;
    }
    if (pending_.size() == 1) {
        if (byte == '[' || byte == 'O') {
            pending_.push_back(static_cast<char>(byte));
            return;
        }
        // Esc and a key: Alt with that key, or two Escs.
        Raw(pending_);
        pending_.clear();
        // With pending_ now empty this goes only one level deep: after Esc Esc the first is passed
        // on and the second starts a new sequence.
        Byte(byte);
        return;
    }
    const bool ss3 = pending_[1] == 'O';
    if (!ss3 && byte >= 0x20 && byte <= 0x3F) {  // parameters and intermediates
        pending_.push_back(static_cast<char>(byte));
        if (pending_.size() > LongestSequence) {
            Raw(pending_);
            pending_.clear();
        }
        return;
    }
    if (byte >= 0x40 && byte <= 0x7E) {
        pending_.push_back(static_cast<char>(byte));
        Sequence();
        pending_.clear();
        return;
    }
    // Not a sequence after all: pass what there was, then look at the byte.
    Raw(pending_);
    pending_.clear();
    Byte(byte);
}

void ChildKeys::Sequence() {
    const std::string_view sequence(pending_);
    const char final = sequence.back();
    // Drops the two-byte introducer and the final byte; Byte calls only with at least three bytes,
    // so the length cannot wrap.
    const std::string_view parameters = sequence.substr(2, sequence.size() - 3);
    if (sequence[1] == '[') {
        // KORVEX's own modes: SGR mouse reports and paste brackets.
        if (!parameters.empty() && parameters.front() == '<' && (final == 'M' || final == 'm')) return;
        if (final == '~' && (parameters == "200" || parameters == "201")) return;
    }
    // The order must match CursorKey, since the index found is cast to it.
    static constexpr std::string_view Finals = "ABCDHF";
    const std::size_t which = Finals.find(final);
    if (which == std::string_view::npos) {
        Raw(sequence);
        return;
    }
    uint8_t modifiers = 0;
    if (!parameters.empty()) {
        // CSI 1 ; m X: xterm's modifier parameter is 1 + the modifier bits.
        if (!parameters.starts_with("1;") || parameters.size() != 3 || parameters[2] < '2' || parameters[2] > '8') {
            Raw(sequence);
            return;
        }
        // For ESC [ 1 ; 5 A the digit gives '5' - '1' = 4, bit 2: Ctrl with Up.
        modifiers = static_cast<uint8_t>(parameters[2] - '1');
    }
    ready_.push_back(Piece{std::string(), static_cast<CursorKey>(which), modifiers});
}

}  // namespace posix
