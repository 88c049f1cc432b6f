#include "SingleJobs.h"

#include <utility>

#include "JobRecord.h"

TSingleJobs::~TSingleJobs() { CancelAndWait(); }

bool TSingleJobs::Start(TJobPort port, std::function<void()> job, std::function<void()> ended) {
  TSlot& slot = Slot(port);
  if (slot.running.load()) return false;
  if (slot.thread.joinable()) slot.thread.join();  // ended already: only reaped here
  slot.job = std::make_shared<TJob>();
  slot.running.store(true);
  try {
    slot.thread = std::jthread(
        [this, port, &slot, run = slot.job, job = std::move(job), ended = std::move(ended)] {
          RunRecordedJob(*run, port == TJobPort::Com ? form_.ComName() : form_.LptName(), job);
          slot.running.store(false);
          if (ended) ended();
        });
  } catch (...) {
    slot.running.store(false);
    throw;
  }
  return true;
}

bool TSingleJobs::Running(TJobPort port) const { return Slot(port).running.load(); }

void TSingleJobs::Cancel(TJobPort port) {
  TSlot& slot = Slot(port);
  if (slot.job && slot.running.load()) form_.CancelJob(*slot.job);
}

void TSingleJobs::CancelAndWait() {
  for (TJobPort port : {TJobPort::Com, TJobPort::Lpt}) Cancel(port);
  for (TSlot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}
