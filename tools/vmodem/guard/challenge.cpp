/*
 * Passes a caller who sends two Esc bytes in a row within the time limit, and settles once on
 * passed or failed.
 */
#include "tools/vmodem/guard/challenge.h"

namespace vmodem {

namespace {
constexpr unsigned char Esc = 0x1B;
}

Challenge::Challenge(std::chrono::steady_clock::time_point start) : start_(start) {}

Challenge::State Challenge::Feed(std::span<const unsigned char> bytes, std::chrono::steady_clock::time_point now) {
    // Time comes first: a second Esc at 20 seconds or later fails.
    if (Check(now) != State::Pending) return state_;
    for (const unsigned char byte : bytes) {
        // The count outlasts the call, so the two Esc may come in separate reads.
        escapes_ = byte == Esc ? escapes_ + 1 : 0;
        if (escapes_ == 2) {
            state_ = State::Passed;
            break;
        }
    }
    return state_;
}

Challenge::State Challenge::Check(std::chrono::steady_clock::time_point now) {
    if (state_ == State::Pending && now - start_ >= TimeLimit) state_ = State::Failed;
    return state_;
}

}  // namespace vmodem
