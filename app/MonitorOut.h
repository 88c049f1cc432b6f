#pragma once

#include <atomic>
#include <string>

#include "BurstOut.h"
#include "JobLog.h"

// Writes every burst the links see as a JSON record (--monitor). What fell out of the watch
// before it was written is said in a record of its own.
class TMonitorOut {
 public:
  explicit TMonitorOut(TJobLog& out) : out_(out) {}
  bool Failed() const { return failed_.load(); }

 private:
  void Write(std::uint64_t lost, const std::vector<TBurst>& bursts) {
    if (lost > 0 && !out_.Write("{\"kind\":\"lost\",\"bursts\":" + std::to_string(lost) + "}"))
      failed_.store(true);
    for (const TBurst& burst : bursts)
      if (!out_.Write(BurstJson(burst))) failed_.store(true);
  }
  TJobLog& out_;
  std::atomic<bool> failed_{false};
  TBurstOut burstOut_{[this](std::uint64_t lost, const std::vector<TBurst>& bursts) {
    Write(lost, bursts);
  }};  // last: it goes first
};
