// KORVEX: the emulated PC comes up, then the front end runs until one of its
// exits ends the process.

#include <cstdio>
#include <string_view>

#include "frontend/driver.h"
#include "platform/machine.h"

namespace {

constexpr const char* HelpText =
    "Usage: korvex [--version | --help]\n"
    "Answers the phone line of a BBS and a fax receiver: waits for calls on the\n"
    "modem named in KORVEX.CFG (current directory), records each call and ends\n"
    "with an exit code for the wrapper to act on: 20 BBS call (BBSEXE.BAT\n"
    "written), 30 fax call, 10 local logon, an event's own code, 0 terminate.\n"
    "Alt-M opens the local menu. Everything else is set in KORVEX.CFG and\n"
    "KORVEX.EVT.\n";

}  // namespace

// The two informational arguments are answered before anything of the
// machine comes up, so they leave the terminal and the line untouched.
int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view argument(argv[1]);
        if (argc == 2 && argument == "--version") {
            std::fputs("korvex " KORVEX_VERSION "\n", stdout);
            return 0;
        }
        if (argc == 2 && argument == "--help") {
            std::fputs(HelpText, stdout);
            return 0;
        }
        const std::string_view unknown = argument == "--version" || argument == "--help" ? argv[2] : argument;
        std::fprintf(stderr, "korvex: unknown argument '%.*s' (korvex takes --version or --help, alone)\n",
                     static_cast<int>(unknown.size()), unknown.data());
        return 2;
    }
    PlatformStartUp();
    FrontEndMain();
}
