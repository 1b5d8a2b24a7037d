// korvex-stats: call statistics from KORVEX's activity log, in the terminal,
// as an SVG picture or as JSON.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "tools/stats/json_writer.h"
#include "tools/stats/log_reader.h"
#include "tools/stats/statistics.h"
#include "tools/stats/svg_writer.h"
#include "tools/stats/terminal_chart.h"
#include "tools/stats/text.h"

#ifndef KORVEX_VERSION
#error "KORVEX_VERSION comes from the build"
#endif

namespace {

// These codes are the ones promised at the end of the usage text. A log given twice also ends with
// ExitUsage.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::string_view LogName = "KORVEX.LOG";

// The 30 days and the year ranges are written out by hand, so a change to stats::RecentDays or
// stats::FullYear needs this text changed too.
constexpr const char* Usage =
    "Usage: korvex-stats [OPTION]... [DIR | KORVEX.LOG]...\n"
    "Call statistics from KORVEX's activity log (KORVEX.LOG in DIR, default the\n"
    "current directory): calls a day over the last 30 days of the log, by month\n"
    "and by year, by hour and by weekday, connection speeds, events run and the\n"
    "busiest day. Several node directories or logs: their totals, and the calls\n"
    "by node.\n"
    "\n"
    "  --since DATE  count only calls and events on DATE (YYYY-MM-DD) or later\n"
    "  --svg FILE    also write the charts as an SVG picture to FILE\n"
    "  --json        print the figures as JSON instead of the charts\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "The last 30 days end on the newest date in the log, not today. Two-digit\n"
    "years 80-99 are read as 1980-1999, 00-79 as 2000-2079.\n"
    "Exit status: 0 done, 1 the log could not be read or the picture not\n"
    "written, 2 a wrong option.\n";

// Filled by ParseArguments. After a successful parse paths has at least one entry, and for an
// option given more than once the last value holds.
struct Options {
    std::vector<std::string> paths;
    std::optional<std::chrono::year_month_day> since;
    std::optional<std::string> svg;
    bool json = false;
    bool help = false;
    bool version = false;
};

// Standard error, so that a complaint never lands inside the JSON on standard output. Messages can
// hold arguments and file names as they were given, hence CleanUtf8.
void Complain(const std::string& message) {
    std::fprintf(stderr, "korvex-stats: %s\n", stats::CleanUtf8(message).c_str());
}

// The error number is handed in, not read from errno here, because ReplaceFile reports one it
// saved before later calls could overwrite it.
std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Fills `options`, or returns what is wrong with the command line.
std::optional<std::string> ParseArguments(int argc, char** argv, Options& options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // A lone "-" is an ordinary path, and after "--" so is everything else: "-- -old" names
        // the directory -old.
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            options.paths.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = argument;
        std::optional<std::string_view> value;
        // Split at the first equals sign, so "--svg=a=b.svg" gives the value "a=b.svg". "--svg="
        // gives an empty value, which is not the same as none.
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const bool takesValue = name == "--since" || name == "--svg";
        if (takesValue && !value) {
            // The next argument is the value whatever it looks like: "--svg --json" names a file
            // called --json.
            if (i + 1 >= argc) return std::string(name) + " needs a value";
            value = argv[++i];
        } else if (!takesValue && value) {
            // An unknown option with a value, such as "--foo=1", also ends here and not at the
            // unknown option message.
            return std::string(name) + " takes no value";
        }
        if (name == "--since") {
            options.since = stats::ParseIsoDate(*value);
            if (!options.since) return "--since wants a date as YYYY-MM-DD, not '" + std::string(*value) + "'";
        } else if (name == "--svg") {
            if (value->empty()) return "--svg needs a file name";
            options.svg = std::string(*value);
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--help") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else {
            return "unknown option '" + std::string(argument) + "'";
        }
    }
    if (options.paths.empty()) options.paths.emplace_back(".");
    return std::nullopt;
}

// Links are followed, so a link to a directory counts as one. A path that cannot be examined gives
// false; main then takes it for a log file, and opening it reports the error.
bool IsDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Folds only A to Z, whatever the locale, which is enough for LogName.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// KORVEX.LOG in the directory; DOS names have no case, so korvex.log will do
// when the exact name is not there.
std::string LogInDirectory(const std::string& directory) {
    // "node1" and "node1/" both give "node1/KORVEX.LOG", and "/" does not become "//".
    const std::string prefix = directory.ends_with('/') ? directory : directory + "/";
    const std::string exact = prefix + std::string(LogName);
    if (::access(exact.c_str(), F_OK) == 0) return exact;
    if (DIR* listing = ::opendir(directory.c_str())) {
        std::string found;
        while (const dirent* entry = ::readdir(listing)) {
            // If several spellings are present, the first one listed is taken, and that order is
            // up to the file system.
            if (SameNameIgnoringCase(entry->d_name, LogName)) {
                found = prefix + entry->d_name;
                break;
            }
        }
        ::closedir(listing);
        if (!found.empty()) return found;
    }
    // Nothing was found, but the usual name is still returned so that the error from ReadLogFile
    // says which file was expected.
    return exact;
}

// The log's records, read a piece at a time so that memory follows the
// records and not the size of the file. Opened without waiting, so that a
// FIFO or device in the log's place cannot hold us up, and refused unless it
// is a plain file.
std::optional<stats::LogContents> ReadLogFile(const std::string& path, std::string& error) {
    // O_NOCTTY keeps a terminal device from becoming our controlling terminal in the moment before
    // the check below refuses it.
    const common::Fd file = common::Fd::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const int fd = file.Get();
    if (!file) {
        error = SystemError(path, errno);
        return std::nullopt;
    }
    struct stat status {};
    // Asks the open descriptor and not the path, so the file checked is the very one that is read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + ": not a plain file";
        return std::nullopt;
    }
    stats::LogReader reader;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        // A piece may stop in the middle of a line. The reader carries the started line over to
        // the next Feed, so the buffer size does not affect the records.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = SystemError(path, errno);
            return std::nullopt;
        }
        if (got == 0) break;
        reader.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    return reader.Finish();
}

