/*
 * Turns job records, printer statuses and totals into one-line JSON objects, each appended as a
 * line to a file or standard output. TRepeatFold sits in front of the log: a failed cycle is
 * written, then held, and identical failures after it are only counted. The next different record,
 * or a flush, writes the last of them once with its "repeated" count. TJobLog folds under one
 * mutex and writes under another, so lines never interleave.
 */
#include "JobLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "IoError.h"
#include "JobRecord.h"
#include "JsonText.h"
#include "PortWait.h"

namespace {

// Nanoseconds as milliseconds with three decimals: 1234567 ns gives "1.235".
void AppendMs(std::string& out, std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1e6);
  out.append(text);
}

// Every member follows an earlier one, hence the leading comma; AppendJsonString supplies the
// value.
void AppendMember(std::string& out, const char* name, std::string_view text) {
  out.append(",\"").append(name).append("\":");
  text::AppendJsonString(out, text);
}

template <typename Number>
void AppendNumber(std::string& out, const char* name, Number value) {
  out.append(",\"").append(name).append("\":").append(std::to_string(value));
}

}  // namespace

std::string WallClockText(std::chrono::system_clock::time_point time) {
  const auto ns = time.time_since_epoch();
  // Floor rather than truncation keeps milliseconds within 0 to 999 before the epoch: half a
  // second before it gives second -1 and "1969-12-31T23:59:59.500Z".
  const auto sec = std::chrono::floor<std::chrono::seconds>(ns);
  const std::time_t t = sec.count();
  tm utc{};
  ::gmtime_r(&t, &utc);
  char text[96];  // room for any int the format could see
  std::snprintf(
      text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ns - sec).count()));
  return text;
}

std::string RecordJson(const TJobRecord& r) {
  // A cycle number above zero makes the kind "cycle" and adds the number; otherwise the kind is
  // "job".
  std::string out = r.cycle > 0 ? "{\"kind\":\"cycle\"" : "{\"kind\":\"job\"";
  out.append(",\"time\":\"").append(WallClockText(r.time)).append("\",\"ms\":");
  AppendMs(out, r.duration);
  AppendMember(out, "port", r.port);
  AppendMember(out, "job", r.job);
  if (r.cycle > 0) AppendNumber(out, "cycle", r.cycle);
  AppendNumber(out, "lines", r.lines);
  AppendNumber(out, "bytes", r.bytes);
  out.append(r.ok ? ",\"ok\":true" : ",\"ok\":false");
  if (r.stopped) out.append(",\"stopped\":true");
  if (!r.ok) {
    AppendMember(out, "failure", r.failure);
    AppendMember(out, "reason", r.reason);
  }
  if (!r.printerState.empty()) AppendMember(out, "printerState", r.printerState);
  if (r.unsent > 0) AppendNumber(out, "unsent", static_cast<std::int64_t>(r.unsent));
  if (!r.confirmed && r.ok) out.append(",\"confirmed\":false");  // a failure says more
  // The closing brace goes on alone and last: Flush takes it off to add "repeated".
  out.push_back('}');
  return out;
}

std::string PrinterStateJson(std::chrono::system_clock::time_point time,
                             std::chrono::nanoseconds took, const std::string& port,
                             const TPrinterStatus& status, bool ok, const std::string& reason,
                             const std::string& state) {
  std::string out = "{\"kind\":\"status\",\"time\":\"";
  out.append(WallClockText(time)).append("\",\"ms\":");
  AppendMs(out, took);
  AppendMember(out, "port", port);
  // The caller's state word when given, "unknown" when the status has no link, otherwise the
  // status's own word.
  AppendMember(out, "state",
               !state.empty()                               ? state
               : status.link == TPrinterStatus::TLink::None ? "unknown"
                                                            : status.Word());
  AppendMember(out, "raw", status.RawHex());
  out.append(ok ? ",\"ok\":true" : ",\"ok\":false");
  if (!ok) AppendMember(out, "reason", reason);
  out.push_back('}');
  return out;
}

