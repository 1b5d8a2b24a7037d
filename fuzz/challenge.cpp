// The Esc challenge a caller must pass before a line rings, on arbitrary
// bytes in pieces at any times. Checked against the rule itself: the caller
// passes at the second of two Esc in a row (across pieces too) that come
// before the time limit, fails once the limit has passed first, and stays
// as decided whatever comes after.
//
// Input: the bytes the caller sends; FE nn is a pause of nn tenths of a
// second (FE FE sends FE itself), between pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/guard/challenge.h"

namespace {

using vmodem::Challenge;
using Clock = std::chrono::steady_clock;

class PlainChallenge {
public:
    explicit PlainChallenge(Clock::time_point start) : start_(start) {}

    Challenge::State Feed(const std::vector<unsigned char>& bytes, Clock::time_point now) {
        Check(now);
        for (const unsigned char byte : bytes) {
            if (state_ != Challenge::State::Pending) break;
            if (byte == 0x1B && lastWasEsc_) state_ = Challenge::State::Passed;
            lastWasEsc_ = byte == 0x1B;
        }
        return state_;
    }

    Challenge::State Check(Clock::time_point now) {
        if (state_ == Challenge::State::Pending && now >= start_ + Challenge::TimeLimit) {
            state_ = Challenge::State::Failed;
        }
        return state_;
    }

private:
    Clock::time_point start_;
    Challenge::State state_ = Challenge::State::Pending;
    bool lastWasEsc_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    Clock::time_point now{};
    Challenge challenge(now);
    PlainChallenge plain(now);
    FUZZ_CHECK(challenge.Deadline() == now + Challenge::TimeLimit);
    std::vector<unsigned char> piece;
    const auto send = [&] {
        const Challenge::State state = challenge.Feed(piece, now);
        FUZZ_CHECK(state == plain.Feed(piece, now));
        piece.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == 0xFE && i + 1 < size && bytes[i + 1] != 0xFE) {
            send();
            now += std::chrono::milliseconds(100) * bytes[++i];
            FUZZ_CHECK(challenge.Check(now) == plain.Check(now));
        } else {
            if (bytes[i] == 0xFE && i + 1 < size) ++i;
            piece.push_back(bytes[i]);
        }
    }
    send();
    now += Challenge::TimeLimit;
    FUZZ_CHECK(challenge.Check(now) == plain.Check(now));
    FUZZ_CHECK(challenge.Check(now) != Challenge::State::Pending);
    return 0;
}
