#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <optional>

#include "Comm.h"
#include "JobRecord.h"
#include "LineSettings.h"
#include "PrinterStatus.h"

enum class TRunMode { Lpt, Com };

class TFormState;

// A single job or a continuous worker as the form knows it: its cancel switch, which ends every
// wait of the job at once, and what its statuses may still replace once it was cancelled.
class TJob {
 public:
  TJob() = default;
  TJob(const TJob&) = delete;
  TJob& operator=(const TJob&) = delete;

  const TCancel& Cancel() const { return cancel_; }
  bool Cancelled() const { return cancel_.Cancelled(); }
  // The part of a job that no one waits for (the drawer watch after a kick, the indicator's ask)
  // heeds a switch of its own: a cancel of the job trips it, and so does the start of the port's
  // next job, whose bytes then go first. What that part said last stands.
  const TCancel& Background() const { return background_; }
  // Called once, on the job's thread, as it enters that part: its runner frees the port then.
  void OnBackground(std::function<void()> hook) { onBackground_ = std::move(hook); }
  // The job enters its background part: the port is free for the next job from here. The
  // switch that part heeds.
  const TCancel& GoBackground() {
    if (auto hook = std::exchange(onBackground_, nullptr)) hook();
    return background_;
  }
  // Ends the job after the line being sent, cutting nothing: batches look between lines. The
  // command line's Ctrl-C; a cancel still cuts at once.
  void StopAfterLine() { stopAfterLine_.store(true); }
  bool Stopping() const { return stopAfterLine_.load(std::memory_order_relaxed) || Cancelled(); }

 private:
  friend class TFormState;
  TCancel cancel_;
  TCancel background_;
  std::function<void()> onBackground_;
  std::atomic<bool> stopAfterLine_{false};
  std::uint64_t stoppedAt_ = 0;  // the form's status count when cancelled; under its mutex
};

// A job asks the printer its state when every byte is on the wire, on the job's own thread and as
// part of the job: the program sends nothing the operator did not ask for. Whether jobs ask at
// all (a device that is no ESC/POS printer is better left unasked), and whether a printer that
// does not answer fails the job (soak runs on printers known to answer), is the run's choice, for
// every link alike. A printer that answers it cannot print fails the job either way.
struct TAskPolicy {
  bool ask = true;
  bool expectReady = false;
};

// The form's values as the jobs see them: a guarded copy that the UI thread keeps current on
// every edit, so that jobs on the UI thread and on workers read the same way and never touch a
// widget. The window (TForm1) derives from it; a job gets it with its context (JobContext.h).
//
// Status writes name the job that writes them (null: the window): a cancelled job's statuses
// replace only its own, or the one that stood when it was cancelled.
class TFormState {
 public:
  TFormState() = default;
  virtual ~TFormState() = default;
  TFormState(const TFormState&) = delete;
  TFormState& operator=(const TFormState&) = delete;

  TComm Comm1;

  // Read when used, on any thread.
  std::string PrintText() const;  // T: bytes in the system's code set, hard breaks as CR LF
  // T for per-line use: `text` is replaced only when `version` shows that it is older than the
  // memo's text (start with version 0). Shared, so that a line status needs no copy of it.
  using TText = std::shared_ptr<const std::string>;
  void ReadPrintText(TText& text, std::uint64_t& version) const {
    // A batch reads T twice a line; most of the time it has not changed since the last read.
    if (printTextVersion_.load(std::memory_order_acquire) != version) CopyPrintText(text, version);
  }
  std::string ComName() const;  // the serial chooser's text
  std::string LptName() const;  // D, in the code set, as the status line shows it
  std::string LptPath() const;  // D as the system names it (file name encoding)
  // Whether a job may create D as a new file: the window's chooser may name a file to be made,
  // the command line only where it says so.
  bool LptMayCreate() const { return lptMayCreate_.load(); }
  void SetLptMayCreate(bool may) { lptMayCreate_.store(may); }
  std::int32_t LineCount() const;    // N
  std::int32_t IntervalSec() const;  // S
  bool IsRunning(TRunMode mode) const;
  // The serial line as the operator chose it; none: the line the program always opened with.
  std::optional<TLineSettings> LineSettings() const;
  // What follows the baud rate in the status line for it (",n,8,1").
  std::string LineStatus() const { return LineStatusText(LineSettings()); }

