#pragma once
// The "+++" escape from data mode, with its guard times: a second of
// silence (S12), three escape characters (S2) each within the guard time of
// the one before, and a second of silence after. The three characters are
// data like any other and go to the caller; only the silence after them
// turns them into the escape. So "a+++" in a stream, or "+++" inside a
// transfer, never escapes.

#include <chrono>
#include <optional>
#include <string_view>

namespace vmodem {

class EscapeGuard {
public:
    using Clock = std::chrono::steady_clock;

    // Data mode starts now (a CONNECT); the guard before counts from here.
    void Start(Clock::time_point now);
    // Bytes from the line in data mode. `escape` above 127 (as an unsigned
    // register) turns the escape off.
    void Data(std::string_view bytes, Clock::time_point now, unsigned escape, Clock::duration guard);
    // When a seen "+++" becomes the escape, if the line stays silent.
    std::optional<Clock::time_point> Deadline() const;
    // True once when the silence after "+++" has lasted the guard time.
    bool Check(Clock::time_point now);

private:
    Clock::time_point lastByte_{};
    Clock::time_point lastEscape_{};
    Clock::duration guard_{};
    int count_ = 0;
};

}  // namespace vmodem
