#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct TJobRecord;

// A soak run's records added up: how many, how many failed, lines and bytes the printers have,
// the bytes they never got, how long it ran and the last failure. Any thread adds; any thread
// reads.
class TSoakTotals {
 public:
  struct TSnapshot {
    bool started = false;  // Start() was called
    bool running = false;  // and Stop() not since
    std::chrono::system_clock::time_point startTime;
    std::chrono::nanoseconds elapsed{};  // up to now while running, else up to Stop()
    std::int64_t jobs = 0;
    std::int64_t failed = 0;
    std::int64_t unconfirmed = 0;  // ok, but the printer never answered a status request
    std::int64_t lines = 0;
    std::uint64_t bytes = 0;
    std::uint64_t unsent = 0;
    std::string lastFailure;  // empty: none
    std::string lastReason;
    std::chrono::system_clock::time_point lastFailureTime;  // when that job or cycle began
  };

  // Clears the totals and starts the clock.
  void Start();
  // Stops the clock; the totals stay.
  void Stop();
  void Add(const TJobRecord& record);
  TSnapshot Snapshot() const;

 private:
  mutable std::mutex mutex_;
  TSnapshot totals_;
  std::chrono::steady_clock::time_point start_, stop_;
};
