#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TJob;

// What one job or one cycle did, for the log and the totals.
struct TJobRecord {
  std::chrono::system_clock::time_point time;  // its start, wall clock
  std::chrono::nanoseconds duration{};
  std::string port;        // D or the serial chooser's text, read at the start
  std::string job;         // "text", "kick" or "batch"
  std::int64_t cycle = 0;  // 1, 2, ... within one continuous run; 0 for a single job
  // Entries handed over (a batch's header is entry 1, a text is one, a kick none) and their bytes.
  std::int64_t lines = 0;
  std::uint64_t bytes = 0;
  bool ok = true;
  bool stopped = false;  // cut short by Stop, Cancel or a signal
  std::string failure;   // the status text of the failure
  std::string reason;    // why, in plain words
  int error = 0;         // the errno of the link's failure that failed it; 0: none
  // What the printer reported after the job where the link can answer ("no answer" too);
  // empty: not written.
  std::string printerState;
  // Bytes the job had queued that never reached the wire (taken back at a cancel or a failure):
  // a job with any is not ok, whatever else it did.
  std::uint64_t unsent = 0;
  // False when the link can answer, the printer was asked, and it has not answered once in the
  // run (no receive wire, no ESC/POS printer): nothing says it printed.
  bool confirmed = true;
};

class TFormState;

// Gathers the record of one job or cycle while it lives, and hands it to its form's record sink
// when it goes: the one place where records are made. The job tells it what it did.
class TJobRecorder {
 public:
  TJobRecorder(TFormState& form, const TJob& job, std::string port, std::string name,
               std::int64_t cycle = 0);
  ~TJobRecorder();
  TJobRecorder(const TJobRecorder&) = delete;
  TJobRecorder& operator=(const TJobRecorder&) = delete;

  TJobRecord& Record() { return record_; }
  // The record as it will be handed over if the job ends now: its time, whether it was
  // stopped, and its verdict on bytes left unsent.
  TJobRecord Finished() const;

  // The first failure stays; what fails once the job was cancelled is the cancel's doing, and
  // the record says "stopped" instead.
  void Name(std::string_view name) { record_.job.assign(name); }
  void Sent(std::int64_t lines, std::uint64_t bytes) {
    record_.lines += lines;
    record_.bytes += bytes;
  }
  void Failure(std::string_view text, std::string_view reason, int error = 0);
  // What the printer answered after the job ("ready", "paper out"); the last answer stays.
  void PrinterState(std::string_view word) { record_.printerState.assign(word); }
  void Unsent(std::uint64_t bytes) { record_.unsent += bytes; }
  void Unconfirmed() { record_.confirmed = false; }
  // The job hands over no record of its own: a test plan run as one job, whose steps' jobs make
  // theirs, would count its bytes and failures twice.
  void Drop() { dropped_ = true; }

 private:
  TFormState& form_;
  const TJob& job_;
  TJobRecord record_;
  std::chrono::steady_clock::time_point start_;
  bool dropped_ = false;
};

// Where finished records go, one at a time (TFormState::SetRecordSink).
using TRecordSink = std::function<void(const TJobRecord&)>;
