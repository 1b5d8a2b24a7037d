#pragma once
// Names for the cases of a parameterised test, made from the text a case
// feeds in, so that a failing case says what it was ("Hex1F", "Minus32768",
// "Blank7") and keeps its name from build to build.

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace test {

// Letters and digits stand as they are; the signs a number may carry are
// spelt out; anything else becomes its hexadecimal byte. The case index
// keeps two cases with the same spelling apart.
inline std::string CaseName(std::string_view text, std::size_t index) {
    std::string name;
    for (const char ch : text.substr(0, 24)) {
        const auto byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte)) {
            name += ch;
            continue;
        }
        switch (ch) {
            case ' ': name += "Blank"; break;
            case '-': name += "Minus"; break;
            case '+': name += "Plus"; break;
            case '$': name += "Hex"; break;
            default: {
                char code[8];
                std::snprintf(code, sizeof code, "x%02X", byte);
                name += code;
            }
        }
    }
    if (text.size() > 24) name += "Etc";
    if (name.empty()) name = "Empty";
    return name + "_" + std::to_string(index);
}

}  // namespace test
