#include "platform/posix/clock.h"

#include <time.h>

#include <cerrno>
#include <ctime>

#include "platform/machine_hooks.h"

namespace posix {
namespace {

TickCounter machineTicks;

// The coarse clocks are read without asking the hardware: a fraction of the
// cost, at a resolution (a few milliseconds) far finer than a tick or the
// hundredths the time of day is given in. libfaketime moves them too.
struct timespec Realtime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// The local time of the second last asked for: the calendar work is done
// once a second, however often the time is read.
std::time_t cachedSecond = -1;
std::tm cachedLocal{};

std::tm LocalNow(long* nanoseconds) {
    const struct timespec now = Realtime();
    if (nanoseconds) *nanoseconds = now.tv_nsec;
    if (now.tv_sec != cachedSecond) {
        const std::time_t seconds = now.tv_sec;
        ::localtime_r(&seconds, &cachedLocal);
        cachedSecond = now.tv_sec;
    }
    return cachedLocal;
}

TickCounter::Duration CoarseResolution() {
    static const TickCounter::Duration resolution = [] {
        struct timespec res {};
        ::clock_getres(CLOCK_MONOTONIC_COARSE, &res);
        return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
    }();
    return resolution;
}

}  // namespace

void TickCounter::Start(Duration now) {
    started_ = true;
    start_ = now;
    delivered_ = 0;
    nextDue_ = start_ + TimeOfTick(1);
}

uint64_t TickCounter::TicksIn(Duration elapsed) {
    if (elapsed.count() <= 0) return 0;
    // 128 bits: nanoseconds times the timer rate outgrow 64 bits in days.
    const unsigned __int128 counts = static_cast<unsigned __int128>(elapsed.count()) * TimerHz;
    const unsigned __int128 perTick = static_cast<unsigned __int128>(CountsPerTick) * 1'000'000'000u;
    return static_cast<uint64_t>(counts / perTick);
}

TickCounter::Duration TickCounter::TimeOfTick(uint64_t n) {
    // Rounded up, so that at that time the tick has surely passed.
    const unsigned __int128 counts = static_cast<unsigned __int128>(n) * CountsPerTick * 1'000'000'000u;
    return Duration(static_cast<int64_t>((counts + TimerHz - 1) / TimerHz));
}

TickCounter::Duration TickCounter::UntilTick(Duration now, uint64_t ahead) const {
    if (!started_) return TimeOfTick(ahead);
    const Duration due = start_ + TimeOfTick(delivered_ + ahead);
    return due > now ? due - now : Duration::zero();
}

uint32_t TickCounter::Advance(Duration now) {
    if (!started_) {
        Start(now);
        return 0;
    }
    // Most reads fall between two ticks: no need to count them out.
    if (now < nextDue_) return 0;
    const uint64_t total = TicksIn(now - start_);
    if (total <= delivered_) return 0;
    const uint64_t due = total - delivered_;
    delivered_ = total;
    nextDue_ = start_ + TimeOfTick(delivered_ + 1);
    return due > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(due);
}

TickCounter::Duration MonotonicNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TickCounter::Duration UntilNextWallSecond() {
    const struct timespec now = Realtime();
    // The coarse clock reads up to its resolution late: waking that much
    // after the second it is sure to show the new one.
    return std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec) + CoarseResolution();
}

void StartTickClock() { machineTicks.Start(MonotonicNow()); }

TickCounter::Duration TimeToNextTick(uint64_t ahead) {
    return machineTicks.UntilTick(MonotonicNow(), ahead) + CoarseResolution();
}

}  // namespace posix

uint32_t machine::ElapsedTicks() { return posix::machineTicks.Advance(posix::MonotonicNow()); }

void machine::LocalDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& weekday) {
    const std::tm local = posix::LocalNow(nullptr);
    year = static_cast<uint16_t>(local.tm_year + 1900);
    month = static_cast<uint16_t>(local.tm_mon + 1);
    day = static_cast<uint16_t>(local.tm_mday);
    weekday = static_cast<uint16_t>(local.tm_wday);  // 0 = Sunday, as DOS counts
}

void machine::LocalTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths) {
    long nanoseconds = 0;
    const std::tm local = posix::LocalNow(&nanoseconds);
    hour = static_cast<uint16_t>(local.tm_hour);
    minute = static_cast<uint16_t>(local.tm_min);
    // A leap second shows as 59, as a PC clock would never show 60.
    second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    hundredths = static_cast<uint16_t>(nanoseconds / 10'000'000);
}

void machine::Sleep(uint16_t milliseconds) {
    const std::chrono::milliseconds wait(milliseconds);
    struct timespec rest {};
    rest.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    rest.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait % std::chrono::seconds(1)).count());
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
