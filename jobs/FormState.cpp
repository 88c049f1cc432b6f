/*
 * Holds the state a form shares with its print workers under one mutex, and the status line they
 * write. Each status write passes MayWrite, bumps statusCount_ and, through StatusWritten, calls
 * StatusChanged only when no refresh is pending; TakeStatus clears that flag. A line status is
 * kept as number, middle, text and tail and spelled into status_ only when read, so a batch's
 * TLineCache can move on by storing just a new number, without the mutex. WaitInterval and Pause
 * sleep on changed_, which the interval and running setters notify.
 */
#include "FormState.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "JobRecord.h"

namespace {
using Lock = std::lock_guard<std::mutex>;

// The parallel side is slot 0 and every other mode slot 1, in workers_ and printerAnswered_.
std::size_t Index(TRunMode mode) { return mode == TRunMode::Lpt ? 0 : 1; }
}  // namespace

std::string TFormState::PrintText() const {
  Lock lock(mutex_);
  return *printText_;
}
void TFormState::CopyPrintText(TText& text, std::uint64_t& version) const {
  Lock lock(mutex_);
  // The version is read under the same lock, so it belongs to the text handed out.
  text = printText_;
  version = printTextVersion_.load(std::memory_order_relaxed);
}
std::string TFormState::ComName() const {
  Lock lock(mutex_);
  return comName_;
}
std::string TFormState::LptName() const {
  Lock lock(mutex_);
  return lptName_;
}
std::string TFormState::LptPath() const {
  Lock lock(mutex_);
  return lptPath_;
}
std::int32_t TFormState::LineCount() const {
  Lock lock(mutex_);
  return lineCount_;
}
std::int32_t TFormState::IntervalSec() const {
  Lock lock(mutex_);
  return intervalSec_;
}
std::optional<TLineSettings> TFormState::LineSettings() const {
  Lock lock(mutex_);
  return line_;
}
void TFormState::SetLineSettings(std::optional<TLineSettings> line) {
  Lock lock(mutex_);
  line_ = line;
}
bool TFormState::IsRunning(TRunMode mode) const {
  Lock lock(mutex_);
  return mode == TRunMode::Lpt ? lptRunning_ : comRunning_;
}

void TFormState::SetPrintText(std::string text) {
  Lock lock(mutex_);
  printText_ = std::make_shared<const std::string>(std::move(text));
  // Bumped under the lock after the new text is in place, so a new version never comes with the
  // old text.
  printTextVersion_.fetch_add(1, std::memory_order_release);
}
void TFormState::SetComName(std::string name) {
  Lock lock(mutex_);
  // A new port name forgets that the printer answered; the same name keeps it.
  if (name != comName_) printerAnswered_[Index(TRunMode::Com)].store(false);
  comName_ = std::move(name);
}
void TFormState::SetLptName(std::string name, std::string path) {
  Lock lock(mutex_);
  if (name != lptName_) printerAnswered_[Index(TRunMode::Lpt)].store(false);
  // The path is chosen before `name` is moved from on the next line; an empty path means the name
  // is the path.
  lptPath_ = path.empty() ? name : std::move(path);
  lptName_ = std::move(name);
}
void TFormState::SetLineCount(std::int32_t n) {
  Lock lock(mutex_);
  lineCount_ = n;
}
void TFormState::SetIntervalSec(std::int32_t s) {
  {
    Lock lock(mutex_);
    intervalSec_ = s;
  }
  changed_.notify_all();  // a waiting worker moves its end at once
}
void TFormState::SetRunning(TRunMode mode, bool running) {
  std::shared_ptr<TJob> worker;
  {
    Lock lock(mutex_);
    (mode == TRunMode::Lpt ? lptRunning_ : comRunning_) = running;
    // Taken under the lock but cancelled after it: CancelJob locks the non-recursive mutex itself.
    if (!running) worker = workers_[Index(mode)];
  }
  changed_.notify_all();
  if (worker) CancelJob(*worker);
}

void TFormState::SetWorker(TRunMode mode, std::shared_ptr<TJob> worker) {
  Lock lock(mutex_);
  workers_[Index(mode)] = std::move(worker);
}

void TFormState::CancelJob(TJob& job) {
  {
    Lock lock(mutex_);
    // Only the first stop is recorded; a later cancel keeps the earlier mark.
    if (job.stoppedAt_ == 0) job.stoppedAt_ = statusCount_;
  }
  job.cancel_.Cancel();
  job.background_.Cancel();
}

