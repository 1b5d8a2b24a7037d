// KORVEX.CFG as anything at all: ReadConfiguration must take every file
// without a fault, and end up with the settings a plain reading of the lines
// gives (lines end at CR, LF or CR LF; key in characters 1 and 2, value from character 4, the last line of
// a key wins, lines cut at 255 characters, nothing after a Ctrl-Z).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/config.h"
#include "frontend/settings_file.h"
#include "frontend/state.h"
#include "fuzz/fuzz_support.h"
#include "platform/dos.h"
#include "tests/support/test_machine.h"
#include "winlib/windows.h"

namespace {

ConfigSettings Expected(std::string_view bytes) {
    ConfigSettings settings;
    for (const std::string& line : fuzz::TextLines(bytes, 255, /*lineFeedEnds=*/true)) {
        if (line.size() < 2) continue;
        const std::string key = line.substr(0, 2);
        const std::string value = line.size() > 3 ? line.substr(3) : std::string();
        if (key == "CM") settings.port = NumberValue(value);
        if (key == "MI") settings.initString = String255(value + "\r\n");
        if (key == "AS") settings.answerString = String255(value + "\r\n");
        if (key == "MO") settings.menuString = String255(value + "\r\n");
        if (key == "MR") settings.quitString = String255(value + "\r\n");
        if (key == "BB") settings.bbsCommand = String255(value);
        if (key == "CP") settings.portPrefix = String255(value);
        if (key == "RC") settings.ringsToAnswer = NumberValue(value);
        if (key == "ST") settings.saverDelay = NumberValue(value);
    }
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test::Boot();  // a private directory, made the current one
    InitWindowLibrary();
    // The status file the reading loads at its end: there, so that it is
    // only read.
    test::WriteFile("KORVEX.STS", "0\r\n0\r\n0\r\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    FrontEnd.settings = ConfigSettings{};
    test::WriteFile("KORVEX.CFG", bytes);
    ReadConfiguration();
    CloseText(FrontEnd.statusFile);
    FUZZ_CHECK(IoResult() == 0);

    const ConfigSettings& got = FrontEnd.settings;
    const ConfigSettings want = Expected(bytes);
    FUZZ_CHECK(got.port == want.port);
    FUZZ_CHECK(got.initString == want.initString);
    FUZZ_CHECK(got.answerString == want.answerString);
    FUZZ_CHECK(got.menuString == want.menuString);
    FUZZ_CHECK(got.quitString == want.quitString);
    FUZZ_CHECK(got.bbsCommand == want.bbsCommand);
    FUZZ_CHECK(got.portPrefix == want.portPrefix);
    FUZZ_CHECK(got.ringsToAnswer == want.ringsToAnswer);
    FUZZ_CHECK(got.saverDelay == want.saverDelay);
    FUZZ_CHECK(FrontEnd.saverEnabled == (got.saverDelay != 0));
    FUZZ_CHECK(FrontEnd.modemLine.Empty() && FrontEnd.ringCount == 0);
    return 0;
}
