/*
 * Links one emulator's TCP connection to a modem line, with or without control lines. What is read
 * goes through Take, which hands data to the handlers and status changes to Status. What is to be
 * sent waits unescaped in out_ until Flush moves it, at the line's pace, into wire_ for the
 * socket. Changes to an open connection end in Settle, which flushes and then sets the watch and
 * the timer from the state as it now stands.
 */
#include "tools/vmodem/emulator/emulator_face.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vmodem {

namespace {

// One read a wake-up: the modem holds the face between them when it lags.
constexpr std::size_t ReadSize = 4096;

}  // namespace

EmulatorOption ParseEmulatorOption(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
        throw std::runtime_error("bad --emulator " + std::string(text) + " (LINK=[ADDR:]PORT)");
    }
    return {std::string(text.substr(0, equals)), ParseListenAddress(text.substr(equals + 1))};
}

// Ten bits count as one character: a speed of 115200 gives 11520 characters a second and a bucket
// of 230.4, a fiftieth of that. The floor of 1 keeps the pace's divisions off zero. perSecond_
// must stay declared before bucket_, which is computed from it.
EmulatorFace::EmulatorFace(Loop& loop, const ListenAddress& where, long speed, Handlers handlers)
    : loop_(loop),
      speed_(speed),
      handlers_(std::move(handlers)),
      listener_(where),
      perSecond_(std::max(1.0, static_cast<double>(speed_) / 10.0)),
      bucket_(std::max(1.0, perSecond_ / 50.0)) {
    listenWatch_ = Loop::Watch(loop_, listener_.Get(), [this](unsigned) { OnAccept(); });
    listenWatch_.Want(Loop::Readable);
    timer_ = Loop::Timer(loop_, [this] { OnTimer(); });
}

// Drops the watch while connection_ still holds its descriptor, the order Close keeps too; the
// closed handler is not called here.
EmulatorFace::~EmulatorFace() { watch_ = Loop::Watch(); }

void EmulatorFace::OnAccept() {
    while (std::optional<Accepted> accepted = listener_.Accept()) {
        const std::string from = accepted->address + " port " + std::to_string(accepted->port);
        // One emulator at a time; a stray one never disturbs it or a call.
        const bool busy = static_cast<bool>(connection_);
        // mayConnect is asked even when busy, so its owner hears of the attempt, but a yes cannot
        // displace the emulator already connected.
        const bool allowed = handlers_.mayConnect ? handlers_.mayConnect(from, busy) : !busy;
        if (busy || !allowed) continue;  // closed as it goes
        connection_ = std::move(accepted->fd);
        from_ = from;
        watch_ = Loop::Watch(loop_, connection_.Get(), [this](unsigned events) { OnEvents(events); });
        // No queue, line state or deadline of the last connection may reach this one. carrier_ is
        // kept, since it belongs to the call; with sent_ empty, the first status tells the
        // newcomer of it.
        mode_ = Mode::Undecided;
        decoder_ = NullModemDecoder();
        out_.clear();
        wire_.clear();
        lines_ = {};
        dtrSeen_ = false;
        hold_ = false;
        breakDue_ = false;
        sent_.reset();
        hangUpAt_.reset();
        flowing_ = false;
        decideBy_ = Clock::now() + DecideAfter;
        Settle();
        if (handlers_.opened) handlers_.opened();
    }
}