// One write may take only part of the bytes, so the rest is offered again. A result of 0 counts as
// failure, or the loop might never end.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::string KindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

// A new file beside the target, then a rename: a reader never sees half a
// picture, and a link in the target's place is replaced, not followed. Only a
// plain file or a link is replaced: a FIFO, a device or a directory there is
// someone else's and stays.
std::optional<std::string> ReplaceFile(const std::string& path, std::string_view content) {
    struct stat existing {};
    // lstat looks at a link itself and not at its target. If it fails, usually because nothing is
    // there yet, the steps below go on and report any real trouble.
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        return path + ": " + KindOfFile(existing.st_mode) + ", not a plain file; left as it is";
    }
    // In the same directory as the target, because rename cannot cross file systems. mkostemp
    // writes the final name over the X's, so this must be our own writable string.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return SystemError(path, errno);
    // The mask can only be read by setting it, so it is put back at once. mkostemp makes the file
    // private to its owner; with a mask of 022 the fchmod below gives 0644, as for an ordinary new
    // file. The mask belongs to the whole process, so no other thread should create files
    // meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Stops at the first step that fails. The fsync comes before the rename so that the target's
    // name is not given to content still waiting to reach the disk.
    bool written = ::fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    const int writeError = errno;
    // close stands on the left of && so that it runs even after a failed write.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // If the writing went well, it was the rename that failed and errno is still its own. It
        // is picked up before unlink can change it.
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return SystemError(path, error);
    }
    return std::nullopt;
}

int TerminalWidth() {
    winsize size{};
    std::optional<int> columns;
    // Fails when the output is a pipe or a file, and some terminals report 0 columns. In both
    // cases columns stays none and ChooseWidth has only COLUMNS to go by.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    return stats::ChooseWidth(columns, std::getenv("COLUMNS"));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<std::string> wrong = ParseArguments(argc, argv, options)) {
        Complain(*wrong + " (try --help)");
        return ExitUsage;
    }
    // Looked at after the whole command line has been parsed, so "--help --foo" is still a usage
    // error.
    if (options.help) {
        std::fputs(Usage, stdout);
        return ExitOk;
    }
    if (options.version) {
        std::printf("korvex-stats %s\n", KORVEX_VERSION);
        return ExitOk;
    }

    // Each node's log; with several, their totals and a line of each node.
    stats::LogContents log;
    // Stays empty when a single path is given; the code below tells one log from several by that.
    std::vector<stats::NodeFigures> nodes;
    std::vector<std::string> seen;
    std::string logPath;
    for (const std::string& path : options.paths) {
        const std::string nodeLog = IsDirectory(path) ? LogInDirectory(path) : path;
        // Resolves links and relative parts, so "node1" and "node1/KORVEX.LOG" are seen to be the
        // same log. For a missing file it gives null; the plain name then stands in, and
        // ReadLogFile reports the error.
        char* real = ::realpath(nodeLog.c_str(), nullptr);
        const std::string identity = real ? real : nodeLog;
        std::free(real);
        for (const std::string& earlier : seen) {
            // Counting one log twice would double its calls in the totals, so the run ends here.
            if (earlier == identity) {
                Complain("the log " + nodeLog + " is given twice (try --help)");
                return ExitUsage;
            }
        }
        seen.push_back(identity);
        std::string error;
        std::optional<stats::LogContents> read = ReadLogFile(nodeLog, error);
        if (!read) {
            Complain("cannot read the log: " + error);
            return ExitFailed;
        }
        stats::LogContents one = std::move(*read);
        if (options.paths.size() == 1) {
            log = std::move(one);
            logPath = nodeLog;
            break;
        }
        // The same `since` as for the totals, so that the node rows and the totals cover the same
        // period.
        nodes.push_back(stats::NodeFiguresOf(stats::NodeName(path, nodeLog), one, options.since));
        stats::AddLog(log, one);
    }
    if (!nodes.empty()) logPath = std::to_string(nodes.size()) + " logs: " + stats::NodeNames(nodes);
    const stats::Figures figures = stats::ComputeFigures(log, options.since);

    // A picture that could not be written does not hold back the report; only the exit status
    // remembers it.
    int status = ExitOk;
    if (options.svg) {
        if (const std::optional<std::string> failed =
                ReplaceFile(*options.svg, stats::SvgPicture(figures, logPath, nodes))) {
            Complain("cannot write the picture: " + *failed);
            status = ExitFailed;
        }
    }
    if (options.json) {
        std::fputs(stats::JsonReport(figures, logPath, nodes).c_str(), stdout);
        // The JSON stays clean for scripts; people still hear of bad lines.
        const std::string unreadable = stats::UnreadableSummary(figures.unreadableLines);
        if (!unreadable.empty()) Complain(unreadable);
        for (const stats::NodeFigures& node : nodes) {
            const std::string lost = stats::UnreadableSummary(node.unreadableLines);
            if (!lost.empty()) Complain(node.name + ": " + lost);
        }
    } else {
        std::fputs(stats::TerminalReport(figures, logPath, TerminalWidth()).c_str(), stdout);
        if (!nodes.empty()) std::fputs(stats::NodesReport(nodes, TerminalWidth()).c_str(), stdout);
    }
    // Output is buffered, so a full disk may show up only at this flush. ferror catches a write
    // that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Complain(SystemError("standard output", errno));
        status = ExitFailed;
    }
    return status;
}
