#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "FormState.h"

enum class TJobPort { Com, Lpt };

// The single jobs of each port, each on a thread of its own so that the window answers within a
// frame whatever the device does. A port runs one single job at a time; the two ports and the
// continuous workers run beside each other. Cancel reaches every wait of the job at once.
class TSingleJobs {
 public:
  explicit TSingleJobs(TFormState& form) : form_(form) {}
  ~TSingleJobs();  // cancels and waits: no job outlives the form
  TSingleJobs(const TSingleJobs&) = delete;
  TSingleJobs& operator=(const TSingleJobs&) = delete;

  // Runs `job` as the job of `port`, unless the port runs one already (false). `ended` is
  // called on the job's thread after its last status.
  bool Start(TJobPort port, std::function<void()> job, std::function<void()> ended);
  bool Running(TJobPort port) const;
  void Cancel(TJobPort port);
  // Cancels both ports' jobs and waits until they ended.
  void CancelAndWait();

 private:
  struct TSlot {
    std::shared_ptr<TJob> job;
    std::jthread thread;
    std::atomic<bool> running{false};
  };
  TSlot& Slot(TJobPort port) { return slots_[port == TJobPort::Com ? 0 : 1]; }
  const TSlot& Slot(TJobPort port) const { return slots_[port == TJobPort::Com ? 0 : 1]; }

  TFormState& form_;
  TSlot slots_[2];
};
