#pragma once
// The board's page and its script: a tile for every line, live from the
// event stream, the sysop's buttons, and a spy pane that draws the line's
// ANSI screen.

#include <string>

namespace vmodem::board {

std::string BoardHtml(const std::string& token);
const std::string& BoardScript();

}  // namespace vmodem::board
