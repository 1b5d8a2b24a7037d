#pragma once

// On DOS the current directory is the machine's: a CD run by the command
// interpreter is still in force when it has ended, and the shell's EXIT puts
// the old one back. A POSIX shell's directory ends with it, so a shell run
// for a command line says where it ended up, and the run moves there.

#include <string>
#include <string_view>
#include <vector>

namespace posix {

class DirectoryReport {
public:
    // True for a POSIX shell given one command line ("-c" and the line).
    static bool Wanted(std::string_view interpreter, const std::vector<std::string>& arguments);

    DirectoryReport();
    ~DirectoryReport();
    DirectoryReport(const DirectoryReport&) = delete;
    DirectoryReport& operator=(const DirectoryReport&) = delete;

    // The command line, then the report; the line's own exit status stays
    // the shell's. A line that ends the shell itself (exit, exec) reports
    // nothing, and the directory stays.
    void AddTo(std::string& commandLine) const;
    // Moves to the directory the shell reported, if it reported one.
    void MoveThere() const;

private:
    std::string path_;  // safe in single quotes: mkstemp's pattern has no quote
};

}  // namespace posix
