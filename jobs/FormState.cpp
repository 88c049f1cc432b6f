#include "FormState.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

TFormState* Form1 = nullptr;

namespace {
using Lock = std::lock_guard<std::mutex>;
}

std::string TFormState::PrintText() const {
  Lock lock(mutex_);
  return *printText_;
}
void TFormState::ReadPrintText(TText& text, std::uint64_t& version) const {
  // A batch reads T twice a line; most of the time it has not changed since the last read.
  if (printTextVersion_.load(std::memory_order_acquire) == version) return;
  Lock lock(mutex_);
  text = printText_;
  version = printTextVersion_.load(std::memory_order_relaxed);
}
std::string TFormState::LptName() const {
  Lock lock(mutex_);
  return lptName_;
}
std::int32_t TFormState::LineCount() const {
  Lock lock(mutex_);
  return lineCount_;
}
std::int32_t TFormState::IntervalSec() const {
  Lock lock(mutex_);
  return intervalSec_;
}
bool TFormState::IsRunning(TRunMode mode) const {
  Lock lock(mutex_);
  return mode == TRunMode::Lpt ? lptRunning_ : comRunning_;
}

void TFormState::SetPrintText(std::string text) {
  Lock lock(mutex_);
  printText_ = std::make_shared<const std::string>(std::move(text));
  printTextVersion_.fetch_add(1, std::memory_order_release);
}
void TFormState::SetLptName(std::string name) {
  Lock lock(mutex_);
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
  {
    Lock lock(mutex_);
    (mode == TRunMode::Lpt ? lptRunning_ : comRunning_) = running;
  }
  changed_.notify_all();
}

void TFormState::SetStatus(std::string_view text) {
  std::unique_lock lock(mutex_);
  status_.assign(text);
  reason_.clear();
  lastLogged_.clear();
  EndLineStatus();
  StatusWritten(lock);
}

void TFormState::EndLineStatus() {
  lineWord_.store(0);
  lineText_.reset();
}

namespace {
std::uint64_t LineWord(std::uint32_t generation, std::int32_t i) {
  return std::uint64_t{generation} << 32 | static_cast<std::uint32_t>(i);
}
}  // namespace

void TFormState::SetLineStatus(std::int32_t i, std::string_view middle, const TText& text,
                               std::string_view tail, TLineCache* cache) {
  if (cache != nullptr && cache->generation != 0 && cache->text == text.get() &&
      cache->middle == middle && cache->tail == tail) {
    std::uint64_t word = lineWord_.load();
    while (word >> 32 == cache->generation) {
      if (lineWord_.compare_exchange_weak(word, LineWord(cache->generation, i))) {
        if (!refreshPending_.exchange(true)) StatusChanged();
        return;
      }
    }
  }
  std::unique_lock lock(mutex_);
  if (++lineGeneration_ == 0) ++lineGeneration_;
  lineMiddle_.assign(middle);
  lineTail_.assign(tail);
  lineText_ = text;
  lineWord_.store(LineWord(lineGeneration_, i));
  reason_.clear();
  lastLogged_.clear();
  if (cache != nullptr) *cache = {lineGeneration_, text.get(), middle, tail};
  StatusWritten(lock);
}

void TFormState::SetFailure(std::string_view text, std::string_view subject,
                            std::string_view reason) {
  std::unique_lock lock(mutex_);
  status_.assign(text);
  EndLineStatus();
  reason_.assign(reason);
  std::string line = std::string(program_invocation_short_name) + ": ";
  line.append(subject).append(": ").append(reason).append("\n");
  const bool log = line != lastLogged_;
  if (log) lastLogged_ = line;
  StatusWritten(lock);  // unlocks: a standard error nobody reads must not hold up the status
  if (log) std::fputs(line.c_str(), stderr);
}

std::string TFormState::Reason() const {
  Lock lock(mutex_);
  return reason_;
}

void TFormState::StatusWritten(std::unique_lock<std::mutex>& lock) {
  const bool notify = !refreshPending_.exchange(true);
  lock.unlock();
  if (notify) StatusChanged();
}

void TFormState::SpellLineStatus() const {
  const std::uint64_t word = lineWord_.load();
  if (word >> 32 == 0) return;
  char digits[16];
  const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  status_.clear();
  status_.append("NO", 2).append(digits, end).append(lineMiddle_);
  status_.append(*lineText_).append(lineTail_);
}

std::string TFormState::Status() const {
  Lock lock(mutex_);
  SpellLineStatus();
  return status_;
}

std::string TFormState::TakeStatus() {
  Lock lock(mutex_);
  refreshPending_.store(false);
  SpellLineStatus();
  return status_;
}

bool TFormState::WaitInterval(TRunMode mode, std::chrono::steady_clock::time_point t0) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!(mode == TRunMode::Lpt ? lptRunning_ : comRunning_)) return false;
    if (intervalSec_ < 0) return true;
    // Strictly later than t0 + S: wake just past the deadline, then check again.
    const auto deadline = t0 + std::chrono::seconds(intervalSec_);
    if (std::chrono::steady_clock::now() > deadline) return true;
    changed_.wait_until(lock, deadline + std::chrono::microseconds(1));
  }
}

bool TFormState::Pause(TRunMode mode, std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  const auto running = [&] { return mode == TRunMode::Lpt ? lptRunning_ : comRunning_; };
  return !changed_.wait_for(lock, pause, [&] { return !running(); });
}
