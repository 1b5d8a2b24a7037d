/*
 * Holds text inline in a character array beside a one-byte length, so the string itself needs no
 * heap storage. Conversions and assignments from other text go through Assign and additions
 * through Append; both silently cut what does not fit, which keeps the length within the capacity.
 * Comparison, search and slicing read through View, which covers just the characters in use; bytes
 * past the length are leftovers. The + operators copy the left side into a String255 and append
 * the right side, leaving both operands unchanged.
 */
#pragma once
// Length-prefixed 8-bit strings of a fixed capacity. Assignment keeps the
// first N characters; the few position helpers count from 1, as the
// algorithms that use them are written.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

template <std::size_t N>
class BoundedString {
    // The length is kept in a uint8_t, so a capacity above 255 could not be counted.
    static_assert(N >= 1 && N <= 255, "capacity is 1 to 255");

public:
    static constexpr std::size_t Capacity = N;

    constexpr BoundedString() = default;
    // The text must be non-null and end in a zero byte, since its length is found by scanning for
    // that byte.
    constexpr BoundedString(const char* text) { Assign(std::string_view(text)); }
    constexpr BoundedString(std::string_view text) { Assign(text); }
    constexpr BoundedString(const std::string& text) { Assign(std::string_view(text)); }
    template <std::size_t M>
    constexpr BoundedString(const BoundedString<M>& other) {
        Assign(other.View());
    }

    constexpr BoundedString& operator=(std::string_view text) {
        Assign(text);
        return *this;
    }
    constexpr BoundedString& operator=(const char* text) {
        Assign(std::string_view(text));
        return *this;
    }
    template <std::size_t M>
    constexpr BoundedString& operator=(const BoundedString<M>& other) {
        Assign(other.View());
        return *this;
    }

    constexpr std::size_t Length() const { return length_; }
    constexpr bool Empty() const { return length_ == 0; }
    // Points into this object: the view must not outlive it, and later changes to the characters
    // show through. Str gives an independent copy.
    constexpr std::string_view View() const { return {chars_.data(), length_}; }
    std::string Str() const { return std::string(View()); }
    constexpr operator std::string_view() const { return View(); }

    // 0-based access for loops over the characters.
    constexpr char operator[](std::size_t index) const { return chars_[index]; }
    // Neither checks the index nor moves the length; a character written past the length stays out
    // of View.
    constexpr char& operator[](std::size_t index) { return chars_[index]; }
    constexpr uint8_t Byte(std::size_t index) const { return static_cast<uint8_t>(chars_[index]); }

    // 1-based character; 0 beyond the end.
    constexpr char At(std::size_t position) const {
        return position >= 1 && position <= length_ ? chars_[position - 1] : '\0';
    }

    // 1-based position of the first occurrence of needle; 0 when absent.
    constexpr std::size_t Pos(std::string_view needle) const {
        // Without this test, find would report an empty needle at index 0, giving position 1
        // instead of absent.
        if (needle.empty()) return 0;
        const std::size_t found = View().find(needle);
        return found == std::string_view::npos ? 0 : found + 1;
    }

    // Up to count characters from 1-based position start; a start beyond the
    // end gives the empty text, a start of 0 counts as 1.
    constexpr BoundedString Copy(std::size_t start, std::size_t count) const {
        if (start == 0) start = 1;
        // Keeps substr from throwing on a start past the end. Copy(2, 3) of "HELLO" takes
        // substr(1, 3), "ELL"; a count that is too large stops at the end.
        if (start > length_) return {};
        return BoundedString(View().substr(start - 1, count));
    }

    // Removes count characters from 1-based position start.
    constexpr void Delete(std::size_t start, std::size_t count) {
        if (start == 0 || start > length_) return;
        // Edits a separate copy, so Assign does not read from the array it is writing. Delete(2,
        // 3) on "ABCDE" leaves "AE".
        std::string text(View());
        text.erase(start - 1, count);
        Assign(text);
    }

    constexpr void Append(std::string_view text) {
        // Cannot wrap, as the length never exceeds N. With N 126 and length 120, ten more
        // characters find room for 6 and the last 4 are dropped.
        const std::size_t room = N - length_;
        const std::size_t take = std::min(room, text.size());
        std::copy_n(text.data(), take, chars_.data() + length_);
        length_ = static_cast<uint8_t>(length_ + take);
    }
    constexpr void Append(char ch) { Append(std::string_view(&ch, 1)); }
    // Growing exposes whatever the array holds: "ABC" set to 1 and then to 3 reads "ABC" again.
    constexpr void SetLength(std::size_t length) { length_ = static_cast<uint8_t>(std::min(length, N)); }
    constexpr void Clear() { length_ = 0; }

    template <std::size_t M>
    constexpr BoundedString& operator+=(const BoundedString<M>& other) {
        Append(other.View());
        return *this;
    }
    constexpr BoundedString& operator+=(std::string_view text) {
        Append(text);
        return *this;
    }
    constexpr BoundedString& operator+=(const char* text) {
        Append(std::string_view(text));
        return *this;
    }
    constexpr BoundedString& operator+=(char ch) {
        Append(ch);
        return *this;
    }

    friend constexpr bool operator==(const BoundedString& a, std::string_view b) { return a.View() == b; }
    template <std::size_t M>
    friend constexpr bool operator==(const BoundedString& a, const BoundedString<M>& b) {
        return a.View() == b.View();
    }

private:
    constexpr void Assign(std::string_view text) {
        // Clamped before the cast, so 300 characters give N, not 300 modulo 256.
        length_ = static_cast<uint8_t>(std::min(text.size(), N));
        std::copy_n(text.data(), length_, chars_.data());
    }

    uint8_t length_ = 0;
    std::array<char, N> chars_{};
};

using String255 = BoundedString<255>;

// Concatenation yields a full-capacity string, as the texts built from
// pieces never need more.
template <std::size_t N>
String255 operator+(const BoundedString<N>& a, std::string_view b) {
    // A left side of 200 and a right side of 100 give 255 characters: the right side loses its
    // last 45.
    String255 r(a.View());
    r.Append(b);
    return r;
}
template <std::size_t N>
String255 operator+(std::string_view a, const BoundedString<N>& b) {
    String255 r(a);
    r.Append(b.View());
    return r;
}
template <std::size_t N, std::size_t M>
String255 operator+(const BoundedString<N>& a, const BoundedString<M>& b) {
    String255 r(a.View());
    r.Append(b.View());
    return r;
}
template <std::size_t N>
String255 operator+(const BoundedString<N>& a, const char* b) {
    return a + std::string_view(b);
}
template <std::size_t N>
String255 operator+(const char* a, const BoundedString<N>& b) {
    return std::string_view(a) + b;
}
template <std::size_t N>
String255 operator+(const BoundedString<N>& a, char b) {
    String255 r(a.View());
    r.Append(b);
    return r;
}
