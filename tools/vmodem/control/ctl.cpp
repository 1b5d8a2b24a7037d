#include "tools/vmodem/control/ctl.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/fd.h"
#include "tools/vmodem/control/cp437_text.h"
#include "tools/vmodem/control/protocol.h"

namespace vmodem::control {

namespace {

constexpr const char* CtlUsage =
    "usage: korvex-vmodem ctl [--control PATH] COMMAND\n"
    "  status [--json]        every line, the listeners and the bans\n"
    "  down LINE|all          out of the hunt (a call up on it goes on)\n"
    "  up LINE|all            back into the hunt\n"
    "  hangup LINE            hang the call on LINE up\n"
    "  ban ADDRESS [SECONDS]  refuse ADDRESS (for --ban's length when no SECONDS)\n"
    "  unban ADDRESS\n"
    "  spy [--chat] LINE      watch LINE's screen live (Ctrl-] leaves); --chat\n"
    "                         also types into the call\n"
    "LINE is a number from 1 or a link as the modem was given it. PATH is\n"
    "$KORVEX_VMODEM_CONTROL when set, else korvex-vmodem.sock here.\n";

// The longest a modem takes to answer before the command gives up.
constexpr int AnswerTimeoutMs = 10000;
// Ctrl-]: leaves the spy, as telnet's escape does.
constexpr char LeaveKey = 0x1d;

int Usage(const char* why) {
    if (why) std::fprintf(stderr, "korvex-vmodem ctl: %s\n", why);
    std::fputs(CtlUsage, stderr);
    return 2;
}

int Failed(const std::string& why) {
    std::fprintf(stderr, "korvex-vmodem ctl: %s\n", why.c_str());
    return 1;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// One answer line; what came after it (a spy's first bytes) stays in `rest`.
std::optional<std::string> ReadAnswer(int fd, std::string& rest) {
    std::string got;
    for (;;) {
        const std::size_t end = got.find('\n');
        if (end != std::string::npos) {
            rest = got.substr(end + 1);
            return got.substr(0, end);
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, AnswerTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t read = ::recv(fd, buffer, sizeof buffer, 0);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return got.empty() ? std::nullopt : std::optional(got);
        got.append(buffer, static_cast<std::size_t>(read));
    }
}

// The terminal as the spy found it, given back however the spy ends.
termios SavedTerminal{};
bool TerminalSaved = false;

void RestoreTerminal() {
    if (TerminalSaved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedTerminal);
}

void OnSignal(int number) {
    RestoreTerminal();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

int Watch(int fd, bool chat, std::string first) {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &SavedTerminal) == 0) {
        TerminalSaved = true;
        std::atexit(RestoreTerminal);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(number, OnSignal);
        termios raw = SavedTerminal;
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    }
    std::fprintf(stderr, "%s (Ctrl-] leaves)\r\n",
                 chat ? "spying with chat: your keys go to the call" : "spying, read-only");
    std::string pending;
    SpyText screen;
    if (!first.empty() && !WriteAll(STDOUT_FILENO, screen.Pass(first))) return 1;
    bool keyboard = true;
    for (;;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {keyboard ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Failed(std::strerror(errno));
        }
        char buffer[65536];
        if (ready[0].revents) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                RestoreTerminal();
                std::fprintf(stderr, "\r\nthe modem ended the spy\r\n");
                return 0;
            }
            if (!WriteAll(STDOUT_FILENO, screen.Pass({buffer, static_cast<std::size_t>(got)}))) return 1;
        }
        if (keyboard && ready[1].revents) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                keyboard = false;  // no keyboard: watch until the modem ends it
                continue;
            }
            std::string_view keys(buffer, static_cast<std::size_t>(got));
            const std::size_t leave = keys.find(LeaveKey);
            if (chat && !SendAll(fd, Utf8ToCp437(keys.substr(0, leave), pending))) {
                return Failed("the modem closed the spy");
            }
            if (leave != std::string_view::npos) {
                RestoreTerminal();
                std::fprintf(stderr, "\r\n");
                return 0;
            }
        }
    }
}

}  // namespace

int RunCtl(const std::vector<std::string>& arguments) {
    const char* fromEnvironment = std::getenv("KORVEX_VMODEM_CONTROL");
    std::string path = fromEnvironment && *fromEnvironment ? fromEnvironment : "korvex-vmodem.sock";
    std::vector<std::string> words;
    bool json = false;
    bool chat = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--control" && i + 1 < arguments.size()) {
            path = arguments[++i];
        } else if (argument == "--json") {
            json = true;
        } else if (argument == "--chat") {
            chat = true;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(CtlUsage, stdout);
            return 0;
        } else if (argument.starts_with("--")) {
            return Usage(("unknown option or missing value: " + argument).c_str());
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty()) return Usage("no command");
    const std::string& verb = words[0];
    Request request;
    const auto needs = [&](std::size_t low, std::size_t high) { return words.size() >= low && words.size() <= high; };
    if (verb == "status" && needs(1, 1)) {
        request.command = Command::Status;
    } else if ((verb == "down" || verb == "up" || verb == "hangup" || verb == "spy") && needs(2, 2)) {
        request.command = verb == "down"     ? Command::Down
                          : verb == "up"     ? Command::Up
                          : verb == "hangup" ? Command::HangUp
                                             : Command::Spy;
        request.line = words[1];
        request.chat = chat;
    } else if (verb == "ban" && needs(2, 3)) {
        request.command = Command::Ban;
        request.address = words[1];
        if (words.size() == 3) {
            char* end = nullptr;
            const long seconds = std::strtol(words[2].c_str(), &end, 10);
            if (end == words[2].c_str() || *end != '\0' || seconds < 1)
                return Usage("SECONDS is a whole number from 1");
            request.seconds = seconds;
        }
    } else if (verb == "unban" && needs(2, 2)) {
        request.command = Command::Unban;
        request.address = words[1];
    } else {
        return Usage(("bad command: " + verb).c_str());
    }
    if (chat && request.command != Command::Spy) return Usage("--chat goes with spy");
    if (json && request.command != Command::Status) return Usage("--json goes with status");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Failed("control path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const common::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Failed("cannot reach the modem on " + path + ": " + std::strerror(errno));
    }
    // A modem that refuses answers at once and closes, maybe before the
    // request has gone: its answer is read either way.
    const bool sent = SendAll(socket.Get(), RequestLine(request));
    std::string rest;
    const std::optional<std::string> answer = ReadAnswer(socket.Get(), rest);
    if (!answer) return Failed(sent ? "no answer from the modem on " + path : "the modem closed the connection");
    const nlohmann::json parsed = nlohmann::json::parse(*answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Failed("a bad answer from the modem");
    if (!parsed.value("ok", false)) return Failed(parsed.value("error", std::string("refused")));
    if (request.command == Command::Spy) return Watch(socket.Get(), chat, rest);
    if (request.command == Command::Status) {
        if (json) {
            std::printf("%s\n", answer->c_str());
        } else {
            std::fputs(StatusTable(*answer).c_str(), stdout);
        }
    }
    return 0;
}

}  // namespace vmodem::control
