#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "IoError.h"
#include "JobContext.h"
#include "PrinterStatus.h"

// How far a batch got: the entries the printer has (the header is entry 1) of the entries asked
// for. `failed`: the batch ended on a failure it has reported; `unsent`: the bytes the printer
// never got, taken back at a cancel or a failure; `printer`: what the printer said behind the
// last line, where the link and the form's policy ask.
struct TBatchProgress {
  std::int64_t done = 0;
  std::int64_t asked = 0;
  bool failed = false;
  std::uint64_t unsent = 0;
  TPrinterStatus printer;
};

// The header (entry 1), then entries 2..N with N read after the header and T read anew for
// every line and every status, over the job's link. Each line shows "NO" + i + `sentMark` + T
// once it left for the printer (":SEND", or a serial cycle's ":Send"). Once the job is
// cancelled no further line goes out; a stop after a line ends the batch there, what was sent
// going out whole.
// A serial line that could not be queued on a closed port, the header included, is reported as
// "NO" + i + ":" + T + "data error" and the next line is tried. Any other failure ends the
// batch: a serial one with that text for the first line the printer did not take, a parallel
// one with D + " data error"; either way `failed`, reported, and the printer's unsent bytes
// taken back. A cancelled batch reports nothing of its own.
TBatchProgress SendBatch(TJobContext& job, std::string_view header, std::string_view sentMark);

// Why a job failed, with the bytes it did not deliver where there are any.
std::string FailureWithUnsent(const TJobContext& job, const TIoError& error, std::uint64_t unsent);
