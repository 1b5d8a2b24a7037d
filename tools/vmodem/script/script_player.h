#pragma once
// The virtual modem as a player of scripted calls, for tests and the
// demonstration: one line, and a script (or the operator's keys) in place
// of callers.
//
// Script lines: "send TEXT" (a result line, sent with CR LF), "type TEXT"
// (the caller's bytes, as they are, with \r \n \t \\ and \xHH escapes),
// "wait SECONDS", "expect TEXT" (until the line TEXT has come from the
// program, at most 60 seconds), "hangup" (the caller leaves: NO CARRIER,
// then the line is hung up and its name points to a fresh pty), "# remark".
// The script's end ends the player.

#include <string>

namespace vmodem {

int PlayScript(const std::string& linkPath, const std::string& scriptFile);
// Keys: r RING, c CONNECT 2400, f CONNECT 9600/FAX, n NO CARRIER, q quit.
int PlayKeys(const std::string& linkPath);

}  // namespace vmodem
