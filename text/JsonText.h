#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// JSON strings for the records and the printer's event log, which share one spelling.
namespace text {

// The length of the valid UTF-8 sequence at s[i] (2 to 4 bytes), or 0 where there is none: a
// byte below 0x80, a stray continuation byte, a cut sequence, an overlong form or a surrogate.
std::size_t Utf8Length(std::string_view s, std::size_t i);

// Appends `value` as a quoted JSON string. Valid UTF-8 passes as it is; control bytes and other
// bytes above 0x7F come out as \u00XX, so any bytes give valid JSON.
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace text
