#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JobLog.h"
#include "LinkWatch.h"

// Writes every burst the links see as a JSON record, on a thread of its own: a slow reader of
// the monitor file never holds up a job. What fell out of the watch before it was written is
// said in a record of its own.
class TMonitorOut {
 public:
  explicit TMonitorOut(TJobLog& out) : out_(out) {
    watch_.OnFirstNew([this] {
      {
        std::lock_guard lock(mutex_);
        pending_ = true;
      }
      wake_.notify_one();
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~TMonitorOut() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  TMonitorOut(const TMonitorOut&) = delete;
  TMonitorOut& operator=(const TMonitorOut&) = delete;
  bool Failed() const { return failed_.load(); }

 private:
  void Run() {
    for (bool last = false; !last;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return pending_ || stop_; });
        last = stop_;
        pending_ = false;
      }
      std::uint64_t lost = 0;
      std::vector<TBurst> bursts = watch_.TakeNew(&lost);
      if (lost > 0 && !out_.Write("{\"kind\":\"lost\",\"bursts\":" + std::to_string(lost) + "}"))
        failed_.store(true);
      for (const TBurst& burst : bursts)
        if (!out_.Write(BurstJson(burst))) failed_.store(true);
    }
  }
  TJobLog& out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stop_ = false;
  std::atomic<bool> failed_{false};
  TLinkWatch watch_;
  std::thread thread_;
};
