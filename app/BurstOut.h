#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "LinkWatch.h"

// Hands every burst the links see to `write`, on a thread of its own, so that a slow reader of
// what it writes never holds up a job: `lost` counts the bursts that fell out of the watch before
// they were taken. The links' one watcher while it lives; what came until its end is written.
// Make it the last member of its owner: it goes first, and `write` may use the rest.
class TBurstOut {
 public:
  using TWrite = std::function<void(std::uint64_t lost, const std::vector<TBurst>& bursts)>;
  explicit TBurstOut(TWrite write) : write_(std::move(write)) {
    watch_.OnFirstNew([this] {
      {
        std::lock_guard lock(mutex_);
        pending_ = true;
      }
      wake_.notify_one();
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~TBurstOut() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  TBurstOut(const TBurstOut&) = delete;
  TBurstOut& operator=(const TBurstOut&) = delete;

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
      const std::vector<TBurst> bursts = watch_.TakeNew(&lost);
      write_(lost, bursts);
    }
  }
  TWrite write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stop_ = false;
  TLinkWatch watch_;
  std::thread thread_;  // last: it goes first
};
