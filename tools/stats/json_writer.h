// The figures for scripts, as one JSON object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/stats/statistics.h"

namespace stats {

// Keys: source, since, first_date, last_date, lines, bbs_calls, fax_calls,
// events_run, unreadable_lines, unreadable_line_numbers, busiest_day,
// days {"YYYY-MM-DD": {bbs, fax}} (every date from first_date to last_date),
// hours {"00".."23": {bbs, fax}}, weekdays {"Mon".."Sun": {bbs, fax}},
// speeds [{speed, calls}] (speed null for none), events [{name, exit_code, runs}],
// and for several logs nodes [{name, bbs_calls, fax_calls, events_run,
// unreadable_lines}].
std::string JsonReport(const Figures& figures, std::string_view source, const std::vector<NodeFigures>& nodes = {});

}  // namespace stats