  // Written by the UI thread on every edit.
  void SetPrintText(std::string text);
  void SetComName(std::string name);
  // `path` is D in the system's file name encoding; empty: the same bytes as `name`.
  void SetLptName(std::string name, std::string path = {});
  void SetLineCount(std::int32_t n);
  void SetIntervalSec(std::int32_t s);
  void SetLineSettings(std::optional<TLineSettings> line);
  // A toggle turned idle also cancels the mode's worker, registered by SetWorker: it leaves
  // whatever it waits for at once.
  void SetRunning(TRunMode mode, bool running);
  // Whether jobs ask the printer, and what its silence means (PrinterAsk.h).
  void SetAskPolicy(TAskPolicy policy);
  TAskPolicy AskPolicy() const;
  // Where the records of this form's jobs go, one at a time, from any thread (the window's log
  // and totals, or the command line's output). Empty: nowhere.
  void SetRecordSink(TRecordSink sink);
  void HandRecord(const TJobRecord& record);
  void SetWorker(TRunMode mode, std::shared_ptr<TJob> worker);

  // Cancels a job from any thread. From then on its statuses replace only its own, or the one
  // that stood when it was cancelled: a job that ends late never hides a newer status.
  void CancelJob(TJob& job);
  // Ends the background part of a job (TJob::Background) from any thread, its statuses held
  // back as a cancelled job's are: the job that made it end has the status line.
  void EndBackground(TJob& job);

  // Replaces the status line from any thread. Cheap: the label shows the newest text later.
  void SetStatus(std::string_view text, const TJob* by = nullptr);
  // "NO" + i + middle + T + tail, the status after each line of a batch or cycle. Kept as its
  // parts and spelled out when read: a batch reports every line, the label shows one a frame.
  // A batch passes its own TLineCache with every line: the first line (and any line after some
  // other status, or with other parts) hands the parts over under the lock and makes the cache
  // the status's source; every next line only stores its number there, with no lock and no
  // locked instruction. Leaving, the cache hands its last number to the form, so the status
  // stays. A cache belongs to one thread and must not outlive the form.
  class TLineCache {
   public:
    TLineCache(TFormState& form, const TJob& job) : form_(form), job_(job) {}
    ~TLineCache() { form_.LeaveLineCache(*this); }
    TLineCache(const TLineCache&) = delete;
    TLineCache& operator=(const TLineCache&) = delete;

   private:
    friend class TFormState;
    TFormState& form_;
    const TJob& job_;
    std::atomic<std::int32_t> number_{0};
    // The parts this cache was made the source with. They are compared by address: a batch
    // passes the same unchanging strings (literals, and T, which it holds) with every line.
    const std::string* text_ = nullptr;
    std::string_view middle_, tail_;
  };
  void SetLineStatus(std::int32_t i, std::string_view middle, const TText& text,
                     std::string_view tail = {}, TLineCache* cache = nullptr) {
    // Only this thread makes its cache the source. If another status comes between this look
    // and the store, the number lands where no one reads it: as if it had come first.
    if (readerPolls_.load(std::memory_order_relaxed) && Continues(cache, middle, text, tail)) {
      cache->number_.store(i, std::memory_order_relaxed);
      return;
    }
    SetLineStatusSlowly(i, middle, text, tail, cache, cache != nullptr ? &cache->job_ : nullptr);
  }
  std::string Status() const;
  // A failure: the status text, and why in plain words (FailureReason) for the status line's
  // tooltip and one line on standard error ("program: subject: reason"; a failure repeated
  // without change, a cycle retried, is not written again). Any other status clears the reason.
  void SetFailure(std::string_view text, std::string_view subject, std::string_view reason,
                  const TJob* by = nullptr);
  std::string Reason() const;
  // A status with a note for its tooltip that is no failure ("drawer opened after 180 ms").
  void SetStatus(std::string_view text, std::string_view note, const TJob* by = nullptr);

  // What the printer last said of itself, from any thread; the window shows it beside the
  // status line.
  void SetPrinterStatus(TPrinterStatus status);
  TPrinterStatus PrinterStatus() const;
  // Where every status the printer gives goes too, on the thread that got it (the run's
  // metrics); empty: nowhere.
  using TPrinterSink = std::function<void(const TPrinterStatus&)>;
  void SetPrinterSink(TPrinterSink sink);
  // Whether the printer on that side has answered a status request since its port was chosen;
  // `now`: it just did. Once it has, a "no answer" means it stopped answering.
  bool PrinterAnswered(TRunMode side, bool now = false);

