// The Esc challenge: before a line is rung the caller is asked to press Esc
// twice; bots that flood a port never do.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

namespace vmodem {

class Challenge {
public:
    static constexpr std::chrono::seconds TimeLimit{20};
    static constexpr std::string_view DefaultPrompt = "Press Esc twice to connect.";

    explicit Challenge(std::chrono::steady_clock::time_point start);

    enum class State { Pending, Passed, Failed };

    // Takes the caller's bytes. Two Esc in a row pass; any other byte in between
    // starts the count again, so that arrow keys (Esc [ A) do not pass.
    State Feed(std::span<const unsigned char> bytes, std::chrono::steady_clock::time_point now);
    // Fails once TimeLimit has passed since start without the two Esc.
    State Check(std::chrono::steady_clock::time_point now);
    // When Check must be called at the latest, for the caller's poll timeout.
    std::chrono::steady_clock::time_point Deadline() const { return start_ + TimeLimit; }

private:
    std::chrono::steady_clock::time_point start_;
    State state_ = State::Pending;
    int escapes_ = 0;
};

}  // namespace vmodem
