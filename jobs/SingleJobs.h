#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "FormState.h"
#include "JobContext.h"

enum class TJobPort { Com, Lpt };

// The single jobs of each port, each on a thread of its own so that the window answers within a
// frame whatever the device does. A port runs one single job at a time; the two ports and the
// continuous workers run beside each other. Cancel reaches every wait of the job at once.
// A job's background part (GoBackground: the drawer watch, the indicator's ask) holds no port:
// the port's next job trips its switch and starts at once, while that part winds up behind it.
class TSingleJobs {
 public:
  explicit TSingleJobs(TFormState& form) : form_(form) {}
  ~TSingleJobs();  // cancels and waits: no job outlives the form
  TSingleJobs(const TSingleJobs&) = delete;
  TSingleJobs& operator=(const TSingleJobs&) = delete;

  // Runs `job` as the job of `port`, with its context, unless the port runs one already (false).
  // `ended` is
  // called on the job's thread once, after its last status or as it goes to the background.
  // A `background` job is in the background from the start: it never holds the port.
  bool Start(TJobPort port, std::function<void(TJobContext&)> job, std::function<void()> ended,
             bool background = false);
  bool Running(TJobPort port) const;
  // Whether anything of the port's last job is still on its way, its background part too.
  bool Busy(TJobPort port) const;
  // Cancels the port's job, or ends its background part.
  void Cancel(TJobPort port);
  // Cancels both ports' jobs and waits until they ended.
  void CancelAndWait();

 private:
  struct TRun {
    TJob job;
    std::atomic<bool> running{false};
    std::atomic<bool> told{false};  // `ended` was called
    std::atomic<bool> done{false};  // the job's function returned
  };
  struct TSlot {
    std::shared_ptr<TRun> run;
    std::jthread thread;
    std::jthread leaving;  // a job whose background part gave way, winding up
  };
  TSlot& Slot(TJobPort port) { return slots_[port == TJobPort::Com ? 0 : 1]; }
  const TSlot& Slot(TJobPort port) const { return slots_[port == TJobPort::Com ? 0 : 1]; }

  TFormState& form_;
  TSlot slots_[2];
};
