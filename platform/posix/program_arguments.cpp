/*
 * Builds a child's argument list from a typed command tail. The text becomes UTF-8 first, then
 * either the shell form or plain word splitting is chosen by how it begins; quotes and backslashes
 * get no special treatment in either.
 */
#include "platform/posix/program_arguments.h"

#include <cstdint>

#include "platform/posix/cp437.h"

namespace posix {
namespace {

bool Blank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

std::vector<std::string> ProgramArguments(std::string_view typed) {
    // Typed in code page 437, read by the child in UTF-8: café stays café.
    std::string text;
    for (const char ch : typed) {
        const auto byte = static_cast<uint8_t>(ch);
        if (byte < 0x80)
            text += ch;
        else
            text += Cp437Utf8(byte);
    }
    const std::string_view tail(text);
    std::size_t start = 0;
    while (start < tail.size() && Blank(tail[start])) ++start;
    const std::string_view rest = tail.substr(start);
    // The switch must stand alone: "/Cls" fails the third-character test and is split as an
    // ordinary word.
    if (rest.size() >= 2 && rest[0] == '/' && (rest[1] == 'C' || rest[1] == 'c') &&
        (rest.size() == 2 || Blank(rest[2]))) {
        std::string_view command = rest.substr(2);
        // Further blanks stay in the command, and a bare "/C" still yields two arguments, the
        // second empty.
        if (!command.empty()) command.remove_prefix(1);  // the one blank after /C
        return {"-c", std::string(command)};
    }
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && Blank(rest[i])) ++i;
        const std::size_t begin = i;
        while (i < rest.size() && !Blank(rest[i])) ++i;
        // Trailing blanks leave begin equal to i, so no empty word is added.
        if (i > begin) words.emplace_back(rest.substr(begin, i - begin));
    }
    return words;
}

}  // namespace posix
