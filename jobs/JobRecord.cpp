/*
 * Builds the record of one job or cycle. The constructor stamps the wall-clock start, the port,
 * the name and the cycle; the job's calls fill in the rest; and the destructor hands the finished
 * copy to the form unless Drop was called. The duration comes from the steady clock.
 */
#include "JobRecord.h"

#include <utility>

#include "FormState.h"
#include "Verdict.h"

TJobRecorder::TJobRecorder(TFormState& form, const TJob& job, std::string port, std::string name,
                           std::int64_t cycle)
    : form_(form), job_(job), start_(std::chrono::steady_clock::now()) {
  record_.time = std::chrono::system_clock::now();
  record_.port = std::move(port);
  record_.job = std::move(name);
  record_.cycle = cycle;
}

TJobRecorder::~TJobRecorder() {
  if (!dropped_) form_.HandRecord(Finished());
}

TJobRecord TJobRecorder::Finished() const {
  TJobRecord record = record_;
  record.duration = std::chrono::steady_clock::now() - start_;
  if (job_.Stopping()) record.stopped = true;
  JudgeUnsent(record);
  return record;
}

void TJobRecorder::Failure(std::string_view text, std::string_view reason, int error) {
  // A job that was cancelled keeps its record ok, so Finished marks it stopped rather than failed.
  if (!record_.ok || job_.Cancelled()) return;
  record_.ok = false;
  record_.error = error;
  record_.failure.assign(text);
  record_.reason.assign(reason);
}
