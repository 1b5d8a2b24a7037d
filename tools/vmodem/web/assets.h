#pragma once
// The page's files, built into the program (nothing is loaded from
// elsewhere at run time): the page, its script and styles, xterm.js.

#include <cstddef>
#include <string_view>

namespace vmodem {

struct WebAsset {
    const char* path;  // "/index.html"
    const char* type;  // its MIME type
    const unsigned char* data;
    std::size_t size;
};

// The file served at `path`; none when there is no such file.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace vmodem
