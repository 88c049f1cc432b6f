#pragma once

#include <cstdio>
#include <string>

#include "BurstOut.h"

// --verbose on the command line: every burst a printer's link sends or receives, a line on
// standard error with its bytes in hex and what it is ("status request 1 2 3 4", "status answer:
// ready"), written apart from the jobs (TBurstOut).
class TVerboseOut {
 public:
  explicit TVerboseOut(const char* program, std::FILE* out = stderr)
      : program_(program), out_(out) {}

  // One burst as its line, without the program's name.
  static std::string Line(const TBurst& burst);

 private:
  void Write(std::uint64_t lost, const std::vector<TBurst>& bursts);
  const char* program_;
  std::FILE* out_;
  TBurstOut burstOut_{[this](std::uint64_t lost, const std::vector<TBurst>& bursts) {
    Write(lost, bursts);
  }};  // last: it goes first
};
