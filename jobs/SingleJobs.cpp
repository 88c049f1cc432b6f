/*
 * Keeps one slot per port holding the current run and the thread of the job before it. Start
 * refuses while the port's job runs; otherwise it ends the previous job's background part, parks
 * its thread as `leaving` and starts a new thread. The shared `end` callback frees the port when
 * the job goes to the background or when its function returns, whichever comes first.
 */
#include "SingleJobs.h"

#include <utility>

TSingleJobs::~TSingleJobs() { CancelAndWait(); }

bool TSingleJobs::Start(TJobPort port, std::function<void(TJobContext&)> job,
                        std::function<void()> ended, bool background) {
  TSlot& slot = Slot(port);
  if (Running(port)) return false;
  if (slot.thread.joinable()) {
    // Ended, or in its background part, which gives way now: reaped by the next start.
    form_.EndBackground(slot.run->job);
    // Only one leaving thread is kept: an older one is joined first, so a start can wait for that
    // job to wind up.
    if (slot.leaving.joinable()) slot.leaving.join();
    slot.leaving = std::move(slot.thread);
  }
  auto run = std::make_shared<TRun>();
  // A background job never holds the port, so Running is false from the start.
  run->running.store(!background);
  // The thread holds `run` for as long as either call can come.
  std::function<void()> end = [r = run.get(), ended = std::move(ended)] {
    // exchange makes the second call, from OnBackground or from the thread's end, do nothing.
    if (r->told.exchange(true)) return;
    r->running.store(false);
    if (ended) ended();
  };
  run->job.OnBackground(end);
  slot.run = run;
  try {
    slot.thread = std::jthread([this, port, run, job = std::move(job), end = std::move(end)] {
      RunJob(form_, port == TJobPort::Com ? TRunMode::Com : TRunMode::Lpt, run->job, job);
      run->done.store(true);
      end();
    });
  } catch (...) {
    // Thread creation failed: the slot's run is marked over, so Running and Busy report false
    // while the exception goes on.
    run->running.store(false);
    run->done.store(true);
    throw;
  }
  return true;
}

bool TSingleJobs::Running(TJobPort port) const {
  const TSlot& slot = Slot(port);
  return slot.run && slot.run->running.load();
}

bool TSingleJobs::Busy(TJobPort port) const {
  const TSlot& slot = Slot(port);
  return slot.run && !slot.run->done.load();
}

void TSingleJobs::Cancel(TJobPort port) {
  TSlot& slot = Slot(port);
  if (!slot.run) return;
  if (slot.run->running.load()) {
    form_.CancelJob(slot.run->job);
  } else {
    form_.EndBackground(slot.run->job);
  }
}

void TSingleJobs::CancelAndWait() {
  for (TJobPort port : {TJobPort::Com, TJobPort::Lpt}) Cancel(port);
  for (TSlot& slot : slots_) {
    // Both the current and the leaving thread are joined, so this returns only when no job of
    // either port is left.
    if (slot.thread.joinable()) slot.thread.join();
    if (slot.leaving.joinable()) slot.leaving.join();
  }
}
