// The terminal key and mouse decoder on any byte stream, with pauses
// anywhere in it. Every event must be one the BIOS side can take: a key is
// never the empty pair 0/0, the pointer stays on the screen in whole cells
// with only the left and right buttons, and once the Esc wait has passed
// nothing is left waiting for a following byte.
//
// Input: the screen's columns and rows (a byte each, 0 for 80 and 25), then
// the bytes typed; FF nn is a pause of 2*nn ms (FF FF types FF itself).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/posix/key_decoder.h"

namespace {

using posix::InputEvent;
using posix::KeyDecoder;

void CheckEvents(KeyDecoder& decoder, int columns, int rows) {
    while (std::optional<InputEvent> event = decoder.Next()) {
        switch (event->kind) {
            case InputEvent::Kind::Key: FUZZ_CHECK(event->ch != 0 || event->scan != 0); break;
            case InputEvent::Kind::Mouse:
                FUZZ_CHECK(event->x % 8 == 0 && event->y % 8 == 0);
                FUZZ_CHECK(event->x / 8 < columns && event->y / 8 < rows);
                FUZZ_CHECK((event->buttons & ~3u) == 0);
                break;
            case InputEvent::Kind::Break: break;
        }
    }
    FUZZ_CHECK(!decoder.HasEvents());
}

// After Expire at a time the deadline has passed, nothing may still be due:
// a loop that waits until the deadline would otherwise never wait again.
void CheckSettled(const KeyDecoder& decoder, KeyDecoder::TimePoint now) {
    const std::optional<KeyDecoder::TimePoint> deadline = decoder.Deadline();
    FUZZ_CHECK(!deadline || *deadline > now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int columns = data[0] == 0 ? 80 : data[0];
    const int rows = data[1] == 0 ? 25 : data[1];
    KeyDecoder decoder(columns, rows);
    KeyDecoder::TimePoint now{};  // a clock of our own, from its epoch
    for (std::size_t i = 2; i < size; ++i) {
        if (data[i] == 0xFF && i + 1 < size && data[i + 1] != 0xFF) {
            now += std::chrono::milliseconds(2 * data[++i]);
            decoder.Expire(now);
            if (data[i] >= KeyDecoder::EscapeWait.count() / 2) CheckSettled(decoder, now);
        } else {
            if (data[i] == 0xFF) ++i;
            const uint8_t byte = data[i < size ? i : size - 1];
            decoder.Feed(byte, now);
        }
        CheckEvents(decoder, columns, rows);
    }
    now += std::chrono::seconds(1);
    decoder.Expire(now);
    CheckEvents(decoder, columns, rows);
    CheckSettled(decoder, now);
    return 0;
}
