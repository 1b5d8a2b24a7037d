// The figures a sysop looks at, counted from the records of the log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/stats/log_reader.h"

namespace stats {

struct CallCount {
    std::uint64_t bbs = 0;
    std::uint64_t fax = 0;
    std::uint64_t Total() const { return bbs + fax; }
};

struct DayFigure {
    std::chrono::year_month_day date;
    CallCount calls;
};

struct SpeedFigure {
    std::optional<std::uint32_t> speed;  // none: the CONNECT line named no speed
    std::uint64_t calls = 0;
};

struct EventFigure {
    std::string name;  // code page 437
    std::int32_t exitCode = 0;
    std::uint64_t runs = 0;
};

// How many days the daily chart shows, ending on the newest date of the log.
inline constexpr int RecentDays = 30;

struct Figures {
    std::optional<std::chrono::year_month_day> since;
    // The oldest and newest date of the call and event lines counted; none
    // when there are none.
    std::optional<std::chrono::year_month_day> first;
    std::optional<std::chrono::year_month_day> last;
    std::uint64_t bbsCalls = 0;
    std::uint64_t faxCalls = 0;
    std::uint64_t eventsRun = 0;
    std::size_t lines = 0;
    std::vector<std::size_t> unreadableLines;
    std::vector<DayFigure> days;          // every date from first to last, quiet days included
    std::array<CallCount, 24> hours;      // by the hour of the call
    std::array<CallCount, 7> weekdays;    // Monday first
    std::vector<SpeedFigure> speeds;      // slowest first, calls without a speed last
    std::vector<EventFigure> events;      // most runs first, then by name and code
    std::optional<DayFigure> busiestDay;  // the earliest of equally busy days
    // The daily chart: up to RecentDays days ending on `last`, starting no
    // earlier than `since`.
    std::vector<DayFigure> recentDays;
};

// Counts the calls and events dated `since` or later (all when none).
// Unreadable lines have no date and are always reported.
Figures ComputeFigures(const LogContents& log, std::optional<std::chrono::year_month_day> since);

// Monday is 0.
unsigned WeekdayIndex(std::chrono::year_month_day date);
const char* WeekdayName(unsigned mondayFirstIndex);

// One node's log among several.
struct NodeFigures {
    std::string name;  // the node directory's name, UTF-8
    CallCount calls;
    std::uint64_t eventsRun = 0;
    std::vector<std::size_t> unreadableLines;
};

}  // namespace stats
