#include "shell/shell.h"

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "winlib/windows.h"

namespace {

// Working state of one DosShell call. The directories hold full paths of
// the host, which are longer than a DOS path.
struct ShellState {
    BoundedString<255> title;
    BoundedString<79> commandLine;
    BoundedString<79> arguments;
    BoundedString<255> promptDirectory;
    BoundedString<255> savedDirectory;
    uint8_t separatorPos = 0;
    uint8_t slashPos = 0;
    BoundedString<255> interpreter;
    BoundedString<255> interpreterTail;
};

ShellState Shell;

constexpr uint16_t MinimumFreeKilobytes = 6;

// Largest free memory block (INT 21h function 48h asked for FFFFh
// paragraphs), in KB.
uint16_t FreeKilobytes() {
    Registers regs;
    regs.SetAH(0x48);
    regs.bx = 0xFFFF;
    Intr(0x21, regs);
    return static_cast<uint16_t>(regs.bx >> 6);
}

template <std::size_t N>
BoundedString<N> UpperCase(const BoundedString<N>& text) {
    BoundedString<N> upper = text;
    for (std::size_t i = 0; i < upper.Length(); ++i) {
        if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    return upper;
}

bool IsExit(const BoundedString<79>& line) { return UpperCase(line) == "EXIT"; }

void TrimBlanks(BoundedString<79>& text) {
    std::size_t end = text.Length();
    while (end > 0 && text[end - 1] == ' ') --end;
    std::size_t start = 0;
    while (start < end && text[start] == ' ') ++start;
    text = text.Copy(start + 1, end - start);
}

// The current directory is searched for all three kinds before PATH, and
// along PATH a .COM anywhere wins over an .EXE, an .EXE over a .BAT.
BoundedString<79> FindProgramFile(const BoundedString<79>& name) {
    static constexpr const char* Extensions[] = {".COM", ".EXE", ".BAT"};
    String255 found;
    for (const char* extension : Extensions) {
        if (found.Empty()) found = FSearch(name + extension, "");
    }
    const String255 path = GetEnv("PATH");
    for (const char* extension : Extensions) {
        if (found.Empty()) found = FSearch(name + extension, path);
    }
    if (found.Empty()) return {};
    return FExpand(found);
}

void ShowShellPrompt() {
    ConsoleAttr = 7;
    ConsoleWrite("Type EXIT to return to ");
    ConsoleWrite(Shell.title);
    ConsoleWrite(" ");
    ConsoleWriteInt(FreeKilobytes());
    ConsoleWrite("K available...");
    ConsoleLineEnd();
    ConsoleWrite(Shell.promptDirectory);
    ConsoleWrite(">");
}

void RunShellCommand() {
    Shell.promptDirectory = GetDir(0);
    ShowShellPrompt();
    Shell.arguments.Clear();
    Shell.commandLine = ConsoleReadLine();
    // Ctrl-Break discards the line, as at the DOS prompt: nothing runs, and
    // a fresh prompt follows.
    if (ConsoleReadLineBroken()) {
        ConsoleLineEnd();
        return;
    }
    // The line runs as typed: host file names and options have case.
    TrimBlanks(Shell.commandLine);
    if (!IsExit(Shell.commandLine)) {
        Shell.interpreter = GetEnv("COMSPEC");
        Shell.interpreterTail = "/C " + Shell.commandLine;
        Exec(Shell.interpreter, Shell.interpreterTail);
        if ((DosExitCode() & 0xFF) != 0) {
            Shell.separatorPos = static_cast<uint8_t>(Shell.commandLine.Pos(" "));
            Shell.slashPos = static_cast<uint8_t>(Shell.commandLine.Pos("/"));
            if (Shell.slashPos > 0 && (Shell.slashPos < Shell.separatorPos || Shell.separatorPos == 0)) {
                Shell.separatorPos = Shell.slashPos;
            }
            if (Shell.separatorPos > 0) {
                Shell.arguments = Shell.commandLine.Copy(Shell.separatorPos, 79);
                Shell.commandLine = Shell.commandLine.Copy(1, Shell.separatorPos - 1u);
            }
            Shell.commandLine = FindProgramFile(Shell.commandLine);
            if (!Shell.commandLine.Empty()) {
                if (UpperCase(Shell.commandLine).Pos(".BAT") != 0) {
                    Shell.interpreter = GetEnv("COMSPEC");
                    Exec(Shell.interpreter, "/C " + Shell.commandLine + Shell.arguments);
                } else {
                    Exec(Shell.commandLine, Shell.arguments);
                }
            }
        }
    }
    ConsoleLineEnd();
}

}  // namespace

void DosShell(const String255& title) {
    Shell = ShellState{};
    Shell.title = title;
    if (FreeKilobytes() < MinimumFreeKilobytes) return;
    Shell.savedDirectory = GetDir(0);
    OpenWindow(1, 1, 25, 80, 7, 0, 0);
    SetConsoleWindow(1, 1, 80, 25);
    // Commands run with the handlers from before the program started; the
    // clock tick stays hooked and keeps counting.
    SwapVectors();
    do {
        RunShellCommand();
    } while (!IsExit(Shell.commandLine));
    SwapVectors();
    ChDir(Shell.savedDirectory);
    IoResult();
    CloseWindow();
}
