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

// Gathers the record of the job or cycle running on this thread while it lives, and hands it to
// the sink when it goes: the one place where records are made. The jobs add to it through the
// Note... calls below.
class TJobRecorder {
 public:
  TJobRecorder(std::string port, std::string job, std::int64_t cycle = 0);
  ~TJobRecorder();
  TJobRecorder(const TJobRecorder&) = delete;
  TJobRecorder& operator=(const TJobRecorder&) = delete;

  TJobRecord& Record() { return record_; }

 private:
  TJobRecord record_;
  std::chrono::steady_clock::time_point start_;
  TJobRecorder* outer_;
};

// The record being gathered on this thread, or null.
TJobRecord* CurrentRecord();

// What a job tells its record; nothing happens without one. The first failure stays; what fails
// once the job was cancelled is the cancel's doing, and the record says "stopped" instead.
void NoteJob(std::string_view name);
void NoteSent(std::int64_t lines, std::uint64_t bytes);
void NoteFailure(std::string_view text, std::string_view reason);
// What the printer answered after the job ("ready", "paper out"); the last answer stays.
void NotePrinterState(std::string_view word);
void NoteUnsent(std::uint64_t bytes);
void NoteUnconfirmed();

// Runs `body` as `job` on this thread, its record gathered for `port`: every single job, from a
// button or the command line, runs through here.
void RunRecordedJob(TJob& job, std::string port, const std::function<void()>& body);

// Where finished records go, one at a time, from any thread (the window's log and totals, or the
// command line's output). Null: nowhere. ClearRecordSink takes away the sink that `owner` set, and
// no other: a window made before the last one went away keeps its sink.
using TRecordSink = std::function<void(const TJobRecord&)>;
void SetRecordSink(TRecordSink sink, const void* owner = nullptr);
void ClearRecordSink(const void* owner);
