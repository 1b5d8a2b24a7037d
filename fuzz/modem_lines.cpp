// The modem's result lines: any byte stream from the line (RING, CONNECT and
// NO CARRIER among noise, NULs, 8-bit bytes, lines of any length) through
// the main loop's passes to HandleModemChar. Each input runs from a fresh
// start-up to its end: a CONNECT line hands the call off (Halt, caught here
// as test::ProcessEnded), else the input ends with a hand-off of our own.
//
// Checked against a plain reading of the stream: the exit code (20 for a
// BBS call, 30 for a fax call, 0 when no CONNECT line came), the answers
// sent, the call logged with its line (less any Ctrl-Z), and a BBSEXE.BAT
// in which nothing from the line but letters and digits reaches the batch.
//
// Input: the first byte chooses the ring to answer on (0 to 3, 0 = never),
// the rest comes from the modem.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "frontend/driver.h"
#include "frontend/ends.h"
#include "frontend/local_menu.h"
#include "frontend/main_screen.h"
#include "frontend/state.h"
#include "fuzz/fuzz_support.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "serial/fossil.h"
#include "tests/support/test_machine.h"
#include "timers/timers.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

constexpr std::string_view AnswerString = "ATA\r\n";

// What the stream should do: the CONNECT line that ends it, if any, and how
// many answers go out before.
struct Outcome {
    bool connected = false;
    bool fax = false;  // a fax call, by its CONNECT line or a fax result
    std::string line;
    int answers = 0;
};

Outcome Expected(std::string_view stream, int ringsToAnswer) {
    Outcome outcome;
    std::string line;
    int rings = 0;
    for (const char ch : stream) {
        if (ch == '\0') continue;  // the main loop cannot tell a NUL from nothing
        if (ch != '\r' && ch != '\n') {
            if (line.size() < 255) line.push_back(ch);
            continue;
        }
        if (line == "RING") {
            rings = static_cast<int16_t>(rings + 1);
            if (rings == ringsToAnswer) ++outcome.answers;
        } else if (line.starts_with("CONNECT")) {
            outcome.connected = true;
            outcome.fax = line.find("FAX") != std::string::npos;
            outcome.line = line;
            return outcome;
        } else if (line == "NO CARRIER") {
            rings = 0;
        } else if ((line == "FAX" || line == "+FCON") && ringsToAnswer > 0 && rings >= ringsToAnswer) {
            // A fax modem's own result for a fax caller on the answered line.
            outcome.connected = true;
            outcome.fax = true;
            outcome.line = line;
            return outcome;
        }
        line.clear();
    }
    return outcome;
}

bool LettersAndDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// StartUp, less the window library's set-up, which is done once: the root
// window it makes lives as long as the program.
void StartAgain() {
    CursorOff();
    InstallTimers();
    LoadEvents();
    ReadConfiguration();
    SetUpLocalMenu();
    OpenMainScreen();
    FrontEnd.saverActive = false;
    ResetTimer(IDLE_TIMER);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test::Boot();  // a private directory, made the current one
    test::SetDateTime(2026, 12, 24, 14, 5, 33);
    InitWindowLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int ringsToAnswer = data[0] % 4;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const char* name : {"KORVEX.LOG", "KORVEX.STS", "BBSEXE.BAT"}) std::remove(name);
    test::WriteFile("KORVEX.CFG", "CM=1\r\nMI=ATZ\r\nAS=ATA\r\nMO=ATM0\r\nMR=ATH0\r\nBB=RUNBBS\r\nCP=-p\r\nRC=" +
                                      std::to_string(ringsToAnswer) + "\r\n");
    FrontEnd = FrontEndState{};
    test::SetIdleLimit(4 * size + 1000);

    int exitCode = -1;
    try {
        StartAgain();
        test::ClearFossilCalls();
        test::QueueModemBytes(stream);
        for (std::size_t pass = 0; pass <= stream.size() && !FossilInputEmpty(); ++pass) MainLoopPass();
        HandOff(0);
    } catch (const test::ProcessEnded& ended) {
        exitCode = ended.code;
    }

    const Outcome want = Expected(stream, ringsToAnswer);
    const bool fax = want.fax;
    FUZZ_CHECK(exitCode == (!want.connected ? 0 : fax ? 30 : 20));

    std::size_t sent = 0;
    for (const test::FossilCall& call : test::FossilCalls()) sent += call.function == 0x0B ? 1 : 0;
    FUZZ_CHECK(sent == want.answers * AnswerString.size());

    if (!want.connected) return 0;
    // Control bytes of the line reach the log as '?'.
    std::string logged;
    for (const char ch : want.line) {
        const auto byte = static_cast<unsigned char>(ch);
        logged.push_back(byte < 0x20 || byte == 0x7F ? '?' : ch);
    }
    const std::string log = test::ReadFile("KORVEX.LOG");
    FUZZ_CHECK(log.ends_with(std::string(fax ? " Incoming Fax Call! " : " Incoming BBS Call! ") + logged + "\r\n"));
    FUZZ_CHECK(test::ReadFile("KORVEX.STS") == (fax ? "0\r\n1\r\n0\r\n" : "1\r\n0\r\n0\r\n"));
    if (fax) {
        FUZZ_CHECK(!test::FileThere("BBSEXE.BAT"));
        return 0;
    }
    const std::string batch = test::ReadFile("BBSEXE.BAT");
    FUZZ_CHECK(batch.starts_with("RUNBBS ") && batch.ends_with(" -p1\r\n"));
    const std::string_view speed = std::string_view(batch).substr(7, batch.size() - 7 - 6);
    FUZZ_CHECK(LettersAndDigits(speed));
    return 0;
}
