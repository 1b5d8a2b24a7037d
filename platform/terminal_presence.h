#pragma once
// Whether the standard streams KORVEX draws on and reads its keys from are
// terminals, asked before anything of the machine comes up.

struct TerminalPresence {
    bool input = false;   // standard input
    bool output = false;  // standard output
};

TerminalPresence StandardTerminals();
