// korvex-vmodem: a Hayes-style virtual modem on ptys, for KORVEX and the BBS
// behind it. Each LINK is a line of its own (a pty whose slave the name
// points to); telnet callers on --listen ring the first free line.

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vmodem/board/board_server.h"
#include "tools/vmodem/board/node_figures.h"
#include "tools/vmodem/calls/modem.h"
#include "tools/vmodem/commands/at_commands.h"
#include "tools/vmodem/control/agent.h"
#include "tools/vmodem/control/control_server.h"
#include "tools/vmodem/control/ctl.h"
#include "tools/vmodem/guard/deny_list.h"
#include "tools/vmodem/script/script_player.h"

namespace {

// main prints this with fputs from data(), which works because the view covers a whole string
// literal and so ends in a zero byte. The defaults quoted for --speed, --per-address, --rate and
// --ban are not set in main, so they have to be kept in step by hand with what ModemOptions starts
// with.
constexpr std::string_view Usage =
    "usage: korvex-vmodem [--listen [ADDR:]PORT] [--ssh [ADDR:]PORT] [--rlogin [ADDR:]PORT]\n"
    "                     [--web [ADDR:]PORT] [options] LINK...\n"
    "       korvex-vmodem --script FILE LINK\n"
    "       korvex-vmodem LINK            (the operator plays the caller from the keyboard)\n"
    "       korvex-vmodem ctl [--control PATH] COMMAND   (see korvex-vmodem ctl --help)\n"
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
    "  --ssh [ADDR:]PORT     take SSH callers here (ADDR 127.0.0.1 when left out).\n"
    "                        Any user name is let in without a password, as a\n"
    "                        public BBS does its own logon; --ssh-users limits it\n"
    "  --rlogin [ADDR:]PORT  take rlogin callers here (ADDR 127.0.0.1 when left out)\n"
    "  --web [ADDR:]PORT     browser callers: a page with a terminal at /, and\n"
    "                        WebSocket calls at /call (ADDR 127.0.0.1 when left out)\n"
    "  --web-origin ORIGIN   a web page allowed to make calls (https://host[:port]);\n"
    "                        the modem's own page only when none is given\n"
    "  --ssh-users FILE      only the users in FILE, lines name:crypt(3)-hash\n"
    "  --host-key FILE       the SSH host key, Ed25519, made (mode 0600) when\n"
    "                        missing (default ssh_host_ed25519_key here)\n"
    "  --per-address N       at most N connections at once from one address (2; 0: any)\n"
    "  --rate COUNT/SECONDS  more connections than that from one address earn a\n"
    "                        ban (6/60; 0/60: none)\n"
    "  --ban SECONDS         how long a ban lasts (600)\n"
    "  --deny FILE           addresses and CIDR ranges refused, one a line, # for\n"
    "                        remarks; read again on SIGHUP\n"
    "  --allow CIDR[,CIDR...] addresses the per-address limit and the bans never\n"
    "                        touch (a sysop trying the lines from this machine)\n"
    "  --proxy-from CIDR[,CIDR...]\n"
    "                        connections from these addresses begin with a PROXY\n"
    "                        header (v1 or v2) naming the caller; a header from\n"
    "                        anywhere else, or none from these, is refused\n"
    "  --challenge           callers press Esc twice within 20 s before a line rings\n"
    "  --challenge-text TEXT what they are asked (\"Press Esc twice to connect.\")\n"
    "  --ringback TEXT       show the caller TEXT when the line starts ringing\n"
    "  --line-group GROUP    give each line's pty to GROUP (e.g. dialout), so that\n"
    "                        nodes run by another user of that group can open it\n"
    "  --line-mode MODE      each line's pty mode, octal (e.g. 0660)\n"
    "  --emulator LINK=[ADDR:]PORT  the line LINK also takes one connection at a\n"
    "                        time from an emulator's null-modem serial port here\n"
    "                        (DOSBox: serial1=nullmodem server:ADDR port:PORT\n"
    "                        transparent:0), with CTS, DSR, RTS and DTR\n"
    "  --control PATH        the sysop's control socket here (mode 0600; for\n"
    "                        korvex-vmodem ctl)\n"
    "  --agent [ADDR:]PORT   answer haproxy's agent check here\n"
    "  --board [ADDR:]PORT   the sysop's board in a browser here (ADDR 127.0.0.1\n"
    "                        when left out); only this user on the loopback, or\n"
    "  --board-users FILE    the users in FILE (name:crypt(3)-hash), with a logon\n"
    "  --node-dir DIR        show today's and the month's call figures of the node\n"
    "                        directory DIR on the board (its KORVEX.LOG, counted\n"
    "                        by the korvex-stats beside this program); repeatable\n"
    "  --script FILE         play scripted calls on one line instead (send, type,\n"
    "                        wait, expect, hangup, note)\n"
    "  --help, --version\n";

// Returns 2 so that main can leave with "return Fail(...)": 2 stands for a command line or setup
// that was refused, while the handler at the end of main returns 1 when the modem itself fails.
int Fail(const std::string& message) {
    std::fprintf(stderr, "korvex-vmodem: %s\n", message.c_str());
    return 2;
}

// A whole decimal number in [low, high]; false for anything else.
bool Number(const char* text, long low, long high, long& value) {
    // strtol reports overflow only through errno and leaves errno alone on success, so it is
    // cleared first. The end pointer settles the rest: it equals text when there were no digits
    // and stops on a non-zero character for "12x". The value is written even when the answer is
    // false, so callers use it only after true.
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// The LINK of an --emulator that is not one of the lines; empty when all are.
std::string StrayEmulator(const vmodem::ModemOptions& options) {
    // Names are compared as plain text, so an --emulator must spell its LINK just as the line
    // does: "./COM1" does not match "COM1". The first stray one is returned for the error message.
    for (const vmodem::EmulatorOption& emulator : options.emulators) {
        bool found = false;
        for (const std::string& link : options.links) found = found || link == emulator.link;
        if (!found) return emulator.link;
    }
    return {};
}

}  // namespace

// Works in three stages: the arguments are read into options, then checked for what goes with
// what, then one mode is run. A script or a keyboard line ends inside its own block; with callers,
// the modem is built and the control, agent and board servers are hung on its loop. The checks
// that concern several options wait until the loop is done, so the order of options on the command
// line does not matter to them.
int main(int argc, char** argv) {
    // Only the first argument can be the ctl word; later on the line it would be an ordinary LINK.
    // Everything after it goes to RunCtl untouched, and with nothing after it argv + 2 equals argv
    // + argc, which gives an empty list.
    if (argc >= 2 && std::string_view(argv[1]) == "ctl") {
        return vmodem::control::RunCtl(std::vector<std::string>(argv + 2, argv + argc));
    }
    vmodem::ModemOptions options;
    std::string scriptFile;
    std::string controlPath;
    // The optional records whether the option was given at all, which the checks after the loop
    // ask. Given twice, --agent or --board keeps the last address, while the caller options such
    // as --listen add up.
    std::optional<vmodem::ListenAddress> agent;
    std::optional<vmodem::ListenAddress> board;
    std::string boardUsers;
    // Filled in two steps: the directories while the arguments are read, the program's path only
    // once --board is known to be there. Then it is moved into the board server.
    vmodem::board::BoardFigures figures;
    // A bad address or emulator option throws with its message for the user.
    try {
        // Branches that take a value advance i themselves. With "--speed 9600 COM1", i is 1 at the
        // option, becomes 2 for the value, and the loop goes on at 3 with the LINK.
        for (int i = 1; i < argc; ++i) {
            const std::string_view argument = argv[i];
            // Tested before each argv[++i], so the index never runs past the last argument. An
            // option that comes last without its value matches no branch of its own and falls
            // through to the "unknown option or missing value" message.
            const bool hasValue = i + 1 < argc;
            // Acts at once: arguments after it are not looked at, but a bad one before it has
            // already ended the program.
            if (argument == "--help" || argument == "-h") {
                std::fputs(Usage.data(), stdout);
                return 0;
            } else if (argument == "--version") {
                std::printf("%s\n", vmodem::Identity().data());
                return 0;
            } else if ((argument == "--script" || argument == "-s") && hasValue) {
                scriptFile = argv[++i];
            } else if (argument == "--listen" && hasValue) {
                options.callers.telnet.push_back(vmodem::ParseListenAddress(argv[++i]));
            } else if (argument == "--emulator" && hasValue) {
                options.emulators.push_back(vmodem::ParseEmulatorOption(argv[++i]));
            } else if (argument == "--control" && hasValue) {
                controlPath = argv[++i];
            } else if (argument == "--agent" && hasValue) {
                agent = vmodem::ParseListenAddress(argv[++i]);
            } else if (argument == "--board" && hasValue) {
                board = vmodem::ParseListenAddress(argv[++i]);
            } else if (argument == "--board-users" && hasValue) {
                boardUsers = argv[++i];
            } else if (argument == "--node-dir" && hasValue) {
                // The ++i inside the test has moved on to the value, so argv[i] in the next
                // statement is the directory and must not advance again.
                if (*argv[++i] == '\0') return Fail("--node-dir needs a directory");
                figures.directories.emplace_back(argv[i]);
            } else if (argument == "--raw") {
                options.callers.raw = true;
            } else if (argument == "--pace") {
                options.call.pace = true;
            } else if (argument == "--speed" && hasValue) {
                // Number writes straight into the option, even for a value out of range; that does
                // not matter here because a false answer ends the program.
                if (!Number(argv[++i], 110, 10000000, options.call.speed)) {
                    return Fail(std::string("bad speed ") + argv[i] + " (110 to 10000000)");
                }
            } else if (argument == "--ssh" && hasValue) {
                options.callers.ssh.push_back(vmodem::ParseListenAddress(argv[++i]));
            } else if (argument == "--rlogin" && hasValue) {
                options.callers.rlogin.push_back(vmodem::ParseListenAddress(argv[++i]));
            } else if (argument == "--web" && hasValue) {
                options.callers.web.push_back(vmodem::ParseListenAddress(argv[++i]));
            } else if (argument == "--web-origin" && hasValue) {
                // Only the scheme is checked here. The web server compares the whole string with
                // the browser's Origin header, which has no path, so an entry with a trailing
                // slash would match nothing.
                const std::string origin = argv[++i];
                if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
                    return Fail("bad --web-origin " + origin + " (such as https://bbs.example.org)");
                }
                options.callers.webSettings.origins.push_back(origin);
            } else if (argument == "--ssh-users" && hasValue) {
                options.callers.sshSettings.usersFile = argv[++i];
            } else if (argument == "--host-key" && hasValue) {
                options.callers.sshSettings.hostKeyFile = argv[++i];
            } else if (argument == "--per-address" && hasValue) {
                // Read as a long and narrowed afterwards; the upper bound of 100000 keeps the cast
                // from losing anything. The count of --rate is handled the same way.
                long value = 0;
                if (!Number(argv[++i], 0, 100000, value)) return Fail(std::string("bad --per-address ") + argv[i]);
                options.callers.guard.perAddress = static_cast<int>(value);
            } else if (argument == "--rate" && hasValue) {
                const std::string rate = argv[++i];
                // Splits at the first slash: "6/60" becomes "6" and "60". With "6/60/2" the second
                // part is "60/2", which Number refuses. The count may be 0, but the window is at
                // least one second and at most a day (86400).
                const std::size_t slash = rate.find('/');
                long count = 0;
                long seconds = 0;
                if (slash == std::string::npos || !Number(rate.substr(0, slash).c_str(), 0, 100000, count) ||
                    !Number(rate.substr(slash + 1).c_str(), 1, 86400, seconds)) {
                    return Fail("bad --rate " + rate + " (COUNT/SECONDS, such as 6/60)");
                }
                options.callers.guard.rateCount = static_cast<int>(count);
                options.callers.guard.rateWindow = std::chrono::seconds(seconds);
            } else if (argument == "--ban" && hasValue) {
                long seconds = 0;
                // The upper bound is 365 days in seconds (365 x 86400).
                if (!Number(argv[++i], 0, 31536000, seconds)) return Fail(std::string("bad --ban ") + argv[i]);
                options.callers.guard.banTime = std::chrono::seconds(seconds);
            } else if (argument == "--deny" && hasValue) {
                options.callers.guard.denyFile = argv[++i];
            } else if (argument == "--allow" && hasValue) {
                options.callers.guard.allow = argv[++i];
            } else if (argument == "--ringback" && hasValue) {
                options.call.ringback = argv[++i];
            } else if (argument == "--line-group" && hasValue) {
                const std::string name = argv[++i];
                // getgrnam returns a pointer into storage that a later lookup may overwrite, so
                // the group id is copied out at once. Looking it up here also makes a mistyped
                // group fail before a pty is made.
                const group* found = ::getgrnam(name.c_str());
                if (found == nullptr) return Fail("no such group " + name + " (--line-group)");
                options.access.group = found->gr_gid;
            } else if (argument == "--line-mode" && hasValue) {
                char* end = nullptr;
                // Base 8, so "0660" and "660" mean the same. The test below passes 0640, refuses
                // 0755 because the bits 0111 lie outside 0666, and refuses 0066 because the
                // owner's 0600 is not whole.
                const unsigned long mode = std::strtoul(argv[++i], &end, 8);
                // Read and write bits only: a line is no program to run.
                if (end == argv[i] || *end != '\0' || (mode & ~0666UL) != 0 || (mode & 0600UL) != 0600UL) {
                    return Fail(std::string("bad --line-mode ") + argv[i] +
                                " (octal, such as 0660; the owner reads and writes)");
                }
                options.access.mode = static_cast<mode_t>(mode);
            } else if (argument == "--proxy-from" && hasValue) {
                const std::string_view list = argv[++i];
                for (std::size_t start = 0; start <= list.size();) {
                    // find gives npos when no comma is left; min turns that into the end of the
                    // list, so the last piece needs no case of its own and start cannot wrap
                    // round.
                    const std::size_t comma = std::min(list.find(',', start), list.size());
                    const std::string_view cidr = list.substr(start, comma - start);
                    const std::optional<vmodem::IpRange> range = vmodem::ParseRange(cidr);
                    if (!range) return Fail("bad --proxy-from " + std::string(cidr) + " (ADDRESS or ADDRESS/PREFIX)");
                    // Ranges are appended, so several --proxy-from options add up.
                    options.callers.proxyFrom.push_back(*range);
                    start = comma + 1;
                }
            } else if (argument == "--challenge") {
                options.call.challenge = true;
            } else if (argument == "--challenge-text" && hasValue) {
                options.call.challengeText = argv[++i];
                // Giving the text alone is enough to turn the challenge on; --challenge is needed
                // only for the default wording.
                options.call.challenge = true;
            } else if (argument.starts_with("-") && argument.size() > 1) {
                // Also catches known options whose value is missing. A lone "-" has size 1 and is
                // taken as a LINK.
                return Fail("unknown option or missing value: " + std::string(argument) + " (see --help)");
            } else {
                options.links.emplace_back(argument);
            }
        }
    } catch (const std::exception& failed) {
        return Fail(failed.what());
    }

