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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "virtual_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The line as the modem sees it: the pty, and a received line not yet ended.
struct Line {
    posix::VirtualLine& pty;
    std::string partial;
};

bool StopRequested() { return posix::StopSignals::Requested(); }

void SendLine(Line& line, std::string_view text) {
    std::string bytes(text);
    bytes += "\r\n";
    if (const std::error_code failed = line.pty.Write(bytes)) {
        std::fprintf(stderr, "vmodem: write: %s\n", failed.message().c_str());
        return;
    }
    std::printf("-> %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

// Reads what the line carries; complete lines come back one by one.
std::vector<std::string> ReadLines(Line& line) {
    std::vector<std::string> lines;
    char buffer[512];
    const std::size_t count = line.pty.Read(buffer);
    for (std::size_t i = 0; i < count; ++i) {
        char ch = buffer[i];
        if (ch == '\r' || ch == '\n') {
            if (!line.partial.empty()) lines.push_back(std::move(line.partial));
            line.partial.clear();
        } else {
            line.partial += ch;
        }
    }
    return lines;
}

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
    SendLine(line, "OK");
}

// Serves the line until the deadline, or until `expected` has been
// received when it is given. True when it came (or none was asked for).
bool Serve(Line& line, Clock::time_point deadline, const std::optional<std::string>& expected) {
    while (!StopRequested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return !expected;
        if (!posix::WaitForInput(line.pty, posix::WatchKeyboard::No, std::min(left, 200ms)).line) continue;
        for (const std::string& received : ReadLines(line)) {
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
    while (!StopRequested() && std::getline(script, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        std::size_t space = text.find(' ');
        std::string verb = text.substr(0, space);
        std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
        if (verb == "send") {
            SendLine(line, argument);
        } else if (verb == "wait") {
            auto duration = std::chrono::duration<double>(std::atof(argument.c_str()));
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

int RunInteractive(Line& line) {
    posix::KeyboardRawMode keys;
    std::printf("keys: r RING, c CONNECT 2400, f CONNECT 9600/FAX, n NO CARRIER, q quit\n");
    std::fflush(stdout);
    while (!StopRequested()) {
        const posix::InputReady ready = posix::WaitForInput(line.pty, posix::WatchKeyboard::Yes, 200ms);
        if (ready.line) {
            for (const std::string& received : ReadLines(line)) Answer(line, received);
        }
        if (ready.keyboard) {
            char key = 0;
            if (!posix::ReadKey(key)) return 0;
            switch (key) {
                case 'r': SendLine(line, "RING"); break;
                case 'c': SendLine(line, "CONNECT 2400"); break;
                case 'f': SendLine(line, "CONNECT 9600/FAX"); break;
                case 'n': SendLine(line, "NO CARRIER"); break;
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

    posix::StopSignals stopSignals;
    std::optional<posix::VirtualLine> pty;
    try {
        pty.emplace(linkPath);
    } catch (const std::system_error& failed) {
        std::fprintf(stderr, "vmodem: %s\n", failed.what());
        return 1;
    }
    const char* path = pty->SlaveName().c_str();
    if (linkPath.empty()) {
        std::printf("vmodem: line %s\n", path);
    } else {
        std::printf("vmodem: line %s, linked as %s\n", path, linkPath.c_str());
    }
    std::fflush(stdout);
    Line line{*pty, {}};
    return scriptFile ? RunScript(line, scriptFile) : RunInteractive(line);
}
