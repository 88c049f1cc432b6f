/*
 * Draws a one-line progress report on standard error that redraws itself in place: Show formats a
 * totals snapshot into a bar or a count, then lines, failures, elapsed time and the last failure,
 * and Say writes a passing message over the same line.
 */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Totals.h"

// Standard error shows the progress only on a terminal, redrawn at most ten times a second.
class TProgress {
 public:
  TProgress(std::int64_t cycles, bool endless)
      : on_(::isatty(STDERR_FILENO) == 1), cycles_(cycles), forever_(endless) {}
  void Show(const TSoakTotals::TSnapshot& t, bool last) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws come at most every 100 ms, but the last one always shows; shown_ starts at the
    // clock's epoch, so the first call also shows.
    if (!last && now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    std::string line = "\r";
    if (cycles_ > 0) {
      constexpr int kWidth = 20;
      // Jobs are clamped to the cycle count so the bar never passes 20 marks; e.g. 7 of 40 cycles
      // gives 7*20/40 = 3 '#' and 17 '-'.
      const auto filled =
          static_cast<int>(std::min<std::int64_t>(t.jobs, cycles_) * kWidth / cycles_);
      line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
      line += std::to_string(t.jobs) + "/" + std::to_string(cycles_) + " cycles";
    } else {
      line += std::to_string(t.jobs) + (forever_ ? " cycles" : t.jobs == 1 ? " job" : " jobs");
    }
    line += ", " + std::to_string(t.lines) + " lines, " + std::to_string(t.failed) + " failed";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.elapsed).count();
    char clock[48];
    // Elapsed time as hours:minutes:seconds, e.g. 3725 s gives 1:02:05.
    std::snprintf(clock, sizeof clock, ", %lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    line += clock;
    if (!t.lastFailure.empty()) line += ", last: " + t.lastFailure;
    // \x1b[K clears what a longer earlier line left to the right, and the carriage return at the
    // start puts each redraw over the previous one.
    line += "\x1b[K";
    if (last) line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void Say(const char* text) {
    if (!on_) return;
    std::fprintf(stderr, "\r%s\x1b[K", text);
    std::fflush(stderr);
  }

 private:
  bool on_;
  std::int64_t cycles_;
  bool forever_;
  std::chrono::steady_clock::time_point shown_{};
};
