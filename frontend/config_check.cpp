/*
 * Reads KORVEX.CFG and KORVEX.EVT with the line and number readers the program itself uses, and
 * explains what each line turns into. CheckSettingsFiles passes one Report through CheckConfig and
 * CheckEvents, which add the lines, their findings and the counts; Print then only shows what was
 * gathered, and the count of stops decides the exit status. A finding belongs either to one line
 * or to a file as a whole. NoPortNote stands apart from the report and reads KORVEX.CFG again to
 * name the line behind an unusable port.
 */
#include "frontend/config_check.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/config.h"
#include "frontend/events.h"
#include "frontend/settings_file.h"
#include "platform/dos.h"
#include "winlib/files.h"

namespace {

// Only Stop changes the exit status; a Warning is counted for the closing line, and a Note is not
// counted.
enum class Weight { Note, Warning, Stop };

struct Finding {
    Weight weight;
    std::string text;
};

// What one line reads as, and what is to be said about it.
struct LineReport {
    std::string file;
    // Counted from 1, as an editor shows it.
    int number = 0;
    std::string text;
    std::string reading;
    std::vector<Finding> findings;
};

// Findings go in through Add or AddGeneral so that the counts keep step with the lists; one pushed
// in directly would be printed but missing from the totals and the exit status.
struct Report {
    std::vector<LineReport> lines;
    std::vector<Finding> general;  // about a file as a whole
    int stops = 0;
    int warnings = 0;

    void Count(const Finding& finding) {
        if (finding.weight == Weight::Stop) ++stops;
        if (finding.weight == Weight::Warning) ++warnings;
    }
    // Works on a line the caller still holds, so it has to be called before that line is moved
    // into lines.
    void Add(LineReport& line, Weight weight, std::string text) {
        line.findings.push_back({weight, std::move(text)});
        Count(line.findings.back());
    }
    void AddGeneral(Weight weight, std::string text) {
        general.push_back({weight, std::move(text)});
        Count(general.back());
    }
};

struct KeyInfo {
    std::string_view key;
    std::string_view meaning;
    // True when the value goes through NumberValue; such a value is also checked by WhyZero, while
    // the others are shown quoted.
    bool number;
};

// Has to list the same keys as StoreSetting in config.cpp: a key missing here would be reported as
// ignored although the program acts on it.
constexpr std::array Keys = {
    KeyInfo{"CM", "the port (1 = COM1)", true},
    KeyInfo{"MI", "the modem's init string", false},
    KeyInfo{"AS", "the answer string", false},
    KeyInfo{"MO", "the string sent when the menu opens", false},
    KeyInfo{"MR", "the string sent when KORVEX ends", false},
    KeyInfo{"BB", "the BBS command written to BBSEXE.BAT", false},
    KeyInfo{"CP", "the port word's prefix in BBSEXE.BAT", false},
    KeyInfo{"RC", "the rings to answer on", true},
    KeyInfo{"ST", "the screen saver's delay in seconds (0 = none)", true},
};

// Compares exactly, capitals included, as StoreSetting does. The pointer leads into the constant
// table and stays valid; an unknown key gives nullptr.
const KeyInfo* FindKey(std::string_view key) {
    for (const KeyInfo& info : Keys)
        if (info.key == key) return &info;
    return nullptr;
}

char Upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsHexDigit(char ch) { return IsDigit(ch) || (Upper(ch) >= 'A' && Upper(ch) <= 'F'); }

// Why a number's text reads as 0 when it does not say 0; empty when it
// says 0 or reads as another number.
std::string WhyZero(std::string_view text) {
    // NumberValue has the last word on the value; the scan below only looks for the reason behind
    // a 0.
    if (NumberValue(text) != 0) return {};
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // A "$" after the optional sign announces hexadecimal digits, as in "$1F".
    const bool hex = i < text.size() && text[i] == '$';
    if (hex) ++i;
    // Marks where the digits start, so that an unmoved i afterwards means none were found, as for
    // "abc" or a lone "-".
    const std::size_t digits = i;
    while (i < text.size() && (hex ? IsHexDigit(text[i]) : IsDigit(text[i]))) ++i;
    // Tested first because an empty text has no digits either and would otherwise get the next
    // message.
    if (text.empty()) return "there is no value, which reads as 0";
    if (digits == i) return "no number is written there, which reads as 0";
    if (i < text.size()) {
        // Sets "3 " apart from "3x": a trailing blank is hard to see on the screen, so it gets a
        // message of its own.
        if (text.substr(i).find_first_not_of(" \t") == std::string_view::npos)
            return "the blank after the number makes the whole value read as 0";
        return "the number is followed by other characters, which makes it read as 0";
    }
    // Only zeros after the sign and "$", as in "000" or "-0", mean the 0 was intended and needs no
    // remark.
    if (text.substr(digits).find_first_not_of('0') == std::string_view::npos) return {};  // a written 0
    return "the number is out of range (-32768 to 32767), which reads as 0";
}

// Makes control characters visible: a tab comes out as \x09. Quotes, backslashes and bytes from
// 128 up pass through unchanged, so the result is for reading, not for parsing back.
std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char ch : text) {
        // Where char is signed, a byte from 128 up would be negative without this cast and be
        // taken for a control character.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 32 || byte == 127) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02X", byte);
            quoted += escaped.data();
        } else {
            quoted += ch;
        }
    }
    return quoted + "\"";
}

