#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "LinkWatch.h"

// --verbose on the command line: every burst a printer's link sends or receives, a line on
// standard error with its bytes in hex and what it is ("status request 1 2 3 4", "status answer:
// ready"). Written on a thread of its own, so that a slow reader of standard error never holds
// up a job. It is the links' one watcher while it lives (as --monitor would be).
class TVerboseOut {
 public:
  explicit TVerboseOut(const char* program, std::FILE* out = stderr);
  ~TVerboseOut();  // writes what came until then
  TVerboseOut(const TVerboseOut&) = delete;
  TVerboseOut& operator=(const TVerboseOut&) = delete;

  // One burst as its line, without the program's name.
  static std::string Line(const TBurst& burst);

 private:
  void Run();
  const char* program_;
  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stop_ = false;
  TLinkWatch watch_;
  std::thread thread_;  // last: it goes first
};
