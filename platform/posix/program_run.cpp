

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>
#include "common/fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/machine_hooks.h"
#include "platform/posix/cga_colour.h"
#include "platform/posix/child_guardian.h"
#include "platform/posix/child_keys.h"
#include "platform/posix/clock.h"
#include "platform/posix/cp437.h"
#include "platform/posix/directory_report.h"
#include "platform/posix/dos/names.h"
#include "platform/posix/parameter_guard.h"
#include "platform/posix/posix_parts.h"
#include "platform/posix/program_arguments.h"
#include "platform/posix/screen_renderer.h"
#include "platform/posix/terminal.h"

namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

// The terminal libvterm emulates, as the child is told.
constexpr const char* ChildTerm = "xterm-256color";
// How often the run looks at the child and the screen when nothing arrives.
constexpr std::chrono::milliseconds RunPoll{10};
// After the child has ended, what it wrote is read until the pty stays
// quiet this long (a program it left behind may still hold the pty).
constexpr std::chrono::milliseconds FinalQuiet{50};
// Cells the child writes without a colour of its own: light grey on black.
constexpr uint8_t DefaultForeground = 7;
constexpr uint8_t DefaultBackground = 0;
constexpr uint8_t StandInGlyph = 0xFE;

int PollMs(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

// What a cell the child wrote holds: the byte of its glyph, or the stand-in
// for a character the PC cannot show.
uint8_t Cp437ForDisplay(uint32_t character) {
    if (character == 0 || character == 0xFFFFFFFFu) return ' ';  // empty, or the right half of a wide one
    return Cp437FromGlyph(static_cast<char32_t>(character)).value_or(StandInGlyph);
}

struct VTermDeleter {
    void operator()(VTerm* vt) const { vterm_free(vt); }
};

uint16_t DosErrorFromExec(int error) {
    switch (error) {
        case EACCES:
        case EPERM: return 5;     // access denied
        case ENOMEM: return 8;    // insufficient memory
        case E2BIG: return 10;    // bad environment
        case ENOEXEC: return 11;  // bad format
        default: return 2;        // file not found
    }
}

// The environment of the child: ours, with the terminal it really talks to.
std::vector<std::string> ChildEnvironment(int rows, int columns) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("TERM=") || text.starts_with("LINES=") || text.starts_with("COLUMNS=")) continue;
        entries.emplace_back(text);
    }
    entries.push_back(std::string("TERM=") + ChildTerm);
    entries.push_back("LINES=" + std::to_string(rows));
    entries.push_back("COLUMNS=" + std::to_string(columns));
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

class ChildRun {
public:
    ChildRun(int rows, int columns) : rows_(rows), columns_(columns) {}
    ~ChildRun() {
        if (pid_ > 0) {
            // The guardian sees its lifeline hang up and ends the program.
            lifeline_.Reset();
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the program; false with a DOS error code when it cannot run.
    bool Start(const std::string& program, std::vector<std::string> arguments, uint16_t& dosError);
    // Runs the child to its end; its exit code.
    uint16_t Run();

private:
    void SetUpEmulator();
    void LoadScreen();
    void Publish();
    bool ReadChild();  // false once the pty has closed
    void ForwardKeys(Clock::time_point now, bool readTerminal);
    void WriteToChild();
    uint8_t Attribute(VTermScreenCell& cell) const;
    uint8_t Colour(VTermColor colour, bool foreground, bool bold) const;

    static int OnDamage(VTermRect, void* self) { return static_cast<ChildRun*>(self)->Changed(); }
    static int OnMoveRect(VTermRect, VTermRect, void* self) { return static_cast<ChildRun*>(self)->Changed(); }
    static int OnMoveCursor(VTermPos, VTermPos, int, void* self) { return static_cast<ChildRun*>(self)->Changed(); }
    static int OnBell(void*) {
        machine::Beep();
        return 1;
    }
    static void OnOutput(const char* bytes, size_t length, void* self) {
        static_cast<ChildRun*>(self)->toChild_.append(bytes, length);
    }
    int Changed() {
        changed_ = true;
        return 1;
    }

    int rows_, columns_;
    pid_t pid_ = -1;
    common::Fd master_;
    common::Fd lifeline_;  // write end; only we hold it
    std::unique_ptr<VTerm, VTermDeleter> vt_;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    bool changed_ = false;
    std::string toChild_;
    ParameterGuard guard_;  // what the child writes passes it on the way to libvterm
    std::string guarded_;
    ChildKeys keys_;
    int terminalFd_ = -1;
};

bool ChildRun::Start(const std::string& program, std::vector<std::string> arguments, uint16_t& dosError) {
    dosError = 2;
    if (program.empty()) return false;
    const std::string path = program.find('/') == std::string::npos ? program : dos::ResolveName(program);

    // Everything the child needs is made before the fork: after it, the
    // child only calls what is safe there.
    std::vector<std::string> argv{path};
    for (std::string& argument : arguments) argv.push_back(std::move(argument));
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<std::string> environment = ChildEnvironment(rows_, columns_);
    std::vector<char*> environmentPointers = Pointers(environment);

    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows_);
    size.ws_col = static_cast<unsigned short>(columns_);
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        dosError = 4;  // too many open files: the nearest DOS has
        return false;
    }
    master_.Reset(master);
    common::Fd slaveFd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // exec reports its failure through a pipe that closes when it succeeds.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        dosError = 4;
        return false;
    }
    common::Fd reportRead(report[0]), reportWrite(report[1]);
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        dosError = 4;
        return false;
    }
    common::Fd lifelineRead(lifeline[0]);
    lifeline_.Reset(lifeline[1]);

    const ChildPlan plan{
        path.c_str(), argvPointers.data(), environmentPointers.data(), path.find('/') == std::string::npos, slave,
        report[1],    lifeline[0],         SignalsIgnoredAtStart()};
    const pid_t pid = ::fork();
    if (pid < 0) {
        dosError = 8;
        return false;
    }
    if (pid == 0) Guard(plan);
    pid_ = pid;
    slaveFd.Reset();
    reportWrite.Reset();
    lifelineRead.Reset();

    int error = 0;
    ssize_t got;
    do got = ::read(reportRead.Get(), &error, sizeof error);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        dosError = DosErrorFromExec(error);
        return false;
    }
    dosError = 0;
    SetUpEmulator();
    return true;
}

