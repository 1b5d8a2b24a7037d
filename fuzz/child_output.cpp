// The output of a program run from the shell, through libvterm into video
// memory: any bytes a child writes (escape sequences cut anywhere, UTF-8
// good and bad, 8-bit controls, queries the emulator answers) are shown
// without a fault, the cursor stays on the screen, and nothing outside the
// screen's cells is written.
//
// The real path: each input is written to a file that /bin/cat copies to
// the pty of a machine::RunProgram run. That is a program start per input,
// so this target runs far slower than the others; with so few runs, the
// scripts let it try long outputs from the start (fuzz/child_output.flags).
//
// Input: the first byte chooses what the screen holds before the run and
// the cursor's row; the rest is the child's output.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/machine_hooks.h"

namespace {

constexpr uint8_t Untouched = 0xA5;  // the memory past the screen
std::string directory;

void RemoveDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// Blank, every glyph in every attribute, or a field of one cell.
void FillScreen(uint8_t choice, std::size_t cells) {
    uint8_t* video = machine::Video();
    for (std::size_t i = 0; i < cells; ++i) {
        switch (choice & 3) {
            case 0:
                video[i * 2] = ' ';
                video[i * 2 + 1] = 0x07;
                break;
            case 1:
                video[i * 2] = static_cast<uint8_t>(i);
                video[i * 2 + 1] = static_cast<uint8_t>(i / 7);
                break;
            default:
                video[i * 2] = 0xB1;
                video[i * 2 + 1] = static_cast<uint8_t>(choice);
                break;
        }
    }
    std::memset(video + cells * 2, Untouched, cells * 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvex-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    directory = pattern;
    std::atexit(RemoveDirectory);
    if (::chdir(directory.c_str()) != 0) {
        std::perror("chdir");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const machine::ScreenSize screen = machine::Screen();
    const std::size_t cells = static_cast<std::size_t>(screen.rows) * screen.columns;
    FillScreen(data[0], cells);
    machine::SetScreenCursor({0, static_cast<uint8_t>((data[0] >> 2) % screen.rows)});
    {
        const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
        std::ofstream out("OUT.TXT", std::ios::binary | std::ios::trunc);
        out.write(output.data(), static_cast<std::streamsize>(output.size()));
    }

    uint16_t exitCode = 0xFFFF, dosError = 0xFFFF;
    const bool ran = machine::RunProgram("/bin/cat", " OUT.TXT", exitCode, dosError);
    FUZZ_CHECK(ran && dosError == 0 && exitCode == 0);
    const machine::CursorPosition cursor = machine::ScreenCursor();
    FUZZ_CHECK(cursor.row < screen.rows && cursor.column < screen.columns);
    const uint8_t* video = machine::Video();
    for (std::size_t i = cells * 2; i < cells * 4; ++i) FUZZ_CHECK(video[i] == Untouched);
    return 0;
}
