// What presenting a frame costs: the main loop presents up to 60 times a
// second, so an unchanged or nearly unchanged screen must cost next to
// nothing.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/posix/screen_renderer.h"

namespace {

constexpr int Rows = 25;
constexpr int Columns = 80;

// Each cell takes two bytes, the character and then its attribute. The attribute changes by row,
// cycling through 0x1E, 0x1F and 0x20, so neighbouring rows differ in colour.
std::vector<uint8_t> MainScreenLike() {
    std::vector<uint8_t> video(Rows * Columns * 2);
    for (int i = 0; i < Rows * Columns; ++i) {
        video[i * 2] = static_cast<uint8_t>('A' + i % 26);
        video[i * 2 + 1] = static_cast<uint8_t>(0x1E + (i / 80) % 3);
    }
    return video;
}

void UnchangedFrame(benchmark::State& state) {
    posix::ScreenRenderer renderer(posix::ColourMode::Indexed, Rows, Columns);
    const std::vector<uint8_t> video = MainScreenLike();
    // Drawn once outside the timed loop, so that each timed frame is compared with an identical
    // one already presented.
    renderer.Frame(video, {});
    for (auto _ : state) benchmark::DoNotOptimize(renderer.Frame(video, {}));
}
BENCHMARK(UnchangedFrame);

void ClockTick(benchmark::State& state) {
    posix::ScreenRenderer renderer(posix::ColourMode::Indexed, Rows, Columns);
    std::vector<uint8_t> video = MainScreenLike();
    renderer.Frame(video, {});
    uint8_t digit = '0';
    for (auto _ : state) {
        // Row 14, column 56 from zero: cell 1176, byte 2352. Its attribute byte stays as it was,
        // and the cell starts as 'G', so even the first '0' is a change.
        video[(14 * Columns + 56) * 2] = digit;
        digit = digit == '9' ? '0' : static_cast<uint8_t>(digit + 1);
        benchmark::DoNotOptimize(renderer.Frame(video, {}));
    }
}
BENCHMARK(ClockTick);

void FullRepaint(benchmark::State& state) {
    const posix::ColourMode mode = static_cast<posix::ColourMode>(state.range(0));
    posix::ScreenRenderer renderer(mode, Rows, Columns);
    const std::vector<uint8_t> video = MainScreenLike();
    for (auto _ : state) {
        // The buffer never changes here, so without this every pass after the first would time an
        // unchanged frame.
        renderer.Invalidate();
        benchmark::DoNotOptimize(renderer.Frame(video, {}));
    }
}
BENCHMARK(FullRepaint)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