void ChildRun::SetUpEmulator() {
    vt_.reset(vterm_new(rows_, columns_));
    vterm_set_utf8(vt_.get(), 1);
    vterm_output_set_callback(vt_.get(), &ChildRun::OnOutput, this);
    VTermState* state = vterm_obtain_state(vt_.get());
    vterm_state_set_bold_highbright(state, 1);
    screen_ = vterm_obtain_screen(vt_.get());
    callbacks_.damage = &ChildRun::OnDamage;
    callbacks_.moverect = &ChildRun::OnMoveRect;
    callbacks_.movecursor = &ChildRun::OnMoveCursor;
    callbacks_.bell = &ChildRun::OnBell;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // Full-screen programs switch to the alternate screen and back; the
    // screen they leave is the one they found.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    LoadScreen();
}

// The emulator starts out holding what the screen shows, so that what the
// child writes goes on below the prompt and scrolls it up as one screen.
void ChildRun::LoadScreen() {
    // The renderer's first frame draws every cell and puts the cursor back.
    ScreenRenderer renderer(ColourMode::Indexed, rows_, columns_);
    const machine::CursorPosition cursor = machine::ScreenCursor();
    const std::span<const uint8_t> cells(machine::Video(), static_cast<std::size_t>(rows_) * columns_ * 2);
    const std::string text = renderer.Frame(cells, CursorState{cursor.row, cursor.column, true});
    vterm_input_write(vt_.get(), text.data(), text.size());
    // The frame leaves the pen at the colours of the last cell it drew (often
    // a window's black frame); the child starts with the terminal's default
    // colours, which show as the console's light grey on black.
    static constexpr std::string_view PlainPen = "\x1b[m";
    vterm_input_write(vt_.get(), PlainPen.data(), PlainPen.size());
    toChild_.clear();  // nothing the loading asked is the child's business
    changed_ = false;
}

uint8_t ChildRun::Colour(VTermColor colour, bool foreground, bool bold) const {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
        const uint8_t plain = foreground ? DefaultForeground : DefaultBackground;
        return foreground && bold ? static_cast<uint8_t>(plain | 8) : plain;
    }
    if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16) {
        uint8_t cga = CgaFromAnsi(colour.indexed.idx);
        if (foreground && bold) cga |= 8;
        return cga;
    }
    vterm_screen_convert_color_to_rgb(screen_, &colour);
    return NearestCgaColour(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

uint8_t ChildRun::Attribute(VTermScreenCell& cell) const {
    uint8_t foreground = Colour(cell.fg, true, cell.attrs.bold);
    uint8_t background = Colour(cell.bg, false, false);
    if (cell.attrs.reverse) std::swap(foreground, background);
    // Bit 7 is blink: a background has the eight dark colours only.
    background &= 0x07;
    return static_cast<uint8_t>((cell.attrs.blink ? 0x80 : 0) | (background << 4) | foreground);
}

void ChildRun::Publish() {
    uint8_t* video = machine::Video();
    for (int row = 0; row < rows_; ++row) {
        for (int column = 0; column < columns_; ++column) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
            uint8_t* out = video + (static_cast<std::size_t>(row) * columns_ + column) * 2;
            out[0] = Cp437ForDisplay(cell.chars[0]);
            out[1] = Attribute(cell);
        }
    }
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &cursor);
    const int row = std::clamp(cursor.row, 0, rows_ - 1);
    const int column = std::clamp(cursor.col, 0, columns_ - 1);
    machine::SetScreenCursor({static_cast<uint8_t>(column), static_cast<uint8_t>(row)});
    changed_ = false;
}