    // Filled in after the loop, so an empty --host-key gets the default too. The name is relative
    // to the directory the program was started in.
    if (options.callers.sshSettings.hostKeyFile.empty())
        options.callers.sshSettings.hostKeyFile = "ssh_host_ed25519_key";
    // This decides the mode: with at least one address to take callers on, the program is a modem
    // with lines; without one, it plays a single line itself.
    const bool callers = !options.callers.telnet.empty() || !options.callers.ssh.empty() ||
                         !options.callers.rlogin.empty() || !options.callers.web.empty();
    // Must come before the next block. An --emulator without callers would otherwise enter it and
    // be answered with the message about --script, which the user never gave.
    if (scriptFile.empty() && !options.emulators.empty() && !callers) {
        return Fail("--emulator needs callers: --listen, --ssh, --rlogin or --web");
    }
    if (!scriptFile.empty() || !callers) {
        // After the test above, callers or emulators can be set here only together with a script.
        if (callers || !options.emulators.empty()) {
            return Fail("--script plays one line; it takes no --listen, --ssh, --rlogin, --web or --emulator");
        }
        // These three servers are built on a running Modem, and this mode makes none in main:
        // PlayKeys and PlayScript are handed no more than the link and the script file.
        if (!controlPath.empty() || agent || board) {
            return Fail("--control, --agent and --board go with --listen, --ssh, --rlogin or --web");
        }
        if (options.links.size() > 1) return Fail("a scripted or keyboard line is one LINK");
        // The LINK may be left out here; the play functions then get an empty string.
        const std::string link = options.links.empty() ? std::string() : options.links.front();
        return scriptFile.empty() ? vmodem::PlayKeys(link) : vmodem::PlayScript(link, scriptFile);
    }
    if (options.links.empty()) return Fail("no LINK given (see --help)");
    // Checked after the loop because an --emulator may stand before its LINK on the command line.
    if (const std::string stray = StrayEmulator(options); !stray.empty()) {
        return Fail("--emulator " + stray + "=...: no such LINK among the lines");
    }
    // Every caller and line holds descriptors: take all the system allows.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. It is done before the modem
    // opens anything, and a failure is ignored: the program then runs with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (!boardUsers.empty() && !board) return Fail("--board-users goes with --board");
    if (!figures.directories.empty()) {
        if (!board) return Fail("--node-dir goes with --board");
        // The korvex-stats built or installed with this program, never one
        // found on the PATH.
        char self[4096];
        // readlink adds no closing zero byte, so the path is passed on by its length. Both an
        // error (-1) and an empty answer stop the start.
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return Fail("--node-dir: cannot tell where this program is");
        figures.program = vmodem::board::StatsProgramBeside(std::string_view(self, static_cast<std::size_t>(length)));
        // Tried now, so that a missing or non-executable korvex-stats ends the start with a clear
        // message instead of showing up later as missing figures.
        if (::access(figures.program.c_str(), X_OK) != 0) {
            return Fail("--node-dir needs korvex-stats beside this program, and there is none at " + figures.program);
        }
    }
    try {
        // The options are moved away here and must not be read afterwards; that is why the servers
        // below are built from locals of main such as controlPath and board.
        vmodem::Modem modem(std::move(options));
        // After the modem, so that they go first: a spy never outlives its line.
        std::unique_ptr<vmodem::control::ControlServer> control;
        if (!controlPath.empty()) {
            // The control, agent and board servers share the modem's event loop and hold on to the
            // modem, so each is made only once the modem stands.
            control = std::make_unique<vmodem::control::ControlServer>(modem.EventLoop(), modem, controlPath);
        }
        std::unique_ptr<vmodem::control::AgentServer> agentServer;
        if (agent) agentServer = std::make_unique<vmodem::control::AgentServer>(modem.EventLoop(), modem, *agent);
        std::unique_ptr<vmodem::board::BoardServer> boardServer;
        if (board) {
            boardServer = std::make_unique<vmodem::board::BoardServer>(modem.EventLoop(), modem, *board, boardUsers,
                                                                       std::move(figures));
        }
        // The servers are locals of this block and so stay up for as long as Run does. Its result
        // becomes the exit status, and the servers are then destroyed before the modem.
        return modem.Run();
    } catch (const std::exception& failed) {
        // Reached when the modem or one of the servers throws, while being built or while running;
        // status 1 keeps this apart from a refused command line.
        std::fprintf(stderr, "korvex-vmodem: %s\n", failed.what());
        return 1;
    }
}
