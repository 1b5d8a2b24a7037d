// korvex-vmodem: a Hayes-style virtual modem on ptys, for KORVEX and the BBS
// behind it. Each LINK is a line of its own (a pty whose slave the name
// points to); telnet callers on --listen ring the first free line.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "calls/modem.h"
#include "commands/at_commands.h"
#include "script/script_player.h"

namespace {

constexpr std::string_view Usage =
    "usage: korvex-vmodem [--listen [ADDR:]PORT] [--raw] [--speed N] [--pace] LINK...\n"
    "       korvex-vmodem --script FILE LINK\n"
    "       korvex-vmodem LINK            (the operator plays the caller from the keyboard)\n"
    "\n"
    "A Hayes-style modem on a pty for each LINK (a symbolic link made to the pty's\n"
    "slave, normally COM1 in KORVEX's directory). Callers ring the first line that\n"
    "is free: no call up, on hook, and opened by a program within the last 10 s.\n"
    "\n"
    "  --listen [ADDR:]PORT  take telnet callers here (ADDR 127.0.0.1 when left out;\n"
    "                        IPv6 in brackets; port 0 picks a free port, printed)\n"
    "  --raw                 plain TCP callers, no telnet\n"
    "  --speed N             the speed in the CONNECT line (default 33600)\n"
    "  --pace                pass data no faster than N / 10 characters a second\n"
    "  --script FILE         play scripted calls on one line instead (send, type,\n"
    "                        wait, expect, hangup)\n"
    "  --help, --version\n";

int Fail(const std::string& message) {
    std::fprintf(stderr, "korvex-vmodem: %s\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vmodem::ModemOptions options;
    std::string scriptFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            std::fputs(Usage.data(), stdout);
            return 0;
        } else if (argument == "--version") {
            std::printf("%s\n", vmodem::Identity().data());
            return 0;
        } else if ((argument == "--script" || argument == "-s") && hasValue) {
            scriptFile = argv[++i];
        } else if (argument == "--listen" && hasValue) {
            try {
                options.telnet.push_back(vmodem::ParseListenAddress(argv[++i]));
            } catch (const std::exception& failed) {
                return Fail(failed.what());
            }
        } else if (argument == "--raw") {
            options.raw = true;
        } else if (argument == "--pace") {
            options.pace = true;
        } else if (argument == "--speed" && hasValue) {
            char* end = nullptr;
            options.speed = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || options.speed < 110 || options.speed > 10000000) {
                return Fail(std::string("bad speed ") + argv[i] + " (110 to 10000000)");
            }
        } else if (argument.starts_with("-") && argument.size() > 1) {
            return Fail("unknown option or missing value: " + std::string(argument) + " (see --help)");
        } else {
            options.links.emplace_back(argument);
        }
    }

    if (!scriptFile.empty() || options.telnet.empty()) {
        if (!options.telnet.empty()) return Fail("--script plays one line; it takes no --listen");
        if (options.links.size() > 1) return Fail("a scripted or keyboard line is one LINK");
        const std::string link = options.links.empty() ? std::string() : options.links.front();
        return scriptFile.empty() ? vmodem::PlayKeys(link) : vmodem::PlayScript(link, scriptFile);
    }
    if (options.links.empty()) return Fail("no LINK given (see --help)");
    try {
        vmodem::Modem modem(std::move(options));
        return modem.Run();
    } catch (const std::exception& failed) {
        std::fprintf(stderr, "korvex-vmodem: %s\n", failed.what());
        return 1;
    }
}