void EmulatorFace::OnEvents(unsigned events) {
    if (events & Loop::Writable) Flush();
    if (!connection_) return;
    // While input is held even a hang-up waits; otherwise it is read like data, so bytes still
    // queued come before the 0 that closes.
    if ((events & (Loop::Readable | Loop::Hangup)) && !hold_) {
        char buffer[ReadSize];
        const ssize_t got = ::read(connection_.Get(), buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Close();
            return;
        }
        if (got > 0) Take(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    Settle();
}

void EmulatorFace::Take(std::string_view bytes) {
    if (mode_ == Mode::Undecided) {
        // An emulator with control lines starts with its status.
        mode_ = static_cast<unsigned char>(bytes.front()) == NullModemEscape ? Mode::Lines : Mode::Transparent;
    }
    if (mode_ == Mode::Transparent) {
        if (handlers_.bytes) handlers_.bytes(bytes);
        return;
    }
    // Data is handed on before the status that followed it in the stream, so what the program
    // wrote ahead of a DTR drop is delivered first.
    for (NullModemPiece& piece : decoder_.Feed(bytes)) {
        if (!piece.data.empty() && handlers_.bytes) handlers_.bytes(piece.data);
        if (!connection_) return;
        if (piece.status) Status(*piece.status);
    }
}

void EmulatorFace::Status(const NullModemStatus& status) {
    const bool dtrRose = status.dtr && !lines_.dtr;
    const bool dtrFell = !status.dtr && lines_.dtr;
    lines_ = status;
    if (dtrRose) {
        dtrSeen_ = true;
        hangUpAt_.reset();
        // The program opens the port: results from before it are stale.
        if (!carrier_) out_.clear();
    }
    // A drop only sets a deadline: DTR back up after 100 ms clears it and nothing happens, while
    // DTR still down after 150 ms is a hang-up.
    if (dtrFell && dtrSeen_) hangUpAt_ = Clock::now() + HangUpGrace;
}

void EmulatorFace::OnTimer() {
    if (!connection_) return;
    const Clock::time_point now = Clock::now();
    if (mode_ == Mode::Undecided && now >= decideBy_) mode_ = Mode::Transparent;
    if (hangUpAt_ && now >= *hangUpAt_) {
        // Cleared before the handler runs, so one drop gives one hang-up.
        hangUpAt_.reset();
        if (handlers_.dtrDropped) handlers_.dtrDropped();
        if (!connection_) return;
    }
    Settle();
}

// Bytes are dropped when no emulator is connected, but kept in out_ while the mode is undecided or
// RTS is down.
void EmulatorFace::Send(std::string_view bytes) {
    if (!connection_) return;
    out_.append(bytes);
    Settle();
}

void EmulatorFace::Carrier(bool up) {
    if (carrier_ == up) return;
    carrier_ = up;
    Settle();
}

void EmulatorFace::HoldInput(bool hold) {
    if (hold_ == hold) return;
    hold_ = hold;
    Settle();
}

void EmulatorFace::Break() {
    breakDue_ = true;
    Settle();
}

void EmulatorFace::SendStatus() {
    // The control lines go at once, ahead of data the program holds back
    // with RTS, as a modem's wires do.
    const NullModemStatus ours{!hold_, carrier_, false};
    // With input open and carrier up this sends 0xFF 0x07, then 0xFF 0x03: the second status ends
    // the break, and it is the one sent_ remembers.
    if (breakDue_) {
        breakDue_ = false;
        wire_ += StatusBytes({ours.rts, ours.dtr, true});
        wire_ += StatusBytes(ours);
        sent_ = ours;
    } else if (!sent_ || !(*sent_ == ours)) {
        wire_ += StatusBytes(ours);
        sent_ = ours;
    }
}

void EmulatorFace::Flush() {
    if (!connection_) return;
    if (mode_ == Mode::Lines) SendStatus();
    const bool mayData = mode_ == Mode::Transparent || (mode_ == Mode::Lines && lines_.rts);
    const std::size_t before = out_.size();
    // Ends the flow, so that Allowance does not count time in which nothing could go as credit for
    // a burst.
    if (!mayData || out_.empty()) flowing_ = false;
    if (mayData && !out_.empty() && wire_.size() < ReadSize) {
        // No faster than the line's speed, so that what is on its way when
        // the program lowers RTS is a few characters, not a socket's worth.
        const std::size_t count = std::min(out_.size(), Allowance(Clock::now()));
        if (count > 0) {
            const std::string_view piece = std::string_view(out_).substr(0, count);
            // Escaping comes after the count, so a doubled 0xFF costs the pace one character.
            wire_ += mode_ == Mode::Lines ? EscapeData(piece) : std::string(piece);
            paced_ += static_cast<double>(count);
            out_.erase(0, count);
        }
    }
    while (!wire_.empty()) {
        const ssize_t written = ::send(connection_.Get(), wire_.data(), wire_.size(), MSG_NOSIGNAL);
        if (written > 0) {
            wire_.erase(0, static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // full for now, or gone: the read says which
        }
    }
    // Comes last because a handler that calls Send gets back into Flush.
    if (out_.size() < before && handlers_.drained) handlers_.drained();
}

void EmulatorFace::Settle() {
    Flush();
    if (!connection_) return;
    watch_.Want((hold_ ? 0u : Loop::Readable) | (wire_.empty() ? 0u : Loop::Writable));
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (mode_ == Mode::Undecided) consider(decideBy_);
    if (hangUpAt_) consider(*hangUpAt_);
    const bool mayData = mode_ == Mode::Transparent || (mode_ == Mode::Lines && lines_.rts);
    if (mayData && !out_.empty() && wire_.size() < ReadSize) consider(PaceNext());
    timer_.At(next);
}

std::size_t EmulatorFace::Allowance(Clock::time_point now) {
    const auto due = [&] { return std::chrono::duration<double>(now - paceFrom_).count() * perSecond_ - paced_; };
    // A stop too short to earn more than a bucket keeps the old origin, so stopping and starting
    // gains nothing. At 115200 a fresh flow is dated back 20 ms and may send 230 characters at
    // once.
    if (!flowing_ && due() > bucket_) {
        paceFrom_ =
            now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bucket_ / perSecond_));
        paced_ = 0;
    }
    flowing_ = true;
    const double credit = due();
    return credit > 0 ? static_cast<std::size_t>(credit) : 0;
}

EmulatorFace::Clock::time_point EmulatorFace::PaceNext() const {
    // A bucket's worth at a time keeps the wake-ups to fifty a second.
    return paceFrom_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((paced_ + bucket_) / perSecond_));
}

void EmulatorFace::Close() {
    watch_ = Loop::Watch();  // before the descriptor goes
    connection_.Reset();
    timer_.At(std::nullopt);
    out_.clear();
    wire_.clear();
    lines_ = {};
    hangUpAt_.reset();
    // Called last, when IsOpen is already false and both queues are empty.
    if (handlers_.closed) handlers_.closed();
}

}  // namespace vmodem
