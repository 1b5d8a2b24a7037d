#include "tools/vmodem/script/script_player.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/vmodem/lines/pty_pair.h"
#include "tools/vmodem/script/keyboard.h"

namespace vmodem {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The line as the player sees it: the pty, its name, and a received line
// not yet ended.
struct PlayedLine {
    // Members are destroyed in reverse order, so the link is removed before the pty it points to
    // closes.
    std::unique_ptr<Pty> pty;
    std::optional<LineLink> link;
    std::string partial;
};

bool StopRequested() { return posix::StopSignals::Requested(); }

// The master is non-blocking, so one write may take only part of the bytes. When it is full, poll
// waits up to 100 ms for room and the rest is tried again; an interrupted write is simply
// repeated. Other errors are reported and the remaining bytes dropped.
void Write(PlayedLine& line, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(line.pty->Master(), bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            std::perror("vmodem: write");
            return;
        } else if (written < 0 && errno == EAGAIN) {
            pollfd wait{line.pty->Master(), POLLOUT, 0};
            ::poll(&wait, 1, 100);
        }
    }
}

void SendLine(PlayedLine& line, std::string_view text) {
    Write(line, std::string(text) + "\r\n");
    std::printf("-> %.*s\n", static_cast<int>(text.size()), text.data());
    // Flushed line by line, so that a reader of the transcript through a pipe sees each step as it
    // happens.
    std::fflush(stdout);
}

// "\r", "\n", "\t", "\\" and "\xHH"; anything else stays as written.
std::string Unescape(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            bytes += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'r') {
            bytes += '\r';
        } else if (next == 'n') {
            bytes += '\n';
        } else if (next == 't') {
            bytes += '\t';
        } else if (next == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Here i stands on the x. For \x41 the two digits 4 and 1 give the byte 0x41, an A,
            // and i then moves past them. The isxdigit checks before this keep stoi from throwing.
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            bytes += next;
        }
    }
    return bytes;
}

// Does one read of at most 512 bytes and returns the lines completed by it; the unfinished rest
// waits in partial for the next call. Reading "ATZ", CR, "AT" returns ATZ and keeps AT. A failed
// read returns no lines.
std::vector<std::string> ReadLines(PlayedLine& line) {
    std::vector<std::string> lines;
    char buffer[512];
    const ssize_t count = ::read(line.pty->Master(), buffer, sizeof buffer);
    for (ssize_t i = 0; i < count; ++i) {
        const char ch = buffer[i];
        if (ch == '\r' || ch == '\n') {
            // Empty lines are skipped, so CR LF ends one line and not two.
            if (!line.partial.empty()) lines.push_back(std::move(line.partial));
            line.partial.clear();
        } else {
            line.partial += ch;
        }
    }
    return lines;
}

// Changes ASCII letters only, whatever the locale.
std::string Upper(std::string_view text) {
    std::string result(text);
    for (char& ch : result) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return result;
}

// A modem in command mode answers OK; answering and dialling wait for the
// carrier, which the operator or the script supplies.
void Answer(PlayedLine& line, const std::string& received) {
    std::printf("<- %s\n", received.c_str());
    std::fflush(stdout);
    const std::string command = Upper(received);
    // The test is on the start of the line in upper case: "atz" gets OK, "atdt123" is only logged,
    // and so is text that does not begin with AT.
    if (command.rfind("AT", 0) != 0) return;
    if (command.rfind("ATA", 0) == 0 || command.rfind("ATD", 0) == 0) return;
    SendLine(line, "OK");
}