// Pads to at least two places: 7 gives "07", while 123 and -5 keep their own width. The buffer has
// room for any int.
std::string TwoDigits(int value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%02d", value);
    return text.data();
}

// Reads a settings file as the program does: every line the reading gives,
// the empty one of an empty file too.
std::vector<std::string> ReadLines(const char* name) {
    std::vector<std::string> lines;
    TextFile file;
    OpenSettingsFile(file, name);
    String255 line;
    bool more = true;
    while (more) {
        more = ReadSettingsLine(file, line);
        // Stored before more is tested, because the final line comes with more already false.
        lines.push_back(line.Str());
    }
    CloseText(file);
    IoResult();
    return lines;
}

struct PortLine {
    int number = 0;  // 0: no CM line
    std::string text;
};

// Keeps overwriting its find, so the last CM line wins, just as a later line replaces an earlier
// one in StoreSetting. The match is on the first two characters only, so a CM line without a
// usable value is found too.
PortLine LastPortLine(const std::vector<std::string>& lines) {
    PortLine found;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() >= 2 && lines[i].compare(0, 2, "CM") == 0) found = {static_cast<int>(i + 1), lines[i]};
    return found;
}

// Works in two rounds: first each line by itself, then what only the whole file can show, such as
// repeated keys, missing keys and the values that finally count.
void CheckConfig(Report& report) {
    if (!FileExists("KORVEX.CFG")) {
        report.AddGeneral(Weight::Stop, "KORVEX.CFG: not found here; KORVEX does not start without it");
        return;
    }
    const std::vector<std::string> lines = ReadLines("KORVEX.CFG");
    // Line numbers for each known key, in rising order, so the last element is the line that takes
    // effect.
    std::map<std::string, std::vector<int>> given;
    // Holds number settings only; a later line replaces the earlier value, as it does in the
    // program.
    std::map<std::string, int16_t> values;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i];
        LineReport line{"KORVEX.CFG", static_cast<int>(i + 1), text, {}, {}};
        if (text.find_first_not_of(" \t") == std::string::npos) {
            line.reading = "blank: ignored";
        } else if (text.size() < 2) {
            line.reading = "too short for a key: ignored";
        } else {
            const std::string key = text.substr(0, 2);
            // The length test keeps substr from being asked for a position past the end, which
            // would throw for a bare "CM"; such a line has an empty value.
            const std::string value = text.size() > 3 ? text.substr(3) : std::string();
            const KeyInfo* info = FindKey(key);
            if (info == nullptr) {
                const std::string upper{Upper(key[0]), Upper(key[1])};
                line.reading = "not a setting: ignored";
                // Catches "cm=1" or "Cm=1", which looks like a setting but matches no key in the
                // program.
                if (FindKey(upper) != nullptr)
                    report.Add(line, Weight::Warning,
                               "the key " + key + " is not in capitals: KORVEX reads " + upper +
                                   " only, and ignores this line");
                else if (key[1] == ' ' || key[1] == '=')
                    report.Add(line, Weight::Warning,
                               "a key is two letters in characters 1 and 2, and this line does not start with one");
                else
                    report.Add(line, Weight::Note, "no setting KORVEX knows");
            } else {
                given[key].push_back(line.number);
                // A line of just two characters has no third one to complain about. For "CM12" the
                // finding shows that the 1 is skipped and the value is "2".
                if (text.size() >= 3 && text[2] != '=')
                    report.Add(line, Weight::Warning,
                               std::string("character 3 is ") + Quoted(text.substr(2, 1)) +
                                   ", not \"=\": KORVEX skips it whatever it is and reads the value from character 4 "
                                   "on, " +
                                   Quoted(value));
                if (info->number) {
                    const int16_t number = NumberValue(value);
                    values[key] = number;
                    line.reading = std::string(info->meaning) + ": " + std::to_string(number);
                    const std::string why = WhyZero(value);
                    if (!why.empty()) report.Add(line, Weight::Warning, why);
                } else {
                    line.reading = std::string(info->meaning) + ": " + Quoted(value);
                    if (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                        report.Add(line, Weight::Note, "ends in a blank, which is part of the value");
                }
            }
        }
        // The line is moved away here, so its findings must be complete by now.
        report.lines.push_back(std::move(line));
    }
    for (const auto& [key, numbers] : given) {
        if (numbers.size() < 2) continue;
        std::string where;
        for (std::size_t i = 0; i + 1 < numbers.size(); ++i) where += (i ? ", " : "") + std::to_string(numbers[i]);
        report.AddGeneral(Weight::Warning, "KORVEX.CFG: " + key + " is given on lines " + where + " and " +
                                               std::to_string(numbers.back()) + ": the last one read, line " +
                                               std::to_string(numbers.back()) + ", is the one that counts");
    }
    // A missing CM line counts as 0, the default of ConfigSettings.port.
    const int16_t port = values.count("CM") ? values["CM"] : 0;
    if (port < 0)
        report.AddGeneral(Weight::Warning, "KORVEX.CFG: the port reads as " + std::to_string(port) +
                                               ", which names no serial line of this machine");
    if (port == 0) {
        const PortLine portLine = LastPortLine(lines);
        report.AddGeneral(Weight::Stop, "KORVEX.CFG: " +
                                            (portLine.number == 0 ? std::string("no CM line")
                                                                  : "line " + std::to_string(portLine.number) + ", " +
                                                                        Quoted(portLine.text) + ", reads as port " +
                                                                        std::to_string(port)) +
                                            ": KORVEX cannot open a line (CM=N, N from 1 for COMN)");
    }
    // Without an RC line the default 0 applies, which is as much a stop as a written 0 or a
    // negative number.
    const int16_t rings = values.count("RC") ? values["RC"] : 0;
    if (rings <= 0)
        report.AddGeneral(Weight::Stop, "KORVEX.CFG: the rings to answer on read as " + std::to_string(rings) +
                                            (given.count("RC") ? "" : " (no RC line)") +
                                            ": KORVEX never answers a call");
    if (!given.count("MI"))
        report.AddGeneral(Weight::Warning, "KORVEX.CFG: no MI line: the init string is CR LF alone");
    if (!given.count("AS"))
        report.AddGeneral(Weight::Warning, "KORVEX.CFG: no AS line: KORVEX answers a call with CR LF alone");
    if (!given.count("BB"))
        report.AddGeneral(Weight::Warning,
                          "KORVEX.CFG: no BB line: BBSEXE.BAT names no BBS, and the wrapper has none to start");
    // ReadConfiguration turns the saver off only for 0, so a negative delay leaves it enabled.
    if (values.count("ST") && values["ST"] < 0)
        report.AddGeneral(Weight::Warning, "KORVEX.CFG: a negative ST blanks the screen at once");
}

