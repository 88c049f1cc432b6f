#include "PrintLoops.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "Batches.h"
#include "LptWriter.h"
#include "Payloads.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every worker thread started and not yet reaped, and which mode has a worker that still goes
// on. Workers run on their own; the list exists so that the program can wait for them before
// the form goes away.
struct Workers {
  struct Entry {
    std::thread thread;
    bool done = false;  // guarded by mutex
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> list;
  // Per mode: a worker is alive and has not decided to end. Guarded by mutex.
  std::array<bool, 2> active{};
};

Workers& AllWorkers() {
  static Workers workers;
  return workers;
}

std::size_t Index(TRunMode mode) { return mode == TRunMode::Lpt ? 0 : 1; }

// A worker's look at its toggle. The decision to end is taken under the lock that a start
// checks, so a stop and a start in quick succession either find this worker still going (it
// goes on) or find it committed to ending (the start runs a new one): never two at once.
bool KeepRunning(TRunMode mode) {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  if (Form1->IsRunning(mode)) return true;
  workers.active[Index(mode)] = false;
  return false;
}

}  // namespace

void LptPrintLoop() {
  while (KeepRunning(TRunMode::Lpt)) {
    if (WriteLptBatch(CycleHeader(), TJobThread::Worker)) {
      Form1->WaitInterval(TRunMode::Lpt, Clock::now());
    } else {
      // Tried again and again until stopped, but not in a tight loop: a missing or busy device
      // would otherwise keep a core busy with failed opens and status writes.
      Form1->Pause(TRunMode::Lpt, kLptRetryPause);
    }
  }
  Form1->SetStatus("print over!");
}

void ComPrintLoop() {
  while (KeepRunning(TRunMode::Com)) {
    SendComBatch(CycleHeader(), ":Send", TJobThread::Worker);
    Form1->WaitInterval(TRunMode::Com, Clock::now());
  }
  Form1->SetStatus("Print over!");
}

void StartPrintLoop(TRunMode mode) {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  // The mode's worker has not looked at its toggle since it was stopped: it finds it running
  // again and goes on.
  if (workers.active[Index(mode)]) return;
  // Reap workers that have ended, so a long session of start and stop clicks keeps no threads.
  workers.list.remove_if([](Workers::Entry& e) {
    if (e.done) e.thread.join();
    return e.done;
  });
  // A list keeps the entry where it is until it is reaped, so the thread may point at it.
  Workers::Entry& entry = workers.list.emplace_back();
  try {
    entry.thread = std::thread([mode, &entry, &workers] {
      mode == TRunMode::Lpt ? LptPrintLoop() : ComPrintLoop();
      {
        std::lock_guard lock(workers.mutex);
        entry.done = true;
      }
      workers.ended.notify_all();
    });
  } catch (...) {
    workers.list.pop_back();
    throw;
  }
  workers.active[Index(mode)] = true;
}

int PrintLoopsAlive() {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  int alive = 0;
  for (const auto& e : workers.list) alive += e.done ? 0 : 1;
  return alive;
}

void JoinPrintLoops(std::chrono::milliseconds grace) {
  Workers& workers = AllWorkers();
  std::list<Workers::Entry> list;
  {
    std::unique_lock lock(workers.mutex);
    const auto allDone = [&] {
      return std::all_of(workers.list.begin(), workers.list.end(), [](auto& e) { return e.done; });
    };
    if (!workers.ended.wait_for(lock, grace, allDone)) {
      // Still blocked on a printer that takes nothing: let its write fail now.
      TLptWriter::CancelWaits();
    }
    list.swap(workers.list);
  }
  for (auto& e : list) e.thread.join();
}
