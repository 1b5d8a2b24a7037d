#pragma once
// The board's page and its script: a tile for every line, live from the
// event stream, the sysop's buttons, the node directories' figures with
// their charts, and a spy pane: the callers' page's terminal, read-only.

#include <string>

namespace vmodem::board {

std::string BoardHtml(const std::string& token);
const std::string& BoardScript();

}  // namespace vmodem::board