// The exit codes the wrapper gives a meaning of its own.
std::string WrapperMeaning(int code) {
    // Expects the code already cut to 8 bits, as the wrapper receives it. An empty result means
    // the code has no meaning of its own here and can serve an event.
    switch (code) {
        case 0: return "is the wrapper's Terminate: the loop ends when the event fires";
        case 255: return "is the wrapper's Ctrl-C: the loop ends when the event fires";
        case 10: return "is the wrapper's local logon: it runs LOGON_COMMAND";
        case 20: return "is the wrapper's BBS call: it looks for a BBSEXE.BAT of a call";
        case 30: return "is the wrapper's fax call: it runs FAX_COMMAND";
        default: return {};
    }
}

// Looks only at the shape of the first five characters, so "99:99" passes; the range of hour and
// minute is checked on the parsed entry instead.
bool WellFormedTime(std::string_view text) {
    return text.size() >= 5 && IsDigit(text[0]) && IsDigit(text[1]) && text[2] == ':' && IsDigit(text[3]) &&
           IsDigit(text[4]);
}

void CheckEvents(Report& report) {
    // Unlike KORVEX.CFG this file is optional, so its absence is only a note.
    if (!FileExists("KORVEX.EVT")) {
        report.AddGeneral(Weight::Note, "KORVEX.EVT: not here: no timed events");
        return;
    }
    const std::vector<std::string> lines = ReadLines("KORVEX.EVT");
    // 08:30 is kept as 830. emplace leaves an existing entry alone, so a third line at the same
    // time is also compared with the first.
    std::map<int, int> byTime;  // hour * 100 + minute: the first line at that time
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i];
        LineReport line{"KORVEX.EVT", static_cast<int>(i + 1), text, {}, {}};
        // i counts from 0, so the first line refused is number MaxEvents + 1. It is still listed,
        // but neither parsed nor compared with the other times.
        if (static_cast<int16_t>(i) >= MaxEvents) {
            line.reading = "not read";
            report.Add(line, Weight::Warning,
                       "past the tenth event: KORVEX reads " + std::to_string(MaxEvents) + " and never this one");
            report.lines.push_back(std::move(line));
            continue;
        }
        const EventEntry entry = ParseEventLine(String255(text));
        // The low 8 bits are what a parent process sees: 300 becomes 44, 256 becomes 0 and -1
        // becomes 255.
        const int code = static_cast<uint16_t>(entry.exitCode) & 0xFF;
        line.reading = "event " + Quoted(entry.name.View()) + " at " + TwoDigits(entry.hour) + ":" +
                       TwoDigits(entry.minute) + ", exit code " + std::to_string(entry.exitCode);
        const bool blank = text.find_first_not_of(" \t") == std::string::npos;
        const std::size_t comma = text.find(',');
        // Without a comma this is the whole line, and the missing comma alone already brings the
        // warning below.
        const std::string rest = comma == std::string::npos ? text : text.substr(comma + 1);
        // Blank lines are sorted out first, since they would also fail the comma test and get the
        // less fitting message.
        if (blank)
            report.Add(line, Weight::Warning,
                       lines.size() == 1 ? "an empty KORVEX.EVT reads as one event all the same"
                                         : "a blank line is an event all the same (the dates in KORVEX.STS go by "
                                           "position, so every line counts)");
        else if (comma == std::string::npos || !WellFormedTime(rest))
            report.Add(line, Weight::Warning,
                       "not NAME,HH:MM,CODE (a remark has no place here): it is an event all the same, read as "
                       "above");
        if (entry.exitCode != code)
            report.Add(line, Weight::Note, "exit codes are 8 bits: the wrapper sees " + std::to_string(code));
        // Judged by the cut code, so an event with code 256 is a stop like one with 0. Codes 0 and
        // 255 end the wrapper's loop; the other reserved ones make it do the wrong job and are
        // warnings.
        if (const std::string meaning = WrapperMeaning(code); !meaning.empty())
            report.Add(line, code == 0 || code == 255 ? Weight::Stop : Weight::Warning,
                       "exit code " + std::to_string(code) + " " + meaning +
                           (code == 0 ? ", at once and again every day at that time" : ""));
        // The range test must come before the comparison of times: 7 hours and 100 minutes would
        // make the same key, 800, as 08:00.
        if (entry.hour < 0 || entry.hour > 23 || entry.minute < 0 || entry.minute > 59)
            report.Add(line, Weight::Warning, "no time of day: the event never fires");
        else if (const auto [first, fresh] = byTime.emplace(entry.hour * 100 + entry.minute, line.number); !fresh)
            report.Add(line, Weight::Warning,
                       "line " + std::to_string(first->second) +
                           " has the same time: this one fires when KORVEX starts again after that one");
        report.lines.push_back(std::move(line));
    }
}