  // The wait between cycles: returns false as soon as the toggle is idle or `job` is cancelled,
  // true once more than IntervalSec() seconds have passed since t0. Sleeps; a toggle or "Sec"
  // change wakes it.
  bool WaitInterval(TRunMode mode, std::chrono::steady_clock::time_point t0, const TJob& job);
  // The same sleeping wait for a fixed time: false as soon as the toggle is idle or the job is
  // cancelled.
  bool Pause(TRunMode mode, std::chrono::milliseconds pause, const TJob& job);

 protected:
  // Called on the writing thread when the status changed and no refresh was pending; the window
  // then shows TakeStatus() once, so a job writing a million lines posts few refreshes.
  virtual void StatusChanged() {}
  // A failure's line for standard error ("program: subject: reason\n"); the command line, whose
  // records carry the reason, keeps standard error for its progress.
  virtual void FailureLogged(const std::string& line);
  // The status, for the one reader that StatusChanged() calls for. A reader that passes `again`
  // (always, or never) looks again by itself a frame later while it is set, that is while a
  // batch's lines are the source, and a batch's lines do not tell it: a call per line would cost
  // a batch a locked instruction per line. A reader without it is told of every change.
  std::string TakeStatus(bool* again = nullptr);
  // Called on the writing thread when the printer's status changed.
  virtual void PrinterStatusChanged() {}

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;  // toggles and "Sec", for WaitInterval
  TText printText_ = std::make_shared<const std::string>();
  std::atomic<std::uint64_t> printTextVersion_{1};  // changes with printText_, under mutex_
  std::string lptName_ = "LPT1";
  std::string lptPath_ = "LPT1";
  std::atomic<bool> lptMayCreate_{true};
  std::int32_t lineCount_ = 20;
  std::int32_t intervalSec_ = 20;
  std::string comName_ = "COM1";
  std::optional<TLineSettings> line_;
  bool lptRunning_ = false;
  bool comRunning_ = false;
  std::shared_ptr<TJob> workers_[2];
  // Every status write counts.
  std::uint64_t statusCount_ = 1;
  // The job that wrote the status last, null for the window. Only compared, never followed: a
  // job that ended may have left it.
  const TJob* lastWriter_ = nullptr;
  bool MayWrite(const TJob* job) const;  // under mutex_
  void StatusWritten(std::unique_lock<std::mutex>& lock, const TJob* by);
  void SpellLineStatus() const;

  mutable std::string status_ = "------------";
  std::string reason_;
  TPrinterStatus printerStatus_;
  std::atomic<bool> printerAnswered_[2] = {false, false};  // see PrinterAnswered
  TAskPolicy askPolicy_;
  std::mutex sinkMutex_;  // held while a record is handed over: a sink sees one at a time
  TRecordSink recordSink_;
  std::mutex printerSinkMutex_;
  TPrinterSink printerSink_;
  std::string lastLogged_;  // the last line written to standard error
  // A line status, spelled out into status_ when read: the parts below, changed only under
  // mutex_, and the number in *lineSource_, which is a batch's cache or the form's own
  // lineNumber_. The source changes only under mutex_ too; null: status_ is the status.
  std::atomic<const std::atomic<std::int32_t>*> lineSource_{nullptr};
  std::atomic<std::int32_t> lineNumber_{0};
  std::string lineMiddle_, lineTail_;
  TText lineText_;
  std::atomic<bool> refreshPending_{false};
  std::atomic<bool> readerPolls_{false};  // it took the status with `again` once
  // Whether this line only changes the number of the batch's lines that are the source.
  bool Continues(const TLineCache* cache, std::string_view middle, const TText& text,
                 std::string_view tail) const {
    return cache != nullptr && lineSource_.load(std::memory_order_relaxed) == &cache->number_ &&
           cache->text_ == text.get() && cache->middle_.data() == middle.data() &&
           cache->middle_.size() == middle.size() && cache->tail_.data() == tail.data() &&
           cache->tail_.size() == tail.size();
  }
  void TellReader();
  void CopyPrintText(TText& text, std::uint64_t& version) const;
  void SetLineStatusSlowly(std::int32_t i, std::string_view middle, const TText& text,
                           std::string_view tail, TLineCache* cache, const TJob* by);
  void EndLineStatus();  // under mutex_
  void LeaveLineCache(TLineCache& cache);
};
