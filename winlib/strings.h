/*
 * Builds display text, returned by value; the formatters take their values as arguments, while
 * DateString and TimeString fetch them.
 */
#pragma once
// Date, time and number strings.

#include <cstdint>

#include "platform/bounded_string.h"

String255 RepeatChar(uint8_t count, char ch);
String255 FormatNumber(double value, uint8_t width, uint8_t decimals);
String255 DateString();
String255 TimeString(bool twentyFourHour);
String255 FormatDate(uint16_t month, uint16_t day, uint16_t year);
// Seconds appear only in the 24-hour form.
String255 FormatTime(uint16_t hour, uint16_t minute, uint16_t second, bool twentyFourHour);
String255 ZeroPad(String255 text);
