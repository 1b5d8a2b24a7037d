/*
 * Turns the records of a log into totals, day by day series and ranked lists. ComputeFigures goes
 * once through the calls and once through the events, leaves out those before `since`, and widens
 * the first and last date with the rest. Both passes must be done before the day lists are built,
 * because an event alone can stretch the range. The maps keep their keys sorted, and the order of
 * the finished lists rests on that.
 */
#include "tools/stats/statistics.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace stats {
namespace {

using namespace std::chrono;

bool Counted(const Stamp& when, const std::optional<year_month_day>& since) { return !since || when.date >= *since; }

void Widen(Figures& figures, year_month_day date) {
    if (!figures.first || date < *figures.first) figures.first = date;
    if (!figures.last || date > *figures.last) figures.last = date;
}

}  // namespace

unsigned WeekdayIndex(year_month_day date) {
    // iso_encoding gives Monday 1 to Sunday 7.
    return weekday{sys_days{date}}.iso_encoding() - 1;
}

const char* WeekdayName(unsigned mondayFirstIndex) {
    static constexpr const char* Names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return mondayFirstIndex < 7 ? Names[mondayFirstIndex] : "?";
}

Figures ComputeFigures(const LogContents& log, std::optional<year_month_day> since) {
    Figures figures;
    figures.since = since;
    figures.lines = log.lines;
    figures.unreadableLines = log.unreadableLines;

    std::map<std::optional<std::uint32_t>, std::uint64_t> speeds;
    std::map<sys_days, CallCount> callsByDay;
    for (const CallRecord& call : log.calls) {
        if (!Counted(call.when, since)) continue;
        Widen(figures, call.when.date);
        CallCount& day = callsByDay[sys_days{call.when.date}];
        // Needs an hour from 0 to 23, the size of the array; the index is not checked here.
        CallCount& hour = figures.hours[call.when.hour];
        CallCount& weekday = figures.weekdays[WeekdayIndex(call.when.date)];
        // Each counted call goes into all three, so days, hours and weekdays add up to the same
        // total.
        for (CallCount* count : {&day, &hour, &weekday}) ++(call.fax ? count->fax : count->bbs);
        ++(call.fax ? figures.faxCalls : figures.bbsCalls);
        ++speeds[call.speed];
    }

    std::map<std::pair<std::string, std::int32_t>, std::uint64_t> events;
    for (const EventRecord& event : log.events) {
        if (!Counted(event.when, since)) continue;
        Widen(figures, event.when.date);
        ++events[{event.name, event.exitCode}];
        ++figures.eventsRun;
    }

    if (figures.first) {
        const sys_days first{*figures.first};
        const sys_days last{*figures.last};
        // Both ends count: the 1st to the 3rd is 3 - 1 + 1 = 3 days.
        figures.days.reserve(static_cast<std::size_t>((last - first).count() + 1));
        for (sys_days day = first; day <= last; day += days{1}) {
            const auto found = callsByDay.find(day);
            figures.days.push_back(
                DayFigure{year_month_day{day}, found == callsByDay.end() ? CallCount{} : found->second});
        }
        // With the 30th as the last day, 30 - 29 starts the chart on the 1st. A log shorter than
        // that gets empty days in front, unless `since` cuts them off.
        sys_days recentStart = last - days{RecentDays - 1};
        if (since && sys_days{*since} > recentStart) recentStart = sys_days{*since};
        for (sys_days day = recentStart; day <= last; day += days{1}) {
            const auto found = callsByDay.find(day);
            figures.recentDays.push_back(
                DayFigure{year_month_day{day}, found == callsByDay.end() ? CallCount{} : found->second});
        }
    }
    for (const auto& [day, calls] : callsByDay) {
        // Days come in date order, so asking for strictly more keeps the earliest of equals.
        if (!figures.busiestDay || calls.Total() > figures.busiestDay->calls.Total()) {
            figures.busiestDay = DayFigure{year_month_day{day}, calls};
        }
    }

    // std::optional orders "no speed" first; it belongs last.
    for (const auto& [speed, calls] : speeds) {
        if (speed) figures.speeds.push_back(SpeedFigure{speed, calls});
    }
    if (const auto unknown = speeds.find(std::nullopt); unknown != speeds.end()) {
        figures.speeds.push_back(SpeedFigure{std::nullopt, unknown->second});
    }

    for (const auto& [key, runs] : events) figures.events.push_back(EventFigure{key.first, key.second, runs});
    // Stable, so events with equal runs keep the map's order by name and exit code.
    std::stable_sort(figures.events.begin(), figures.events.end(),
                     [](const EventFigure& a, const EventFigure& b) { return a.runs > b.runs; });
    return figures;
}

}  // namespace stats
