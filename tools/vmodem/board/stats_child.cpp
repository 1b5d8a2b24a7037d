/*
 * Runs one child process on the libuv loop, collects its two output pipes within bounds and
 * reports the outcome once. The work lives in a heap-held Run, because libuv needs its handles in
 * place until their close callbacks have run, which may be after the StatsChild is gone. A run
 * normally finishes when the child has exited and both pipes have ended; timers cover a child that
 * hangs, pipes that stay open and a spawn that fails. All ways to an outcome go through Finish.
 */
#include "tools/vmodem/board/stats_child.h"

#include <uv.h>

#include <array>
#include <csignal>
#include <cstring>

namespace vmodem::board {

struct StatsChild::Run {
    uv_process_t process{};
    uv_pipe_t out{};
    uv_pipe_t err{};
    // One timer with three uses, one at a time: the deadline while the child runs, a last second
    // for the pipes after its exit, or the immediate report of a failed spawn. Starting it again
    // replaces the earlier use.
    uv_timer_t timer{};
    int open = 0;  // handles not yet closed: the run goes with the last
    bool exited = false;
    bool outDone = false;
    bool errDone = false;
    bool finished = false;
    BoundedText outText;
    BoundedText errText{MaxStatsErrors};
    RunOutcome outcome;
    std::function<void(RunOutcome)> done;
    // The StatsChild while it holds the run: told when the run goes first.
    StatsChild* owner = nullptr;
    // Both pipes read into this one buffer. That works because Read copies the bytes out before
    // the loop can start another read.
    std::array<char, 65536> buffer{};

    explicit Run(std::size_t maxOutput) : outText(maxOutput) {}

    template <typename Handle>
    void Adopt(Handle& handle) {
        // The pointer leads the C callbacks back to the run, and also marks the handle as one that
        // CloseAll must close.
        handle.data = this;
        ++open;
    }

    void Close(uv_handle_t* handle) {
        uv_close(handle, [](uv_handle_t* closed) {
            auto* run = static_cast<Run*>(closed->data);
            if (--run->open > 0) return;
            // A StatsChild that outlives its run finds null here, and its destructor then does
            // nothing.
            if (run->owner) run->owner->run_ = nullptr;
            delete run;
        });
    }

    // Every handle goes; the run with the last of them.
    void CloseAll() {
        finished = true;
        Run* self = this;
        for (uv_handle_t* handle : {reinterpret_cast<uv_handle_t*>(&process), reinterpret_cast<uv_handle_t*>(&out),
                                    reinterpret_cast<uv_handle_t*>(&err), reinterpret_cast<uv_handle_t*>(&timer)}) {
            if (handle->data == self && !uv_is_closing(handle)) Close(handle);
        }
    }

    void Kill() {
        // After the exit the process id may belong to another process, so no signal is sent.
        if (!exited) uv_process_kill(&process, SIGKILL);
    }

    void Settle() {
        if (finished || !exited || !outDone || !errDone) return;
        Finish();
    }

    void Finish() {
        outcome.out = outText.Text();
        outcome.errors = errText.Text();
        // The callback is moved out first because it may destroy the StatsChild, whose destructor
        // clears done.
        std::function<void(RunOutcome)> report = std::move(done);
        done = nullptr;
        RunOutcome ended = std::move(outcome);
        // Closing comes before the report: a destructor called from the callback then sees
        // finished set and neither kills nor closes again. The run itself lives on until the close
        // callbacks.
        CloseAll();
        if (report) report(std::move(ended));
    }

