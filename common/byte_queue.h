#pragma once
// Bytes on their way, taken from the front: what is taken is only passed
// over, and the rest moves down only when new bytes would not fit behind
// it otherwise, so that a transfer does not move what is left each time a
// chunk is taken.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

class ByteQueue {
public:
    void Append(std::string_view bytes) {
        if (head_ > 0 && text_.size() + bytes.size() > text_.capacity()) {
            text_.erase(0, head_);
            head_ = 0;
        }
        text_.append(bytes);
    }
    // What is queued, oldest first; valid until the next change.
    std::string_view View() const { return std::string_view(text_).substr(head_); }
    // The first `count` bytes have gone (at most Size()).
    void Drop(std::size_t count) {
        head_ += count < Size() ? count : Size();
        if (head_ == text_.size()) Clear();
    }
    std::size_t Size() const { return text_.size() - head_; }
    bool Empty() const { return Size() == 0; }
    void Clear() {
        text_.clear();
        head_ = 0;
    }

private:
    std::string text_;
    std::size_t head_ = 0;
};

}  // namespace common