void TFormState::EndBackground(TJob& job) {
  {
    Lock lock(mutex_);
    if (job.stoppedAt_ == 0) job.stoppedAt_ = statusCount_;
  }
  job.background_.Cancel();
}

bool TFormState::MayWrite(const TJob* job) const {
  // Caller holds mutex_. A job stopped at count 7 may write while the count is 7; its write makes
  // it 8 with itself as last writer, so it goes on until another writer takes over. No job always
  // writes.
  return job == nullptr || job->stoppedAt_ == 0 || statusCount_ == job->stoppedAt_ ||
         lastWriter_ == job;
}

void TFormState::SetStatus(std::string_view text, const TJob* by) {
  std::unique_lock lock(mutex_);
  if (!MayWrite(by)) return;
  status_.assign(text);
  reason_.clear();
  lastLogged_.clear();
  // Without this the next read would spell the old line over the new text.
  EndLineStatus();
  StatusWritten(lock, by);
}

void TFormState::EndLineStatus() {
  lineSource_.store(nullptr);
  lineText_.reset();
}

void TFormState::SetLineStatusSlowly(std::int32_t i, std::string_view middle, const TText& text,
                                     std::string_view tail, TLineCache* cache, const TJob* by) {
  if (Continues(cache, middle, text, tail)) {
    // A reader that is told of every change: in one total order with its reset of
    // refreshPending_ and its read of the number, so either it reads this number or this line
    // tells it.
    cache->number_.store(i);
    TellReader();
    return;
  }
  std::unique_lock lock(mutex_);
  if (!MayWrite(by)) return;
  lineMiddle_.assign(middle);
  lineTail_.assign(tail);
  lineText_ = text;
  // Without a cache the form's own lineNumber_ becomes the source.
  std::atomic<std::int32_t>& number = cache != nullptr ? cache->number_ : lineNumber_;
  number.store(i);
  lineSource_.store(&number);
  reason_.clear();
  lastLogged_.clear();
  if (cache != nullptr) {
    // The parts this line was written with stay in the cache for Continues on the next line.
    cache->text_ = text.get();
    cache->middle_ = middle;
    cache->tail_ = tail;
  }
  StatusWritten(lock, by);
}

// The reader needs no word of this: it was told of the last line, or looks again by itself
// since it saw the cache as the source.
void TFormState::LeaveLineCache(TLineCache& cache) {
  Lock lock(mutex_);
  // Only when this cache is still the source; its number moves into lineNumber_ so the status
  // still spells once the cache is gone.
  if (lineSource_.load() != &cache.number_) return;
  lineNumber_.store(cache.number_.load());
  lineSource_.store(&lineNumber_);
}

void TFormState::SetFailure(std::string_view text, std::string_view subject,
                            std::string_view reason, const TJob* by) {
  std::unique_lock lock(mutex_);
  if (!MayWrite(by)) return;
  status_.assign(text);
  EndLineStatus();
  reason_.assign(reason);
  // program_invocation_short_name is a GNU extension.
  std::string line = std::string(program_invocation_short_name) + ": ";
  line.append(subject).append(": ").append(reason).append("\n");
  // The same failure twice in a row is logged once; other status writes clear lastLogged_, so it
  // logs again after them.
  const bool log = line != lastLogged_;
  if (log) lastLogged_ = line;
  StatusWritten(lock, by);  // unlocks: a standard error nobody reads must not hold up the status
  if (log) FailureLogged(line);
}

void TFormState::FailureLogged(const std::string& line) { std::fputs(line.c_str(), stderr); }

void TFormState::SetStatus(std::string_view text, std::string_view note, const TJob* by) {
  std::unique_lock lock(mutex_);
  if (!MayWrite(by)) return;
  status_.assign(text);
  reason_.assign(note);
  lastLogged_.clear();
  EndLineStatus();
  StatusWritten(lock, by);
}

void TFormState::SetPrinterSink(TPrinterSink sink) {
  std::lock_guard lock(printerSinkMutex_);
  printerSink_ = std::move(sink);
}

// The sink sees the status first, under its own mutex; PrinterStatusChanged runs after both locks
// are released.
void TFormState::SetPrinterStatus(TPrinterStatus status) {
  {
    std::lock_guard lock(printerSinkMutex_);
    if (printerSink_) printerSink_(status);
  }
  {
    Lock lock(mutex_);
    printerStatus_ = std::move(status);
  }
  PrinterStatusChanged();
}