bool ChildRun::ReadChild() {
    std::array<char, 8192> buffer{};
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t got = ::read(master_.Get(), buffer.data(), buffer.size());
        if (got > 0) {
            guarded_.clear();
            guard_.Filter(std::string_view(buffer.data(), static_cast<std::size_t>(got)), guarded_);
            vterm_input_write(vt_.get(), guarded_.data(), guarded_.size());
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;  // 0 or EIO: every slave descriptor has closed
    }
    return true;
}

void ChildRun::ForwardKeys(Clock::time_point now, bool readTerminal) {
    if (readTerminal) {
        std::array<uint8_t, 1024> bytes{};
        const ssize_t got = ::read(terminalFd_, bytes.data(), bytes.size());
        if (got > 0)
            keys_.Feed(std::span<const uint8_t>(bytes.data(), static_cast<std::size_t>(got)), now);
        else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            terminalFd_ = -1;
    }
    keys_.Expire(now);
    for (const ChildKeys::Piece& piece : keys_.Take()) {
        if (!piece.key) {
            toChild_ += piece.bytes;
            continue;
        }
        static constexpr std::array<VTermKey, 6> keys{VTERM_KEY_UP,   VTERM_KEY_DOWN, VTERM_KEY_RIGHT,
                                                      VTERM_KEY_LEFT, VTERM_KEY_HOME, VTERM_KEY_END};
        int modifiers = VTERM_MOD_NONE;
        if (piece.modifiers & 1) modifiers |= VTERM_MOD_SHIFT;
        if (piece.modifiers & 2) modifiers |= VTERM_MOD_ALT;
        if (piece.modifiers & 4) modifiers |= VTERM_MOD_CTRL;
        vterm_keyboard_key(vt_.get(), keys[static_cast<std::size_t>(*piece.key)],
                           static_cast<VTermModifier>(modifiers));
    }
}

void ChildRun::WriteToChild() {
    while (!toChild_.empty()) {
        const ssize_t put = ::write(master_.Get(), toChild_.data(), toChild_.size());
        if (put > 0) {
            toChild_.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) return;  // the rest when the child has read
        toChild_.clear();                        // the pty is gone
        return;
    }
}

uint16_t ChildRun::Run() {
    terminalFd_ = TerminalInputFd();
    bool open = true;
    int status = 0;
    for (;;) {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (open)
            fds[count++] = pollfd{master_.Get(), static_cast<short>(POLLIN | (toChild_.empty() ? 0 : POLLOUT)), 0};
        const int terminal = terminalFd_;
        if (terminal >= 0) fds[count++] = pollfd{terminal, POLLIN, 0};
        std::chrono::milliseconds wait = RunPoll;
        if (const auto deadline = keys_.Deadline()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        ::poll(fds.data(), count, PollMs(wait));

        if (open) open = ReadChild();
        const bool keysWaiting = terminal >= 0 && (fds[count - 1].revents & (POLLIN | POLLHUP | POLLERR));
        ForwardKeys(Clock::now(), keysWaiting);
        if (open) WriteToChild();
        if (changed_) Publish();
        machine::Present();

        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_ || (ended < 0 && errno == ECHILD)) break;
    }
    pid_ = -1;

    // What the child wrote just before it ended is still on its way.
    while (open) {
        pollfd watch{master_.Get(), POLLIN, 0};
        if (::poll(&watch, 1, PollMs(FinalQuiet)) <= 0) break;
        open = ReadChild();
        if (!(watch.revents & POLLIN)) break;
    }
    if (changed_) Publish();
    PresentNow();

    if (WIFEXITED(status)) return static_cast<uint16_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return static_cast<uint16_t>((128 + WTERMSIG(status)) & 0xFF);
    return 255;
}

}  // namespace

}  // namespace posix

bool machine::RunProgram(std::string_view path, std::string_view tail, uint16_t& exitCode, uint16_t& dosError) {
    exitCode = 0;
    const machine::ScreenSize screen = machine::Screen();
    std::vector<std::string> arguments = posix::ProgramArguments(tail);
    std::optional<posix::DirectoryReport> report;
    if (posix::DirectoryReport::Wanted(path, arguments)) {
        report.emplace();
        report->AddTo(arguments[1]);
    }
    posix::ChildRun child(screen.rows, screen.columns);
    if (!child.Start(std::string(path), std::move(arguments), dosError)) return false;
    exitCode = child.Run();
    if (report) report->MoveThere();
    return true;
}
