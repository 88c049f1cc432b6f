#include "PrintLoops.h"

#include <algorithm>

#include "Batches.h"
#include "JobContext.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t Index(TRunMode mode) { return mode == TRunMode::Lpt ? 0 : 1; }

// Cycles until the side's toggle is idle: `cycle` runs as cycle n with its own context and
// returns whether it failed. After a cycle: the interval when it succeeded, a short pause before
// the next try when it failed, as on every link: a missing or busy device would otherwise keep a
// core busy with failed tries and records.
template <typename TCycle>
void RunCycles(TFormState& form, TRunMode side, TJob& job, const std::string& name, TCycle cycle) {
  for (std::int64_t n = 1; form.IsRunning(side) && !job.Cancelled(); ++n) {
    bool failed = false;
    {
      // The name first: a record never names a port chosen after its link was made.
      TJobRecorder record(form, job, side == TRunMode::Lpt ? form.LptName() : form.ComName(), name,
                          n);
      const std::unique_ptr<TLink> link = MakeLink(form, side);
      TJobContext context{form, side, *link, job, &record};
      failed = cycle(context);
    }
    if (failed) {
      form.Pause(side, kRetryPause, job);
    } else {
      form.WaitInterval(side, Clock::now(), job);
    }
  }
  form.SetStatus(side == TRunMode::Lpt ? "print over!" : "Print over!", &job);
}

}  // namespace

void PrintLoop(TFormState& form, TRunMode side, TJob& job) {
  RunCycles(form, side, job, "batch", [](TJobContext& cycle) {
    const TBatchProgress done = SendBatch(cycle, CycleHeader(), cycle.Serial() ? ":Send" : ":SEND");
    if (done.failed || done.done == 0 || cycle.job.Cancelled()) return done.failed;
    // A printer that says it cannot print failed the cycle, though it took the bytes.
    ShowPrinterStatus(cycle, done.printer);
    return ReportPrinterFailure(cycle, done.printer, cycle.Port() + " data error");
  });
}

void RawLoop(TFormState& form, TRunMode side, TJob& job, const TRawBytes& raw) {
  RunCycles(form, side, job, raw.job, [&raw](TJobContext& cycle) { return !RawJob(cycle, raw); });
}

void TPrintLoops::Start(TRunMode mode, std::function<void(TJob&)> loop) {
  std::lock_guard lock(mutex_);
  TEntry*& newest = newest_[Index(mode)];
  // Started again before the running worker looked at its toggle, and not stopped in between:
  // it goes on.
  if (newest != nullptr && !newest->job->Cancelled()) return;
  // Reap workers that have ended, so a long session of start and stop clicks keeps no threads.
  list_.remove_if([](TEntry& e) {
    if (e.done) e.thread.join();
    return e.done;
  });
  // A list keeps the entry where it is until it is reaped, so the thread may point at it.
  TEntry& entry = list_.emplace_back();
  entry.job = std::make_shared<TJob>();
  std::shared_ptr<TJob> previous = newest != nullptr ? newest->job : nullptr;
  try {
    entry.thread = std::thread([this, &entry, previous, loop = std::move(loop)] {
      if (previous) {
        // The stopped worker is leaving; the device and the status are its until it has.
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] {
          return std::none_of(list_.begin(), list_.end(),
                              [&](const TEntry& e) { return e.job == previous && !e.done; });
        });
      }
      loop(*entry.job);
      {
        std::lock_guard lock(mutex_);
        entry.done = true;
        for (TEntry*& e : newest_)
          if (e == &entry) e = nullptr;
      }
      ended_.notify_all();
    });
  } catch (...) {
    list_.pop_back();
    throw;
  }
  newest = &entry;
  form_.SetWorker(mode, entry.job);
}

int TPrintLoops::Alive() {
  std::lock_guard lock(mutex_);
  int alive = 0;
  for (const auto& e : list_) alive += e.done ? 0 : 1;
  return alive;
}

void TPrintLoops::Join() {
  std::list<TEntry> list;
  {
    std::lock_guard lock(mutex_);
    list.swap(list_);
  }
  for (auto& e : list) e.thread.join();
}
