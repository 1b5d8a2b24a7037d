#include "platform/terminal_presence.h"

#include <unistd.h>

TerminalPresence StandardTerminals() {
    return TerminalPresence{::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1};
}
