#pragma once

#include <mutex>
#include <vector>

#include "JobContext.h"
#include "JobRecord.h"
#include "Jobs.h"
#include "PrintLoops.h"

// Runs one job of `side` on `form` on this thread, as the window's buttons and the command line
// do: its own link and record; `job` is its cancel switch.
template <typename TBody>
void RunOn(TFormState& form, TRunMode side, TJob& job, TBody&& body) {
  RunJob(form, side, job, body);
}
template <typename TBody>
void RunOn(TFormState& form, TRunMode side, TBody&& body) {
  TJob job;
  RunJob(form, side, job, body);
}

// Starts the side's continuous worker as the window's toggle does.
inline void StartLoop(TPrintLoops& loops, TFormState& form, TRunMode side) {
  loops.Start(side, [&form, side](TJob& job) { PrintLoop(form, side, job); });
}

// Collects the records of every job and cycle of a form while it lives.
class TRecords {
 public:
  explicit TRecords(TFormState& form) : form_(form) {
    form_.SetRecordSink([this](const TJobRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~TRecords() { form_.SetRecordSink(nullptr); }
  TRecords(const TRecords&) = delete;
  TRecords& operator=(const TRecords&) = delete;
  std::vector<TJobRecord> Get() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t Count() { return Get().size(); }

 private:
  TFormState& form_;
  std::mutex mutex_;
  std::vector<TJobRecord> records_;
};