// Returns whether the line has something to read; keyReady reports the keyboard separately and can
// be true when the result is false. Without keyboard only the first entry is polled, so standard
// input is left alone.
bool WaitForLine(const PlayedLine& line, bool keyboard, std::chrono::milliseconds limit, bool& keyReady) {
    std::array<pollfd, 2> watch{{{line.pty->Master(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    keyReady = false;
    // A negative timeout would make poll wait without end, hence the floor of 0.
    if (::poll(watch.data(), keyboard ? 2 : 1, static_cast<int>(std::max<long>(limit.count(), 0))) <= 0) return false;
    // POLLHUP counts as a key, so that the following read finds the end of input.
    keyReady = keyboard && (watch[1].revents & (POLLIN | POLLHUP)) != 0;
    return (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Serves the line until the deadline, or until `expected` has come.
bool Serve(PlayedLine& line, Clock::time_point deadline, const std::optional<std::string>& expected) {
    while (!StopRequested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Running out of time is success for a plain wait and failure when a line was expected.
        if (left <= 0ms) return !expected;
        bool key = false;
        // At most 200 ms at a time: a signal that arrives just before poll would not interrupt it,
        // and the flag is then seen on the next round.
        if (!WaitForLine(line, false, std::min(left, 200ms), key)) continue;
        for (const std::string& received : ReadLines(line)) {
            Answer(line, received);
            // The whole line must match, case included; Answer has already replied to it by then.
            if (expected && received == *expected) return true;
        }
    }
    return false;
}

// The caller leaves: NO CARRIER, time for the program to read it, then a
// fresh pty under the name; the old one hangs up as its master closes.
void HangUp(PlayedLine& line) {
    SendLine(line, "NO CARRIER");
    const auto until = Clock::now() + 2s;
    // Just after the write the bytes may not have reached the slave's input yet, and Unread could
    // still give 0.
    std::this_thread::sleep_for(20ms);
    while (line.pty->Unread() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    // Made while the old pty is still open, so the new slave cannot get the same device name. The
    // link moves before the old master closes, and a program that reopens the name after the
    // hang-up finds the fresh line.
    auto fresh = std::make_unique<Pty>();
    if (line.link) line.link->Repoint(fresh->SlaveName());
    line.pty = std::move(fresh);
    // Half a line from the old connection must not become the start of the next one.
    line.partial.clear();
    std::printf("-- hung up; line %s\n", line.pty->SlaveName().c_str());
    std::fflush(stdout);
}

int Run(PlayedLine& line, const std::string& scriptFile) {
    std::ifstream script(scriptFile);
    if (!script) {
        std::fprintf(stderr, "vmodem: cannot read %s\n", scriptFile.c_str());
        return 1;
    }
    std::string text;
    int number = 0;
    while (!StopRequested() && std::getline(script, text)) {
        // Blank lines and remarks are counted too, so the number in an error message is the one an
        // editor shows.
        ++number;
        // Lets a script with CR LF line ends work; otherwise the CR would become part of the
        // argument.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        const std::size_t space = text.find(' ');
        const std::string verb = text.substr(0, space);
        // Only the first space separates: "send CONNECT 2400" gives the verb send and the argument
        // "CONNECT 2400". A line without a space is all verb.
        const std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
        if (verb == "send") {
            SendLine(line, argument);
        } else if (verb == "type") {
            Write(line, Unescape(argument));
            std::printf("=> %s\n", argument.c_str());
            std::fflush(stdout);
        } else if (verb == "hangup") {
            HangUp(line);
        } else if (verb == "note") {
            // For whoever reads the transcript: how far the script has come.
            std::printf("-- %s\n", argument.c_str());
            std::fflush(stdout);
        } else if (verb == "wait") {
            // Fractions work, "1.5" being 1500 ms. Text that is no number gives 0, and the wait
            // ends at once.
            const auto duration = std::chrono::duration<double>(std::atof(argument.c_str()));
            Serve(line, Clock::now() + std::chrono::duration_cast<Clock::duration>(duration), std::nullopt);
        } else if (verb == "expect") {
            if (!Serve(line, Clock::now() + 60s, argument)) {
                std::fprintf(stderr, "vmodem: line %d: %s did not come\n", number, argument.c_str());
                return 1;
            }
        } else {
            std::fprintf(stderr, "vmodem: line %d: unknown command %s\n", number, verb.c_str());
            return 1;
        }
    }
    return 0;
}

// The keyboard modes last as long as this function and go back on each return. The program is
// served before the key is looked at, and the end of standard input quits like q.
int RunKeys(PlayedLine& line) {
    posix::KeyboardRawMode keys;
    std::printf("keys: r RING, c CONNECT 2400, f CONNECT 9600/FAX, n NO CARRIER, q quit\n");
    std::fflush(stdout);
    while (!StopRequested()) {
        bool key = false;
        if (WaitForLine(line, true, 200ms, key)) {
            for (const std::string& received : ReadLines(line)) Answer(line, received);
        }
        if (!key) continue;
        char pressed = 0;
        if (!posix::ReadKey(pressed)) return 0;
        switch (pressed) {
            case 'r': SendLine(line, "RING"); break;
            case 'c': SendLine(line, "CONNECT 2400"); break;
            case 'f': SendLine(line, "CONNECT 9600/FAX"); break;
            // Sends the text only; unlike the script's hangup, the pty stays the same.
            case 'n': SendLine(line, "NO CARRIER"); break;
            case 'q': return 0;
            default: break;
        }
    }
    return 0;
}

int Play(const std::string& linkPath, const std::string* scriptFile) {
    // Declared before the line and so destroyed after it: a signal during the clean-up still only
    // raises the flag, and the link is removed.
    posix::StopSignals stopSignals;
    PlayedLine line;
    try {
        line.pty = std::make_unique<Pty>();
        // The link is made last, so the name never points to a pty that failed to open.
        if (!linkPath.empty()) line.link.emplace(linkPath, line.pty->SlaveName());
    } catch (const std::exception& failed) {
        std::fprintf(stderr, "vmodem: %s\n", failed.what());
        return 1;
    }
    if (linkPath.empty()) {
        std::printf("vmodem: line %s\n", line.pty->SlaveName().c_str());
    } else {
        std::printf("vmodem: line %s, linked as %s\n", line.pty->SlaveName().c_str(), linkPath.c_str());
    }
    std::fflush(stdout);
    return scriptFile ? Run(line, *scriptFile) : RunKeys(line);
}

}  // namespace

int PlayScript(const std::string& linkPath, const std::string& scriptFile) { return Play(linkPath, &scriptFile); }

int PlayKeys(const std::string& linkPath) { return Play(linkPath, nullptr); }

}  // namespace vmodem