bool TFormState::PrinterAnswered(TRunMode side, bool now) {
  std::atomic<bool>& answered = printerAnswered_[Index(side)];
  // With `now`, marks the side answered and returns whether it already was: the first such call
  // gives false.
  return now ? answered.exchange(true) : answered.load();
}

void TFormState::SetAskPolicy(TAskPolicy policy) {
  Lock lock(mutex_);
  askPolicy_ = policy;
}

TAskPolicy TFormState::AskPolicy() const {
  Lock lock(mutex_);
  return askPolicy_;
}

void TFormState::SetRecordSink(TRecordSink sink) {
  std::lock_guard lock(sinkMutex_);
  recordSink_ = std::move(sink);
}

void TFormState::HandRecord(const TJobRecord& record) {
  std::lock_guard lock(sinkMutex_);
  if (!recordSink_) return;
  try {
    // Called under sinkMutex_, so records reach the sink one at a time.
    recordSink_(record);
  } catch (...) {
    // A record that cannot be written must not end the job that made it.
  }
}

TPrinterStatus TFormState::PrinterStatus() const {
  Lock lock(mutex_);
  return printerStatus_;
}

std::string TFormState::Reason() const {
  Lock lock(mutex_);
  return reason_;
}

void TFormState::TellReader() {
  // Only the first change since the reader's last TakeStatus calls StatusChanged.
  if (!refreshPending_.exchange(true)) StatusChanged();
}

void TFormState::StatusWritten(std::unique_lock<std::mutex>& lock, const TJob* by) {
  ++statusCount_;
  lastWriter_ = by;
  const bool tell = !refreshPending_.exchange(true);
  lock.unlock();
  if (tell) StatusChanged();
}

void TFormState::SpellLineStatus() const {
  const std::atomic<std::int32_t>* source = lineSource_.load();
  if (source == nullptr) return;
  char digits[16];
  // Sixteen bytes hold any 32-bit number in decimal, sign included.
  const auto end = std::to_chars(digits, digits + sizeof digits, source->load()).ptr;
  status_.clear();
  status_.append("NO", 2).append(digits, end).append(lineMiddle_);
  status_.append(*lineText_).append(lineTail_);
}

std::string TFormState::Status() const {
  Lock lock(mutex_);
  SpellLineStatus();
  return status_;
}

std::string TFormState::TakeStatus(bool* again) {
  Lock lock(mutex_);
  // Cleared under the lock before spelling, so any change after this call is told again.
  refreshPending_.store(false);
  if (again != nullptr) {
    readerPolls_.store(true, std::memory_order_relaxed);
    // A batch's cache as the source: its lines go on coming without telling.
    const std::atomic<std::int32_t>* source = lineSource_.load();
    *again = source != nullptr && source != &lineNumber_;
  }
  SpellLineStatus();
  return status_;
}

bool TFormState::WaitInterval(TRunMode mode, std::chrono::steady_clock::time_point t0,
                              const TJob& job) {
  std::unique_lock lock(mutex_);
  const std::stop_token stop = job.Cancel().Token();
  const auto running = [&] { return mode == TRunMode::Lpt ? lptRunning_ : comRunning_; };
  for (;;) {
    if (!running() || stop.stop_requested()) return false;
    const std::int32_t s = intervalSec_;
    // A negative interval means no wait.
    if (s < 0) return true;
    // Strictly later than t0 + S: wake just past the deadline, then check again.
    const auto deadline = t0 + std::chrono::seconds(s);
    if (std::chrono::steady_clock::now() > deadline) return true;
    // Wakes on a stop, on the mode ending or on a new interval; the loop then rebuilds the
    // deadline, so 5 s changed to 2 s after 1 s ends at t0 + 2 s.
    changed_.wait_until(lock, stop, deadline + std::chrono::microseconds(1),
                        [&] { return !running() || intervalSec_ != s; });
  }
}

bool TFormState::Pause(TRunMode mode, std::chrono::milliseconds pause, const TJob& job) {
  std::unique_lock lock(mutex_);
  const std::stop_token stop = job.Cancel().Token();
  const auto running = [&] { return mode == TRunMode::Lpt ? lptRunning_ : comRunning_; };
  // True only when the whole pause passed with the mode running and no stop requested.
  return !changed_.wait_for(lock, stop, pause, [&] { return !running(); }) &&
         !stop.stop_requested();
}