// A failure equal to the held one in port, job, failure and reason is only counted and kept as the
// newest repeat. Example: cycles fail A, A, A and then succeed: the first A is written, the
// success flushes the third A with "repeated":2, then is written itself.
std::optional<std::string> TRepeatFold::Take(const TJobRecord& r, std::string& before) {
  before.clear();
  const bool same = !r.ok && held_ && held_->port == r.port && held_->job == r.job &&
                    held_->failure == r.failure && held_->reason == r.reason;
  if (same) {
    ++repeats_;
    last_ = r;
    return std::nullopt;
  }
  // A different record first releases the held repeats through `before`, so they come ahead of it.
  before = Flush();
  if (!r.ok && r.cycle > 0) held_ = r;  // its repeats are folded into one line
  return RecordJson(r);
}

std::string TRepeatFold::Flush() {
  std::string out;
  // A held failure without repeats was already written whole, so nothing is added.
  if (held_ && repeats_ > 0) {
    out = RecordJson(last_);
    out.pop_back();
    AppendNumber(out, "repeated", repeats_);
    out.push_back('}');
  }
  held_.reset();
  repeats_ = 0;
  return out;
}

namespace {

// `port` names one port; `ports` counts them for the whole run.
std::string TotalsJson(const char* kind, const TSoakTotals::TSnapshot& t, const std::string* port,
                       std::size_t ports, const std::string& job, bool stopped,
                       std::size_t unsent) {
  std::string out = "{\"kind\":\"";
  out.append(kind).append("\",\"time\":\"");
  out.append(WallClockText(t.startTime)).append("\",\"ms\":");
  AppendMs(out, t.elapsed);
  // A per-port line names its port; the run-wide line counts ports instead.
  if (port != nullptr) {
    AppendMember(out, "port", *port);
  } else {
    AppendNumber(out, "ports", ports);
  }
  AppendMember(out, "job", job);
  AppendNumber(out, "jobs", t.jobs);
  AppendNumber(out, "failed", t.failed);
  AppendNumber(out, "lines", t.lines);
  AppendNumber(out, "bytes", t.bytes);
  out.append(stopped ? ",\"stopped\":true" : ",\"stopped\":false");
  if (unsent > 0) AppendNumber(out, "unsent", unsent);
  if (t.unconfirmed > 0) AppendNumber(out, "unconfirmed", t.unconfirmed);
  // The last failure's members appear once there is a failure text or a failed count.
  if (!t.lastFailure.empty() || t.failed > 0) {
    AppendMember(out, "lastFailure", t.lastFailure);
    AppendMember(out, "lastReason", t.lastReason);
    AppendMember(out, "lastFailureTime", WallClockText(t.lastFailureTime));
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string TotalsJson(const TSoakTotals::TSnapshot& t, const std::string& port,
                       const std::string& job, bool stopped, std::size_t unsent) {
  return TotalsJson("totals", t, &port, 1, job, stopped, unsent);
}

std::string OverallJson(const TSoakTotals::TSnapshot& t, std::size_t ports, const std::string& job,
                        bool stopped, std::size_t unsent) {
  return TotalsJson("overall", t, nullptr, ports, job, stopped, unsent);
}

// "-" keeps standard output; any other path is opened for appending, created if missing, and a
// failed open throws with errno and the path.
TJobLog::TJobLog(const std::string& path) : fd_(STDOUT_FILENO) {
  if (path == "-") return;
  own_ =
      TUniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!own_) ThrowIoError(errno, path);
  fd_ = own_.Get();
}

bool TJobLog::WriteRecord(const TJobRecord& record) {
  // One lock over the fold and both writes keeps released repeats directly ahead of the record
  // that released them.
  std::lock_guard lock(foldMutex_);
  std::string before;
  const std::optional<std::string> line = fold_.Take(record, before);
  bool ok = before.empty() || Write(std::move(before));
  // Write comes before the && so this line is written even after a failed earlier write; either
  // failure makes the result false.
  if (line) ok = Write(*line) && ok;
  return ok;
}

// Writes out held repeats without waiting for a different record.
bool TJobLog::FlushRecords() {
  std::lock_guard lock(foldMutex_);
  std::string held = fold_.Flush();
  return held.empty() || Write(std::move(held));
}

bool TJobLog::Write(std::string line) {
  line.push_back('\n');
  // A long line may take several writes: no other line comes between them.
  std::lock_guard lock(writeMutex_);
  std::size_t done = 0;
  // A write may take only part of the line: the loop resumes after what went out, retries on
  // EINTR, and gives up on an error or a zero-byte write.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
