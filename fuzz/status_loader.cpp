// KORVEX.STS as anything at all: LoadStatus must take every file without a
// fault, and what it loaded must come back unchanged through a save and a
// second load (the file is ours: a save that does not read back loses the
// counters or the events' dates).
//
// Input: the first byte gives the number of events (0 to 10), the rest is
// the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frontend/state.h"
#include "frontend/status.h"
#include "fuzz/fuzz_support.h"
#include "platform/dos.h"
#include "tests/support/test_machine.h"

namespace {

struct Loaded {
    CallCounters counters;
    std::array<BoundedString<8>, MaxEvents + 1> dates;
};

Loaded Load() {
    LoadStatus();
    CloseText(FrontEnd.statusFile);
    FUZZ_CHECK(IoResult() == 0);
    Loaded loaded{FrontEnd.counters, {}};
    for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) {
        const BoundedString<8>& date = FrontEnd.events[i].lastRun;
        // A date never holds a line end or the end of the text.
        FUZZ_CHECK(date.Pos("\r") == 0 && date.Pos("\n") == 0 && date.Pos("\x1A") == 0);
        loaded.dates[i] = date;
    }
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test::Boot();  // a private directory, made the current one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FrontEnd.eventCount = static_cast<int16_t>(data[0] % (MaxEvents + 1));
    FrontEnd.events = {};
    FrontEnd.counters = CallCounters{};
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    test::WriteFile("KORVEX.STS", bytes);

    const Loaded first = Load();
    SaveStatus();
    FUZZ_CHECK(IoResult() == 0);
    FUZZ_CHECK(!test::FileThere("KORVEX.$$$"));
    FrontEnd.counters = CallCounters{};
    for (auto& entry : FrontEnd.events) entry.lastRun = "";
    const Loaded second = Load();

    FUZZ_CHECK(second.counters.bbsCalls == first.counters.bbsCalls);
    FUZZ_CHECK(second.counters.faxCalls == first.counters.faxCalls);
    FUZZ_CHECK(second.counters.eventsRun == first.counters.eventsRun);
    for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) FUZZ_CHECK(second.dates[i] == first.dates[i]);
    return 0;
}