    void Read(uv_stream_t* stream, ssize_t count) {
        const bool isOut = stream == reinterpret_cast<uv_stream_t*>(&out);
        bool& streamDone = isOut ? outDone : errDone;
        if (count > 0) {
            // Complaints past their bound are dropped but still read, so that a talkative child
            // does not block on a full pipe.
            BoundedText& text = isOut ? outText : errText;
            if (!text.Append(std::string_view(buffer.data(), static_cast<std::size_t>(count))) && isOut) {
                // Output past the bound: the run is of no use and is stopped.
                outcome.overflowed = true;
                Kill();
                uv_read_stop(stream);
                streamDone = true;
            }
        } else if (count < 0) {
            uv_read_stop(stream);
            streamDone = true;
        }
        Settle();
    }
};

StatsChild::StatsChild(Loop& loop, const std::vector<std::string>& arguments, std::function<void(RunOutcome)> done,
                       std::chrono::milliseconds deadline, std::size_t maxOutput)
    : run_(new Run(maxOutput)) {
    Run& run = *run_;
    run.done = std::move(done);
    run.owner = this;
    uv_loop_t* native = loop.Native();
    uv_timer_init(native, &run.timer);
    run.Adopt(run.timer);
    uv_pipe_init(native, &run.out, 0);
    run.Adopt(run.out);
    uv_pipe_init(native, &run.err, 0);
    run.Adopt(run.err);

    std::vector<char*> argv;
    // The pointers borrow from the caller's strings, which need to last only until uv_spawn
    // returns.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::array<uv_stdio_container_t, 3> stdio{};
    stdio[0].flags = UV_IGNORE;
    // The direction is the child's: it writes, the modem reads.
    stdio[1].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
    stdio[1].data.stream = reinterpret_cast<uv_stream_t*>(&run.out);
    stdio[2].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
    stdio[2].data.stream = reinterpret_cast<uv_stream_t*>(&run.err);
    uv_process_options_t options{};
    options.file = argv.front();
    options.args = argv.data();
    options.stdio_count = static_cast<int>(stdio.size());
    options.stdio = stdio.data();
    options.exit_cb = [](uv_process_t* process, int64_t status, int signal) {
        auto* run = static_cast<Run*>(process->data);
        run->exited = true;
        if (signal != 0) {
            run->outcome.signal = signal;
        } else {
            run->outcome.exitCode = static_cast<int>(status);
        }
        // The pipes end with the child; should something else hold them,
        // the run ends a moment later all the same.
        uv_timer_start(
            &run->timer, [](uv_timer_t* timer) { static_cast<Run*>(timer->data)->Finish(); }, 1000, 0);
        run->Settle();
    };
    const int spawned = uv_spawn(native, &run.process, &options);
    run.Adopt(run.process);
    if (spawned < 0) {
        // There is no process to signal or wait for. The nonzero exit code makes FiguresOf show
        // the text put into errText.
        run.exited = true;
        run.outcome.exitCode = 127;
        run.errText.Append("cannot run " + arguments.front() + ": " + uv_strerror(spawned));
        // Told on the loop, as a run that ended at once.
        uv_timer_start(
            &run.timer, [](uv_timer_t* timer) { static_cast<Run*>(timer->data)->Finish(); }, 0, 0);
        return;
    }
    const auto allocate = [](uv_handle_t* handle, size_t, uv_buf_t* buffer) {
        auto* run = static_cast<Run*>(handle->data);
        *buffer = uv_buf_init(run->buffer.data(), static_cast<unsigned>(run->buffer.size()));
    };
    const auto read = [](uv_stream_t* stream, ssize_t count, const uv_buf_t*) {
        static_cast<Run*>(stream->data)->Read(stream, count);
    };
    uv_read_start(reinterpret_cast<uv_stream_t*>(&run.out), allocate, read);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&run.err), allocate, read);
    // The deadline only kills. The exit callback still comes, sets the timer anew for the pipes
    // and leads to Finish, with timedOut already noted.
    uv_timer_start(
        &run.timer,
        [](uv_timer_t* timer) {
            auto* run = static_cast<Run*>(timer->data);
            run->outcome.timedOut = true;
            run->Kill();
        },
        static_cast<uint64_t>(deadline.count()), 0);
}

StatsChild::~StatsChild() {
    if (!run_) return;  // ended and gone already
    // The last close callback must not write to a StatsChild that is gone, nor may the callback
    // reach an owner being destroyed.
    run_->owner = nullptr;
    run_->done = nullptr;
    if (!run_->finished) {
        run_->Kill();
        run_->CloseAll();
    }
}

}  // namespace vmodem::board
