#include "tools/vmodem/board/board_rules.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vmodem::board {

namespace {

// Compares without leaving the position of the first difference in the time taken.
bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

int PortOf(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return -1;
    return static_cast<int>(std::strtol(std::string(address.substr(colon + 1)).c_str(), nullptr, 16));
}

}  // namespace

ActionVerdict CheckAction(std::string_view method, std::string_view origin, std::string_view host,
                          std::string_view token, std::string_view expected) {
    if (method != "POST") return ActionVerdict::WrongMethod;
    if (host.empty() || origin != "http://" + std::string(host)) return ActionVerdict::Forbidden;
    if (expected.empty() || !SameSecret(token, expected)) return ActionVerdict::Forbidden;
    return ActionVerdict::Allowed;
}

bool LoopbackHost(std::string_view host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

std::optional<uid_t> UidOfPeer(std::string_view procNetTcp, int clientPort, int serverPort) {
    std::size_t start = 0;
    while (start < procNetTcp.size()) {
        std::size_t end = procNetTcp.find('\n', start);
        if (end == std::string_view::npos) end = procNetTcp.size();
        const std::vector<std::string_view> words = Words(procNetTcp.substr(start, end - start));
        start = end + 1;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        if (words.size() < 8 || words[0] == "sl") continue;
        if (words[3] != "01") continue;  // established
        if (PortOf(words[1]) == clientPort && PortOf(words[2]) == serverPort) {
            return static_cast<uid_t>(std::strtoul(std::string(words[7]).c_str(), nullptr, 10));
        }
    }
    return std::nullopt;
}

std::string SseEvent(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::string SseEvent(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\n" + SseEvent(data);
}

std::string NewToken() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        throw std::runtime_error("no random bytes for the board's token");
    }
    std::string token;
    char hex[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        token += hex;
    }
    return token;
}

}  // namespace vmodem::board