// Each mark begins with the two blanks that indent a finding under its line; Print counts on
// exactly two.
const char* Mark(Weight weight) {
    switch (weight) {
        case Weight::Note: return "  note: ";
        case Weight::Warning: return "  warning: ";
        case Weight::Stop: return "  STOPS THE NODE: ";
    }
    return "";
}

void Print(const Report& report) {
    std::printf("korvex --check in %s\n", GetDir(0).Str().c_str());
    for (const LineReport& line : report.lines) {
        std::printf("%s line %d: %s: %s\n", line.file.c_str(), line.number, Quoted(line.text).c_str(),
                    line.reading.c_str());
        for (const Finding& finding : line.findings) std::printf("%s%s\n", Mark(finding.weight), finding.text.c_str());
    }
    // Findings about a whole file stand at the margin, so the pointer skips the two blanks of the
    // indent.
    for (const Finding& finding : report.general) std::printf("%s%s\n", Mark(finding.weight) + 2, finding.text.c_str());
    if (report.stops == 0)
        std::printf("nothing would stop the node (%d warning%s)\n", report.warnings, report.warnings == 1 ? "" : "s");
    else
        std::printf("%d thing%s would stop the node, %d warning%s\n", report.stops, report.stops == 1 ? "" : "s",
                    report.warnings, report.warnings == 1 ? "" : "s");
}

}  // namespace

// KORVEX.EVT is checked even when KORVEX.CFG is missing, so one run shows the trouble in both. The
// counting is done by the checks and not by Print, so quiet does not alter the result.
int CheckSettingsFiles(bool quiet) {
    Report report;
    CheckConfig(report);
    CheckEvents(report);
    if (!quiet) Print(report);
    std::fflush(stdout);
    return report.stops == 0 ? 0 : 1;
}

std::string NoPortNote() {
    // Read from the file again because the stored settings keep the port number but not the line
    // it came from.
    const PortLine line = LastPortLine(ReadLines("KORVEX.CFG"));
    const std::string where =
        line.number == 0
            ? std::string("KORVEX.CFG has no CM line")
            : "KORVEX.CFG line " + std::to_string(line.number) + ", " + Quoted(line.text) + ", reads as port " +
                  std::to_string(
                      NumberValue(line.text.size() > 3 ? std::string_view(line.text).substr(3) : std::string_view()));
    return "korvex: start-up failed: no port: " + where + " (CM=N, N from 1 for COMN; korvex --check says more)";
}
