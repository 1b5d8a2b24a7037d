// The charts of the report as one SVG picture, 800 px wide, for a browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/stats/statistics.h"

namespace stats {

inline constexpr int SvgWidth = 800;
// Bar colours, named here so that a test can look for them in a rendering.
inline constexpr std::string_view BbsColour = "#2b6cb0";
inline constexpr std::string_view FaxColour = "#dd6b20";
inline constexpr std::string_view SpeedColour = "#319795";
inline constexpr std::string_view EventColour = "#38a169";

// With several nodes' logs, `nodes` adds a chart of the calls by node.
std::string SvgPicture(const Figures& figures, std::string_view source, const std::vector<NodeFigures>& nodes = {});

}  // namespace stats
