#pragma once
// For the platform tests: a program run on a pseudo-terminal of a given
// size, as an operator's terminal would run it, with its output collected
// and the terminal's modes readable from our own side. Header only, so
// nothing of it is linked into KORVEX.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace posix {

// How a program ended.
struct ProgramEnd {
    bool exited = false;
    int code = -1;   // when exited
    int signal = 0;  // when killed by a signal
    friend bool operator==(const ProgramEnd&, const ProgramEnd&) = default;
};

inline ProgramEnd EndFromStatus(int status) {
    ProgramEnd end;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

// The terminal modes as `stty -g` would compare them.
struct TerminalModes {
    termios modes{};
    bool SameAs(const TerminalModes& other) const {
        return modes.c_iflag == other.modes.c_iflag && modes.c_oflag == other.modes.c_oflag &&
               modes.c_cflag == other.modes.c_cflag && modes.c_lflag == other.modes.c_lflag &&
               std::memcmp(modes.c_cc, other.modes.c_cc, sizeof modes.c_cc) == 0 &&
               cfgetispeed(&modes) == cfgetispeed(&other.modes) && cfgetospeed(&modes) == cfgetospeed(&other.modes);
    }
    bool Raw() const { return (modes.c_lflag & (ICANON | ECHO)) == 0; }
};

// The environment of this process with some names set or (empty) removed.
inline std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (!changes.contains(name)) result.emplace_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) result.push_back(name + "=" + value);
    }
    return result;
}

namespace detail {
inline std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}
}  // namespace detail

class PtySession {
public:
    using Clock = std::chrono::steady_clock;

    PtySession(int rows, int columns, std::vector<std::string> arguments, std::vector<std::string> environment) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        before_ = Modes();
        std::vector<char*> argv = detail::Pointers(arguments);
        std::vector<char*> envp = detail::Pointers(environment);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);  // the crashes asked for leave no core files
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            ::dup2(slave_, 0);
            ::dup2(slave_, 1);
            ::dup2(slave_, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~PtySession() {
        if (pid_ > 0 && !end_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(master_);
        ::close(slave_);
    }
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // The modes as they are now, and as they were before the program ran.
    TerminalModes Modes() const {
        TerminalModes modes;
        ::tcgetattr(slave_, &modes.modes);
        return modes;
    }
    const TerminalModes& ModesBefore() const { return before_; }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(master_, bytes.data(), bytes.size());
            if (written <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    void Signal(int number) { ::kill(pid_, number); }
    pid_t Pid() const { return pid_; }

    // Processor time the program has used so far (user and system), from /proc.
    std::chrono::milliseconds ProcessorTime() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::chrono::milliseconds(-1);
        char text[1024] = {};
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0) return std::chrono::milliseconds(-1);
        // Fields 14 and 15, counted after the command name in parentheses.
        const char* at = std::strrchr(text, ')');
        if (!at) return std::chrono::milliseconds(-1);
        unsigned long user = 0, system = 0;
        if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
            return std::chrono::milliseconds(-1);
        }
        const long hz = ::sysconf(_SC_CLK_TCK);
        return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long>(hz));
    }

    // Everything the program wrote so far.
    const std::string& Output() const { return output_; }

    // Collects output until the condition holds or the time is up.
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const Clock::time_point until = Clock::now() + limit;
        for (;;) {
            if (condition()) return true;
            if (Clock::now() >= until) return false;
            Collect(std::chrono::milliseconds(10));
        }
    }
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return WaitFor([&] { return output_.find(text) != std::string::npos; }, limit);
    }

    // Waits for the program to end, collecting its last output.
    std::optional<ProgramEnd> WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        WaitFor(
            [&] {
                if (end_) return true;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) end_ = EndFromStatus(status);
                return end_.has_value();
            },
            limit);
        Collect(std::chrono::milliseconds(50));
        return end_;
    }

private:
    void Collect(std::chrono::milliseconds wait) {
        pollfd ready{master_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
        char bytes[4096];
        const ssize_t got = ::read(master_, bytes, sizeof bytes);
        if (got > 0) output_.append(bytes, static_cast<std::size_t>(got));
    }

    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    TerminalModes before_;
    std::string output_;
    std::optional<ProgramEnd> end_;
};

// Runs a program with standard input from /dev/null and standard output
// and error into a pipe: no terminal at all.
struct PipedRun {
    ProgramEnd end;
    std::string output;
};
inline PipedRun RunWithoutTerminal(std::vector<std::string> arguments, std::vector<std::string> environment,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv = detail::Pointers(arguments);
    std::vector<char*> envp = detail::Pointers(environment);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal either
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    PipedRun run;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd ready{pipeFds[0], POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            char bytes[4096];
            const ssize_t got = ::read(pipeFds[0], bytes, sizeof bytes);
            if (got <= 0) break;
            run.output.append(bytes, static_cast<std::size_t>(got));
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.end = EndFromStatus(status);
    return run;
}

}  // namespace posix
