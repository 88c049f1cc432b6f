#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

// "NO" + i + middle + T + tail, the per-line status of batches and cycles, built into a reused
// buffer so that a job of a million lines does not allocate per line.
inline void NumberedStatus(std::string& out, std::int32_t i, std::string_view middle,
                           std::string_view text, std::string_view tail = {}) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  out.assign("NO");
  out.append(digits, end);
  out.append(middle);
  out.append(text);
  out.append(tail);
}
