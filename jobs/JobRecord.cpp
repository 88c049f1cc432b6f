#include "JobRecord.h"

#include <mutex>
#include <utility>

#include "ErrorText.h"
#include "FormState.h"
#include "Verdict.h"

namespace {

thread_local TJobRecorder* currentRecorder = nullptr;

// Held while a record is handed over, so that a sink sees one at a time and its replacement
// never runs beside it.
std::mutex sinkMutex;
TRecordSink recordSink;
const void* sinkOwner = nullptr;

}  // namespace

TJobRecorder::TJobRecorder(std::string port, std::string job, std::int64_t cycle)
    : start_(std::chrono::steady_clock::now()), outer_(std::exchange(currentRecorder, this)) {
  record_.time = std::chrono::system_clock::now();
  record_.port = std::move(port);
  record_.job = std::move(job);
  record_.cycle = cycle;
}

TJobRecorder::~TJobRecorder() {
  currentRecorder = outer_;
  record_.duration = std::chrono::steady_clock::now() - start_;
  if (const TJob* job = CurrentJob(); job != nullptr && job->Stopping()) record_.stopped = true;
  JudgeUnsent(record_);
  std::lock_guard lock(sinkMutex);
  if (!recordSink) return;
  try {
    recordSink(record_);
  } catch (...) {
    // A record that cannot be written must not end the job that made it.
  }
}

TJobRecord* CurrentRecord() {
  return currentRecorder != nullptr ? &currentRecorder->Record() : nullptr;
}

void NoteJob(std::string_view name) {
  if (TJobRecord* r = CurrentRecord()) r->job.assign(name);
}

void NoteSent(std::int64_t lines, std::uint64_t bytes) {
  if (TJobRecord* r = CurrentRecord()) {
    r->lines += lines;
    r->bytes += bytes;
  }
}

void NoteFailure(std::string_view text, std::string_view reason) {
  TJobRecord* r = CurrentRecord();
  if (r == nullptr || !r->ok) return;
  if (const TJob* job = CurrentJob(); job != nullptr && job->Cancelled()) return;
  r->ok = false;
  r->failure.assign(text);
  r->reason.assign(reason);
}

void NoteUnsent(std::uint64_t bytes) {
  if (TJobRecord* r = CurrentRecord()) r->unsent += bytes;
}

void NoteUnconfirmed() {
  if (TJobRecord* r = CurrentRecord()) r->confirmed = false;
}

void NotePrinterState(std::string_view word) {
  if (TJobRecord* r = CurrentRecord()) r->printerState.assign(word);
}

void RunRecordedJob(TJob& job, std::string port, const std::function<void()>& body) {
  TJobScope scope(job);
  TJobRecorder recorder(std::move(port), {});
  body();
}

void SetRecordSink(TRecordSink sink, const void* owner) {
  std::lock_guard lock(sinkMutex);
  recordSink = std::move(sink);
  sinkOwner = owner;
}

void ClearRecordSink(const void* owner) {
  std::lock_guard lock(sinkMutex);
  if (sinkOwner != owner) return;
  recordSink = nullptr;
  sinkOwner = nullptr;
}
