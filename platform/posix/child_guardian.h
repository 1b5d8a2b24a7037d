#pragma once
// The child's side of a program run: between the fork and the program's exec
// only async-signal-safe calls are made. The first child is a guardian that
// leads the program's session on the pty; the program runs below it.

#include <signal.h>

namespace posix {

// What the two processes below us need, made before the fork.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    bool searchPath;
    int slave;
    int report;    // write end: errno when the program cannot start
    int lifeline;  // read end: hangs up when KORVEX ends, however it ends
    sigset_t ignoredAtStart;
};

// The process between KORVEX and the program: it leads the program's
// session on the pty, waits for the program and ends with its status. When
// KORVEX ends first, by any signal SIGKILL included, its lifeline hangs up
// and the guardian ends the program and what it started; and when the
// program ends, what it left running in its group ends with it, so nothing
// a command started outlives it. Called in the child of the fork.
[[noreturn]] void Guard(const ChildPlan& plan) noexcept;

}  // namespace posix
