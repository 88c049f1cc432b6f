#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "FormState.h"
#include "Jobs.h"

// The continuous work of one side of `form`: cycles of batches (the window's LptPrintLoop and
// ComPrintLoop), or of `raw` sent whole (the command line's --job file and hex), until the side's
// toggle is idle or `job` is cancelled. Each cycle is a job of its own: its link, its record
// (numbered 1, 2, ...), its status. A toggle turned idle cancels the worker: the cycle it is in
// ends where it stands, and the worker leaves the mode at once.
void PrintLoop(TFormState& form, TRunMode side, TJob& job);
void RawLoop(TFormState& form, TRunMode side, TJob& job, const TRawBytes& raw);

// The worker threads of one form's continuous modes.
class TPrintLoops {
 public:
  explicit TPrintLoops(TFormState& form) : form_(form) {}
  ~TPrintLoops() { Join(); }
  TPrintLoops(const TPrintLoops&) = delete;
  TPrintLoops& operator=(const TPrintLoops&) = delete;

  // Starts a worker thread running `loop` for the mode at once, unless the mode's worker is still
  // running and was not stopped: a mode never has two workers. A new worker after a Stop begins
  // once the stopped one has left. The threads are kept only so that the form can wait for them.
  void Start(TRunMode mode, std::function<void(TJob&)> loop);
  // How many workers have not ended yet.
  int Alive();
  // After both toggles were turned idle (which cancels the workers): waits for every worker.
  void Join();

 private:
  struct TEntry {
    std::thread thread;
    std::shared_ptr<TJob> job;
    bool done = false;  // guarded by mutex_
  };
  TFormState& form_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<TEntry> list_;
  std::array<TEntry*, 2> newest_{};  // guarded by mutex_; null once that worker ended
};
