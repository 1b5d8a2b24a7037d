// KORVEX: the emulated PC comes up, then the front end runs until one of its
// exits ends the process.

#include <cstdio>
#include <string_view>

#include "frontend/config_check.h"
#include "frontend/driver.h"
#include "platform/machine.h"
#include "platform/terminal_presence.h"

namespace {

constexpr const char* HelpText =
    "Usage: korvex [--version | --help]\n"
    "       korvex [--no-terminal]\n"
    "       korvex --check [--quiet]\n"
    "Answers the phone line of a BBS and a fax receiver: waits for calls on the\n"
    "modem named in KORVEX.CFG (current directory), records each call and ends\n"
    "with an exit code for the wrapper to act on: 20 BBS call (BBSEXE.BAT\n"
    "written), 30 fax call, 10 local logon, an event's own code, 0 terminate.\n"
    "Alt-M opens the local menu. Everything else is set in KORVEX.CFG and\n"
    "KORVEX.EVT.\n"
    "\n"
    "  --check        read KORVEX.CFG and KORVEX.EVT as KORVEX does and say what\n"
    "                 each line reads as and what will surprise; exit status 1\n"
    "                 when something would stop the node (--quiet: say nothing)\n"
    "  --no-terminal  run without a terminal on standard input and output, which\n"
    "                 KORVEX otherwise refuses: nobody sees its screen or can\n"
    "                 type to it\n";

// Without a terminal nobody sees the screen or can end the program, and it
// would still answer calls: that is refused at once, before the line or a
// file is touched, unless asked for.
void RequireTerminal() {
    const TerminalPresence present = StandardTerminals();
    if (present.input && present.output) return;
    const char* where = !present.input && !present.output ? "standard input and output"
                        : !present.input                  ? "standard input"
                                                          : "standard output";
    std::fprintf(stderr,
                 "korvex: start-up failed: no terminal on %s: KORVEX shows its screen and reads its keys there "
                 "(run it in a terminal or under korvex-node; korvex --no-terminal runs it without one)\n",
                 where);
    std::fflush(stderr);
    // Like the program's other start-up failures, it ends with 0.
    std::exit(0);
}

int Unknown(std::string_view argument) {
    std::fprintf(stderr,
                 "korvex: unknown argument '%.*s' (korvex takes --no-terminal, --check [--quiet], --version or "
                 "--help)\n",
                 static_cast<int>(argument.size()), argument.data());
    return 2;
}

}  // namespace

// The informational arguments and the check are answered before anything of
// the machine comes up, so they leave the terminal and the line untouched.
int main(int argc, char** argv) {
    bool withoutTerminal = false;
    if (argc > 1) {
        const std::string_view argument(argv[1]);
        const std::string_view second = argc > 2 ? std::string_view(argv[2]) : std::string_view();
        if (argc > 3) return Unknown(argv[3]);
        if (argument == "--version" || argument == "--help") {
            if (argc > 2) return Unknown(second);
            std::fputs(argument == "--version" ? "korvex " KORVEX_VERSION "\n" : HelpText, stdout);
            return 0;
        }
        if (argument == "--check") {
            if (argc > 2 && second != "--quiet") return Unknown(second);
            return CheckSettingsFiles(argc > 2);
        }
        if (argument != "--no-terminal" || argc > 2) return Unknown(argc > 2 ? second : argument);
        withoutTerminal = true;
    }
    if (!withoutTerminal) RequireTerminal();
    PlatformStartUp();
    FrontEndMain();
}
