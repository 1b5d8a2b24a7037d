// Text for people and for other programs: the log's code page 437 shown as
// UTF-8, and the escapes of JSON and XML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stats {

// Every byte as the glyph a DOS screen shows for it, so that the result
// holds no control character.
std::string Cp437ToUtf8(std::string_view text);

// Keeps well-formed UTF-8 and printable characters; anything else (an odd
// byte in a file name) becomes '?'.
std::string CleanUtf8(std::string_view text);

// Characters of a UTF-8 text, for lining up columns.
std::size_t DisplayWidth(std::string_view utf8);

// The first `width` characters, the last of them an ellipsis when cut.
std::string FitWidth(std::string_view utf8, std::size_t width);

// "1 call", "2 calls": the count and the noun, plural unless it is one.
std::string Counted(unsigned long long count, std::string_view noun);

// Pre: the text is clean UTF-8. Returns it quoted.
std::string JsonString(std::string_view utf8);

// Pre: the text is clean UTF-8.
std::string XmlText(std::string_view utf8);

}  // namespace stats
