#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "JobRecord.h"
#include "PrinterStatus.h"

#include "Totals.h"
#include "UniqueFd.h"

// The JSON of the log, one object a line. A job's or cycle's record:
//   {"kind":"job"|"cycle","time":"2026-12-14T13:56:26.123Z","ms":41.250,"port":"LPT1",
//    "job":"batch","cycle":3,"lines":20,"bytes":3600,"ok":true}
// with "stopped":true when it was cut short, "failure" and "reason" when not ok, and
// "printerState" when the printer answered. "time" is the start in UTC, "ms" how long it took.
std::string RecordJson(const TJobRecord& record);
// The closing record of a command-line run: {"kind":"totals","time":...,"ms":...,"port":...,
// "job":...,"jobs":N,"failed":F,"lines":L,"bytes":B,"stopped":false} and, after a failure,
// "lastFailure", "lastReason" and "lastFailureTime"; "unsent" with the bytes a serial port
// dropped at its close.
std::string TotalsJson(const TSoakTotals::TSnapshot& totals, const std::string& port,
                       const std::string& job, bool stopped, std::size_t unsent = 0);
// The closing record of a run over several ports, after each port's totals: the same members
// with "kind":"overall" and "ports":N instead of "port".
std::string OverallJson(const TSoakTotals::TSnapshot& totals, std::size_t ports,
                        const std::string& job, bool stopped, std::size_t unsent = 0);
// The record of --job status: {"kind":"status","time":...,"ms":...,"port":...,"state":"ready",
// "raw":"12 12 12 12","ok":true}, "state" in the indicator's word ("unknown" where the link cannot
// answer, or `state` where given: "busy" for a port another program holds), and "reason" when
// not ok.
std::string PrinterStateJson(std::chrono::system_clock::time_point time,
                             std::chrono::nanoseconds took, const std::string& port,
                             const TPrinterStatus& status, bool ok, const std::string& reason,
                             const std::string& state = {});
// "2026-12-14T13:56:26.123Z".
std::string WallClockText(std::chrono::system_clock::time_point time);

// A failed cycle that repeats the last one unchanged (same port, job, failure and reason) is not
// written again: the first is written at once, the repeats are counted, and when the streak
// ends one line stands for them, the last repeat with "repeated":N. A device that stays gone
// for a night makes two lines, not a million.
class TRepeatFold {
 public:
  // The line for `record`, or nullopt when it is a repeat; `before` gets the line that ends the
  // streak it broke, if any.
  std::optional<std::string> Take(const TJobRecord& record, std::string& before);
  // The line for a streak still open (empty: none), and the streak ends.
  std::string Flush();

 private:
  std::optional<TJobRecord> held_;
  TJobRecord last_;
  std::int64_t repeats_ = 0;
};

// Appends lines to a file (opened for appending, so that runs add to one record) or to
// standard output, each in one write. Any thread, one line at a time.
class TJobLog {
 public:
  // "-" is standard output. Throws TIoError when the file cannot be opened.
  explicit TJobLog(const std::string& path);
  TJobLog(const TJobLog&) = delete;
  TJobLog& operator=(const TJobLog&) = delete;

  // Writes `line` and a line feed. False when it could not be written whole.
  bool Write(std::string line);
  // A job's or cycle's record, its repeats folded (TRepeatFold); FlushRecords writes what is held.
  bool WriteRecord(const TJobRecord& record);
  bool FlushRecords();

 private:
  TUniqueFd own_;  // empty for standard output
  int fd_;
  std::mutex foldMutex_;
  std::mutex writeMutex_;
  TRepeatFold fold_;
};
