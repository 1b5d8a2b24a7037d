// The caller file's text from values of any bytes, checked against a plain
// reading of the rule: one KEY=value line for each key, in order; every
// value the caller chose is the first 64 of its bytes with each outside
// letters, digits and . _ - + @ : turned into '_'.
//
// Input: the protocol, address, user, terminal and start, split at 0x00.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/callerfile/caller_file.h"

namespace {

std::string Plain(std::string_view value) {
    const std::string safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+@:";
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < 64; ++i)
        out += safe.find(value[i]) != std::string::npos ? value[i] : '_';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (parts.size() < 5) {
        const std::size_t nul = input.find('\0', at);
        parts.emplace_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos) break;
        at = nul + 1;
    }
    parts.resize(5);
    vmodem::CallerFacts facts;
    facts.caller.protocol = parts[0];
    facts.caller.address = parts[1];
    facts.caller.user = parts[2];
    facts.caller.terminal = parts[3];
    facts.start = parts[4];
    facts.caller.port = static_cast<int>(size);
    facts.caller.window = {static_cast<int>(size % 7) - 1, static_cast<int>(size * 37 % 5000)};
    const vmodem::WindowSize window = vmodem::LineWindow(facts.caller.window);
    FUZZ_CHECK(window.rows >= 1 && window.rows <= 999 && window.columns >= 1 && window.columns <= 999);

    const std::string want = "PROTOCOL=" + Plain(parts[0]) + "\nADDRESS=" + Plain(parts[1]) +
                             "\nPORT=" + std::to_string(size) + "\nCALLED_PORT=0\nUSER=" + Plain(parts[2]) +
                             "\nTERMINAL=" + Plain(parts[3]) + "\nROWS=" + std::to_string(window.rows) +
                             "\nCOLUMNS=" + std::to_string(window.columns) + "\nSPEED=0\nSTART=" + Plain(parts[4]) +
                             "\nID=\n";
    FUZZ_CHECK(vmodem::CallerFileText(facts) == want);
    return 0;
}
