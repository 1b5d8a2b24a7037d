// KORVEX.EVT as anything at all: LoadEvents must take every file without a
// fault and make one entry of each of its first ten lines (lines cut at 255
// characters, nothing after a Ctrl-Z), each entry as its line reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/events.h"
#include "frontend/state.h"
#include "fuzz/fuzz_support.h"
#include "platform/dos.h"
#include "tests/support/test_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test::Boot();  // a private directory, made the current one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    FrontEnd.eventCount = 0;
    FrontEnd.events = {};
    test::WriteFile("KORVEX.EVT", bytes);
    LoadEvents();
    FUZZ_CHECK(IoResult() == 0);

    std::vector<std::string> lines = fuzz::TextLines(bytes, 255, /*lineFeedEnds=*/true);
    if (lines.size() > static_cast<std::size_t>(MaxEvents)) lines.resize(MaxEvents);
    FUZZ_CHECK(FrontEnd.eventCount == static_cast<int16_t>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const EventEntry& got = FrontEnd.events[i + 1];
        const EventEntry want = ParseEventLine(String255(lines[i]));
        FUZZ_CHECK(got.name == want.name);
        FUZZ_CHECK(got.hour == want.hour);
        FUZZ_CHECK(got.minute == want.minute);
        FUZZ_CHECK(got.exitCode == want.exitCode);
        // The name is what comes before the first comma.
        FUZZ_CHECK(got.name.Pos(",") == 0);
        FUZZ_CHECK(lines[i].compare(0, got.name.Length(), got.name.View()) == 0);
    }
    return 0;
}
