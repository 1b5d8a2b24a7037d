#include "tools/vmodem/commands/escape_guard.h"

namespace vmodem {

void EscapeGuard::Start(Clock::time_point now) {
    lastByte_ = now;
    count_ = 0;
}

void EscapeGuard::Data(std::string_view bytes, Clock::time_point now, unsigned escape, Clock::duration guard) {
    guard_ = guard;
    // A byte that is no escape character ends any count, whatever came
    // before it in the read: only the escape characters after the last such
    // byte are looked at one by one, so a transfer passes at memory speed.
    std::size_t tail = bytes.size();
    if (escape <= 127) {
        while (tail > 0 && static_cast<unsigned char>(bytes[tail - 1]) == escape) --tail;
    }
    if (tail > 0) {
        count_ = 0;
        lastByte_ = now;
        bytes.remove_prefix(tail);
    }
    for (char byte : bytes) {
        const bool isEscape = escape <= 127 && static_cast<unsigned char>(byte) == escape;
        if (isEscape && count_ > 0 && count_ < 3 && now - lastEscape_ < guard) {
            ++count_;
            lastEscape_ = now;
        } else if (isEscape && now - lastByte_ >= guard) {
            // After a silence an escape character starts the count afresh,
            // also when a run of them before it fell short ("++", a pause, "+++").
            count_ = 1;
            lastEscape_ = now;
        } else {
            count_ = 0;
        }
        lastByte_ = now;
    }
}

std::optional<EscapeGuard::Clock::time_point> EscapeGuard::Deadline() const {
    if (count_ != 3) return std::nullopt;
    return lastEscape_ + guard_;
}

bool EscapeGuard::Check(Clock::time_point now) {
    if (count_ != 3 || now - lastEscape_ < guard_) return false;
    count_ = 0;
    return true;
}

}  // namespace vmodem
