// vmodem: a virtual modem on a pseudo terminal, for trying KORVEX without a
// telephone line. The slave side of the pty is the "serial port": its path is
// printed, and linked under the name given on the command line (normally COM1
// in KORVEX's directory). AT commands are answered with OK, as a modem in
// command mode does; ATA and ATD wait for a CONNECT, which comes from the
// keyboard or from a script.
//
//   vmodem [--script FILE] [LINK]
//
// Keys (interactive mode): r RING, c CONNECT 2400, f CONNECT 9600/FAX,
// n NO CARRIER, q quit.
// Script lines: "send TEXT" (sent with CR LF), "wait SECONDS", "expect TEXT"
// (until the line TEXT has been received, at most 60 seconds), "# remark".
// The script's end ends vmodem.

#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// Puts the operator's terminal into single-key mode and back.
class KeyboardMode {
public:
    KeyboardMode() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios keys = saved_;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    }
    ~KeyboardMode() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    KeyboardMode(const KeyboardMode&) = delete;
    KeyboardMode& operator=(const KeyboardMode&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// The pty pair. The slave stays open here too: a master whose slave is
// closed reads EIO, and KORVEX closes the line between runs.
class Line {
public:
    Line() {
        if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) {
            std::perror("vmodem: openpty");
            std::exit(1);
        }
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        cfsetspeed(&raw, B2400);
        tcsetattr(slave_, TCSANOW, &raw);
    }
    ~Line() {
        close(master_);
        close(slave_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int Fd() const { return master_; }
    const char* Path() const { return name_; }

    void SendLine(std::string_view text) {
        std::string bytes(text);
        bytes += "\r\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                std::perror("vmodem: write");
                return;
            }
        }
        std::printf("-> %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stdout);
    }

    // Reads what the line carries; complete lines come back one by one.
    std::vector<std::string> ReadLines() {
        std::vector<std::string> lines;
        char buffer[512];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return lines;
        for (ssize_t i = 0; i < n; ++i) {
            char ch = buffer[i];
            if (ch == '\r' || ch == '\n') {
                if (!partial_.empty()) lines.push_back(std::move(partial_));
                partial_.clear();
            } else {
                partial_ += ch;
            }
        }
        return lines;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    char name_[256] = {};
    std::string partial_;
};

// The link named on the command line, removed again at the end.
class Link {
public:
    Link(std::string path, const char* target) : path_(std::move(path)) {
        if (path_.empty()) return;
        unlink(path_.c_str());
        if (symlink(target, path_.c_str()) != 0) {
            std::perror("vmodem: symlink");
            std::exit(1);
        }
    }
    ~Link() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    std::string path_;
};

std::string Upper(std::string_view text) {
    std::string result(text);
    for (char& ch : result) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return result;
}

// A modem in command mode answers OK; answering and dialling wait for the
// carrier, which the operator or the script supplies.
void Answer(Line& line, const std::string& received) {
    std::printf("<- %s\n", received.c_str());
    std::fflush(stdout);
    std::string command = Upper(received);
    if (command.rfind("AT", 0) != 0) return;
    if (command.rfind("ATA", 0) == 0 || command.rfind("ATD", 0) == 0) return;
    line.SendLine("OK");
}

// Serves the line until the deadline, or until `expected` has been
// received when it is given. True when it came (or none was asked for).
bool Serve(Line& line, Clock::time_point deadline, const std::optional<std::string>& expected) {
    while (!stopRequested) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return !expected;
        pollfd fds{line.Fd(), POLLIN, 0};
        int ready = poll(&fds, 1, static_cast<int>(std::min(left, 200ms).count()));
        if (ready <= 0) continue;
        for (const std::string& received : line.ReadLines()) {
            Answer(line, received);
            if (expected && received == *expected) return true;
        }
    }
    return false;
}

int RunScript(Line& line, const char* fileName) {
    std::ifstream script(fileName);
    if (!script) {
        std::fprintf(stderr, "vmodem: cannot read %s\n", fileName);
        return 1;
    }
    std::string text;
    int number = 0;
    while (!stopRequested && std::getline(script, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        std::size_t space = text.find(' ');
        std::string verb = text.substr(0, space);
        std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
        if (verb == "send") {
            line.SendLine(argument);
        } else if (verb == "wait") {
            auto duration = std::chrono::duration<double>(std::atof(argument.c_str()));
            Serve(line, Clock::now() + std::chrono::duration_cast<Clock::duration>(duration),
                  std::nullopt);
        } else if (verb == "expect") {
            if (!Serve(line, Clock::now() + 60s, argument)) {
                std::fprintf(stderr, "vmodem: line %d: %s did not come\n", number,
                             argument.c_str());
                return 1;
            }
        } else {
            std::fprintf(stderr, "vmodem: line %d: unknown command %s\n", number, verb.c_str());
            return 1;
        }
    }
    return 0;
}

int RunInteractive(Line& line) {
    KeyboardMode keys;
    std::printf("keys: r RING, c CONNECT 2400, f CONNECT 9600/FAX, n NO CARRIER, q quit\n");
    std::fflush(stdout);
    while (!stopRequested) {
        pollfd fds[2] = {{line.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 200) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            for (const std::string& received : line.ReadLines()) Answer(line, received);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char key = 0;
            if (read(STDIN_FILENO, &key, 1) != 1) return 0;
            switch (key) {
                case 'r': line.SendLine("RING"); break;
                case 'c': line.SendLine("CONNECT 2400"); break;
                case 'f': line.SendLine("CONNECT 9600/FAX"); break;
                case 'n': line.SendLine("NO CARRIER"); break;
                case 'q': return 0;
                default: break;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* scriptFile = nullptr;
    std::string linkPath;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if ((argument == "--script" || argument == "-s") && i + 1 < argc) {
            scriptFile = argv[++i];
        } else if (argument == "--help" || argument == "-h" || argument.starts_with("-")) {
            std::fprintf(stderr, "usage: vmodem [--script FILE] [LINK]\n");
            return argument == "--help" || argument == "-h" ? 0 : 2;
        } else {
            linkPath = argument;
        }
    }

    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);

    Line line;
    Link link(linkPath, line.Path());
    if (linkPath.empty()) {
        std::printf("vmodem: line %s\n", line.Path());
    } else {
        std::printf("vmodem: line %s, linked as %s\n", line.Path(), linkPath.c_str());
    }
    std::fflush(stdout);
    return scriptFile ? RunScript(line, scriptFile) : RunInteractive(line);
}
