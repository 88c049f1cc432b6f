#pragma once

#include <cstdint>
#include <string_view>

#include "PrinterStatus.h"

// How far a batch got: the last entry handed over (the header is entry 1; a file or socket may
// still have buffered it) of the entries asked for.
struct TBatchProgress {
  std::int64_t done = 0;
  std::int64_t asked = 0;
};

// A batch runs as the job on its thread (CurrentJob): once that job is cancelled no further line
// goes out, and the batch returns at once with what it got done.

// The header (entry 1), then entries 2..N with N read after the header and T read anew for
// every line and every status. Serial batches and cycles differ only in the header and in the
// mark of a sent line (":SEND" or ":Send"); a block that could not be queued, the header
// included, is reported as "NO" + i + ":" + T + "data error" and the next line is tried.
TBatchProgress SendComBatch(std::string_view header, std::string_view sentMark);

// The same to the parallel device D, opened for this batch alone, each line reported as "NO" +
// i + ":SEND" + T. The first I/O error ends the batch with D + " data error" and `failed`; the
// device is released by then. A cancelled batch reports nothing of its own.
// The printer is asked its state before the device closes; a printer that says it cannot print
// leaves the batch not failed (it was delivered), with that said in `printer`.
struct TLptBatchProgress : TBatchProgress {
  bool failed = false;
  TPrinterStatus printer;
};
TLptBatchProgress WriteLptBatch(std::string_view header);
