#include "winlib/strings.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/dos.h"

namespace {

// A number right-aligned in a field of the given width; wider numbers take
// the room they need.
String255 InPlaces(uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%*u", width, static_cast<unsigned>(value));
    return String255(text);
}

}  // namespace

String255 RepeatChar(uint8_t count, char ch) {
    String255 text;
    for (uint8_t i = 0; i < count; ++i) text.Append(ch);
    return text;
}

String255 FormatNumber(double value, uint8_t width, uint8_t decimals) {
    std::string text;
    // A whole number (every counter on the main screen) is written as an
    // integer: the same digits, without the C library's floating-point
    // printing, whose code and tables would stay mapped from the first
    // screen on. Minus zero keeps its sign through the general way.
    constexpr double Exact = 9007199254740992.0;  // 2^53: every integer below is a double
    const bool whole = decimals == 0 && value > -Exact && value < Exact &&
                       static_cast<double>(static_cast<long long>(value)) == value &&
                       !(value == 0 && std::signbit(value));
    if (whole) {
        char digits[24];
        const int size = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
        text.assign(digits, static_cast<std::size_t>(size > 0 ? size : 0));
    } else {
        const int size = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value);
        text.assign(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        std::snprintf(text.data(), text.size() + 1, "%.*f", static_cast<int>(decimals), value);
    }

    // Positions count from 1 as the comma rule is written.
    const std::size_t point = text.find('.');
    std::size_t p = point == std::string::npos ? text.size() + 1 : point + 1;
    while (p > 3) {
        p -= 3;
        if (p > 1 && text[p - 2] != '-') text.insert(p - 1, 1, ',');
    }
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return String255(text);
}

// Replaces one leading space only, which is enough for two-place fields: " 7" becomes "07".
String255 ZeroPad(String255 text) {
    if (!text.Empty() && text[0] == ' ') text[0] = '0';
    return text;
}

String255 FormatDate(uint16_t month, uint16_t day, uint16_t year) {
    const String255 y = InPlaces(year, 4);
    // Keeps the third and fourth digits of the year: 7 March 2024 gives 03-07-24.
    return ZeroPad(InPlaces(month, 2)) + "-" + ZeroPad(InPlaces(day, 2)) + "-" + y.Copy(3, 2);
}

String255 FormatTime(uint16_t hour, uint16_t minute, uint16_t second, bool twentyFourHour) {
    if (twentyFourHour) {
        return ZeroPad(InPlaces(hour, 2)) + ":" + ZeroPad(InPlaces(minute, 2)) + ":" + ZeroPad(InPlaces(second, 2));
    }
    // Hour 0 shows as 12 am, 12 as 12 pm and 13 as 1 pm with its leading space kept.
    uint16_t shown = hour;
    const char* suffix = " pm";
    if (hour == 0) {
        shown = 12;
        suffix = " am";
    } else if (hour < 12) {
        suffix = " am";
    } else if (hour > 12) {
        shown = static_cast<uint16_t>(hour - 12);
    }
    return InPlaces(shown, 2) + ":" + ZeroPad(InPlaces(minute, 2)) + suffix;
}

String255 DateString() {
    uint16_t year = 0, month = 0, day = 0, weekday = 0;
    GetDate(year, month, day, weekday);
    return FormatDate(month, day, year);
}

String255 TimeString(bool twentyFourHour) {
    uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
    GetTime(hour, minute, second, hundredths);
    return FormatTime(hour, minute, second, twentyFourHour);
}
