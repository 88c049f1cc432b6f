/*
 * Holds a soak run's totals under one mutex: Start resets them and both clocks, Add folds in each
 * record, Stop freezes the clock, and Snapshot copies the totals with the elapsed time worked out
 * at the moment of reading.
 */
#include "Totals.h"

#include "JobRecord.h"

void TSoakTotals::Start() {
  std::lock_guard lock(mutex_);
  totals_ = {};
  totals_.started = totals_.running = true;
  totals_.startTime = std::chrono::system_clock::now();
  start_ = std::chrono::steady_clock::now();
}

void TSoakTotals::Stop() {
  std::lock_guard lock(mutex_);
  // A second Stop keeps the first stop time.
  if (!totals_.running) return;
  totals_.running = false;
  stop_ = std::chrono::steady_clock::now();
}

void TSoakTotals::Add(const TJobRecord& record) {
  std::lock_guard lock(mutex_);
  ++totals_.jobs;
  totals_.lines += record.lines;
  totals_.bytes += record.bytes;
  // A failed record counts only as failed, never also as unconfirmed.
  if (record.ok && !record.confirmed) ++totals_.unconfirmed;
  totals_.unsent += record.unsent;
  if (!record.ok) {
    ++totals_.failed;
    totals_.lastFailure = record.failure;
    totals_.lastReason = record.reason;
    totals_.lastFailureTime = record.time;
  }
}

TSoakTotals::TSnapshot TSoakTotals::Snapshot() const {
  std::lock_guard lock(mutex_);
  TSnapshot s = totals_;
  // Before any Start, elapsed stays zero.
  if (s.started) s.elapsed = (s.running ? std::chrono::steady_clock::now() : stop_) - start_;
  return s;
}
