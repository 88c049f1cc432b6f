#include "PrintLoops.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "Batches.h"
#include "JobRecord.h"
#include "Jobs.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every worker thread started and not yet reaped, and each mode's newest worker. Workers run on
// their own; the list exists so that the program can wait for them before the form goes away.
struct Workers {
  struct Entry {
    std::thread thread;
    std::shared_ptr<TJob> job;
    bool done = false;  // guarded by mutex
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> list;
  std::array<Entry*, 2> newest{};  // guarded by mutex; null once that worker ended
};

Workers& AllWorkers() {
  static Workers workers;
  return workers;
}

std::size_t Index(TRunMode mode) { return mode == TRunMode::Lpt ? 0 : 1; }

bool KeepRunning(TRunMode mode) { return JobForm().IsRunning(mode) && !CurrentJob()->Cancelled(); }

// After a cycle: the interval when it succeeded, a short pause before the next try when it
// failed, as on every link: a missing or busy device would otherwise keep a core busy with
// failed tries and records.
void AfterCycle(TRunMode mode, bool failed) {
  if (failed) {
    JobForm().Pause(mode, kRetryPause);
  } else {
    JobForm().WaitInterval(mode, Clock::now());
  }
}

// Cycles until the mode's toggle is idle: `cycle` runs as cycle n with its record and returns
// whether it failed.
template <typename TCycle>
void RunCycles(TRunMode mode, const std::string& job, TCycle cycle) {
  for (std::int64_t n = 1; KeepRunning(mode); ++n) {
    bool failed = false;
    {
      TJobRecorder record(mode == TRunMode::Lpt ? JobForm().LptName() : JobForm().ComName(), job,
                          n);
      failed = cycle();
    }
    AfterCycle(mode, failed);
  }
}

}  // namespace

void LptPrintLoop() {
  RunCycles(TRunMode::Lpt, "batch", [] {
    const TLptBatchProgress cycle = WriteLptBatch(CycleHeader());
    // A printer that says it cannot print failed the cycle, though it took the bytes.
    return cycle.failed || ReportPrinterFailure(cycle.printer, JobForm().LptName() + " data error",
                                                JobForm().LptName());
  });
  JobForm().SetStatus("print over!");
}

void ComPrintLoop() {
  RunCycles(TRunMode::Com, "batch", [] {
    const TBatchProgress cycle = SendComBatch(CycleHeader(), ":Send");
    if (cycle.failed || cycle.done == 0 || CurrentJob()->Cancelled()) return cycle.failed;
    const TPrinterStatus printer = AskComPrinter(cycle.open);
    ShowPrinterStatus(printer);
    return ReportPrinterFailure(printer, JobForm().ComName() + " data error", JobForm().ComName());
  });
  JobForm().SetStatus("Print over!");
}

void LptRawLoop(const TRawBytes& raw) {
  RunCycles(TRunMode::Lpt, raw.job, [&raw] { return !LptRawJob(raw); });
  JobForm().SetStatus("print over!");
}

void ComRawLoop(const TRawBytes& raw) {
  RunCycles(TRunMode::Com, raw.job, [&raw] { return !ComRawJob(raw); });
  JobForm().SetStatus("Print over!");
}

void StartPrintLoop(TRunMode mode) {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  Workers::Entry*& newest = workers.newest[Index(mode)];
  // Started again before the running worker looked at its toggle, and not stopped in between:
  // it goes on.
  if (newest != nullptr && !newest->job->Cancelled()) return;
  // Reap workers that have ended, so a long session of start and stop clicks keeps no threads.
  workers.list.remove_if([](Workers::Entry& e) {
    if (e.done) e.thread.join();
    return e.done;
  });
  // A list keeps the entry where it is until it is reaped, so the thread may point at it.
  Workers::Entry& entry = workers.list.emplace_back();
  entry.job = std::make_shared<TJob>();
  std::shared_ptr<TJob> previous = newest != nullptr ? newest->job : nullptr;
  try {
    entry.thread = std::thread([mode, &entry, previous, &workers] {
      if (previous) {
        // The stopped worker is leaving; the device and the status are its until it has.
        std::unique_lock lock(workers.mutex);
        workers.ended.wait(lock, [&] {
          return std::none_of(
              workers.list.begin(), workers.list.end(),
              [&](const Workers::Entry& e) { return e.job == previous && !e.done; });
        });
      }
      {
        TJobScope scope(*entry.job);
        mode == TRunMode::Lpt ? LptPrintLoop() : ComPrintLoop();
      }
      {
        std::lock_guard lock(workers.mutex);
        entry.done = true;
        for (Workers::Entry*& e : workers.newest)
          if (e == &entry) e = nullptr;
      }
      workers.ended.notify_all();
    });
  } catch (...) {
    workers.list.pop_back();
    throw;
  }
  newest = &entry;
  JobForm().SetWorker(mode, entry.job);
}

int PrintLoopsAlive() {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  int alive = 0;
  for (const auto& e : workers.list) alive += e.done ? 0 : 1;
  return alive;
}

void JoinPrintLoops() {
  Workers& workers = AllWorkers();
  std::list<Workers::Entry> list;
  {
    std::lock_guard lock(workers.mutex);
    list.swap(workers.list);
  }
  for (auto& e : list) e.thread.join();
}
