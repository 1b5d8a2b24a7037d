#pragma once
// Data at the CONNECT rate: speed / 10 characters a second (8 data bits,
// a start and a stop bit), as a token bucket that holds 20 ms of data so a
// paced call wakes the modem about fifty times a second, not once a byte.

#include <chrono>
#include <cstddef>

namespace vmodem {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    Pacer(long bitsPerSecond, Clock::time_point now);
    // How many characters may go now.
    std::size_t Allowance(Clock::time_point now);
    void Spend(std::size_t count);
    // When at least one more character may go.
    Clock::time_point Next() const;

private:
    double perSecond_;
    double capacity_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace vmodem
