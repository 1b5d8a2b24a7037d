#include "platform/posix/child_guardian.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

namespace posix {
namespace {

void CloseRange(unsigned first, unsigned last) noexcept {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // A kernel without close_range: one at a time, as far as the limit goes.
    rlimit limit{};
    unsigned end = 65535;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        end = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur - 1, 1u << 20));
    for (unsigned fd = first; fd <= std::min(last, end); ++fd) ::close(static_cast<int>(fd));
}

// Nothing of ours reaches the program: every descriptor above standard
// error goes, but those named (in ascending order).
void CloseAllBut(std::initializer_list<int> keep) noexcept {
    unsigned from = STDERR_FILENO + 1;
    for (const int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
        CloseRange(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned>(fd) + 1;
    }
    CloseRange(from, ~0U);
}

void SetDisposition(int number, void (*handler)(int)) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(number, &action, nullptr);
}

[[noreturn]] void ReportAndExit(int report, int error) noexcept {
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// The program itself, in a process group of its own that has the terminal.
[[noreturn]] void StartProgram(const ChildPlan& plan, pid_t guardian) noexcept {
    ::setpgid(0, 0);
    SetDisposition(SIGTTOU, SIG_IGN);  // taking the terminal from the background
    ::tcsetpgrp(STDIN_FILENO, ::getpid());
    // Should the guardian die, so does the program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guardian) ::_exit(127);
    CloseAllBut({plan.report});  // close-on-exec: open only until the exec
    // The dispositions from before start-up: ignored ones stay ignored.
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        SetDisposition(number, ::sigismember(&plan.ignoredAtStart, number) == 1 ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.searchPath)
        ::execvpe(plan.path, plan.argv, plan.envp);
    else
        ::execve(plan.path, plan.argv, plan.envp);
    ReportAndExit(plan.report, errno);
}

// Ends what is left of the program's groups: its own, and the one an
// interactive program made the terminal's foreground.
void EndGroups(pid_t program) noexcept {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    ::kill(-program, SIGKILL);
    if (foreground > 0 && foreground != ::getpgrp()) ::kill(-foreground, SIGKILL);
}

}  // namespace

[[noreturn]] void Guard(const ChildPlan& plan) noexcept {
    ::setsid();
    ::ioctl(plan.slave, TIOCSCTTY, 0);
    ::dup2(plan.slave, STDIN_FILENO);
    ::dup2(plan.slave, STDOUT_FILENO);
    ::dup2(plan.slave, STDERR_FILENO);
    ::prctl(PR_SET_NAME, "korvex-guard");
    // Orphans of the program become ours, not init's.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        // The hang-up of the pty when KORVEX ends must not end us before
        // we have ended the program.
        const bool ignore = number == SIGHUP || number == SIGINT || number == SIGQUIT || number == SIGTSTP ||
                            number == SIGTTIN || number == SIGTTOU || number == SIGPIPE;
        SetDisposition(number, ignore ? SIG_IGN : SIG_DFL);
    }
    sigset_t childEnded;
    ::sigemptyset(&childEnded);
    ::sigaddset(&childEnded, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &childEnded, nullptr);
    const int children = ::signalfd(-1, &childEnded, SFD_NONBLOCK | SFD_CLOEXEC);
    std::array<int, 3> keep{plan.report, plan.lifeline, children};
    std::sort(keep.begin(), keep.end());
    CloseAllBut({keep[0], keep[1], keep[2]});

    const pid_t guardian = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) ReportAndExit(plan.report, errno);
    if (program == 0) StartProgram(plan, guardian);
    ::close(plan.report);
    ::setpgid(program, program);

    for (;;) {
        siginfo_t ended{};
        if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0) {
            if (ended.si_pid == program) break;
            ::waitpid(ended.si_pid, nullptr, 0);  // an orphan of the program
            continue;
        }
        std::array<pollfd, 2> watch{pollfd{plan.lifeline, POLLIN, 0}, pollfd{children, POLLIN, 0}};
        if (::poll(watch.data(), children >= 0 ? 2 : 1, children >= 0 ? -1 : 100) < 0) continue;
        if (watch[0].revents != 0) {
            EndGroups(program);
            ::_exit(255);
        }
        signalfd_siginfo drained{};
        while (children >= 0 && ::read(children, &drained, sizeof drained) > 0) {
        }
    }
    // The program has ended but is not yet reaped, so its group's number
    // cannot have gone to anybody else.
    EndGroups(program);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) ::_exit((128 + WTERMSIG(status)) & 0xFF);
    ::_exit(255);
}

}  // namespace posix
