// The charts of the report as one SVG picture, 800 px wide, for a browser.
#pragma once

#include <string>
#include <string_view>

#include "statistics.h"

namespace stats {

inline constexpr int kSvgWidth = 800;
// Bar colours, named here so that a test can look for them in a rendering.
inline constexpr std::string_view kBbsColour = "#2b6cb0";
inline constexpr std::string_view kFaxColour = "#dd6b20";
inline constexpr std::string_view kSpeedColour = "#319795";
inline constexpr std::string_view kEventColour = "#38a169";

std::string SvgPicture(const Figures& figures, std::string_view source);

}  // namespace stats
