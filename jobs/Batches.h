#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "IoError.h"
#include "LptWriter.h"
#include "PrinterStatus.h"

// How far a batch got: the last entry on the wire (the header is entry 1; for a parallel batch,
// handed to the writer, which has every byte taken by the printer before it closes) of the
// entries asked for. `failed`: the batch ended on a failure it has reported; `unsent`: the bytes
// a serial batch still had on our side when it was cancelled or failed, taken back.
struct TBatchProgress {
  std::int64_t done = 0;
  std::int64_t asked = 0;
  bool failed = false;
  std::size_t unsent = 0;
  std::uint64_t open = 0;  // the serial port's open that the lines went to
};

// A batch runs as the job on its thread (CurrentJob): once that job is cancelled no further line
// goes out, and the batch returns at once with what it got done.

// The header (entry 1), then entries 2..N with N read after the header and T read anew for
// every line and every status. Serial batches and cycles differ only in the header and in the
// mark of a line on the wire (":SEND" or ":Send"), which each line shows once it left the
// driver; the batch returns once every line did. A line that could not be queued on a closed
// port, the header included, is reported as "NO" + i + ":" + T + "data error" and the next line
// is tried. A printer that takes nothing for the device time-out ends the batch with that text
// for the first line it did not take, and `failed`.
TBatchProgress SendComBatch(std::string_view header, std::string_view sentMark);

// The same to the parallel device D, opened for this batch alone, each line reported as "NO" +
// i + ":SEND" + T. The first I/O error ends the batch with D + " data error" and `failed`; the
// device is released by then. A cancelled batch reports nothing of its own.
// The printer is asked its state before the device closes; a printer that says it cannot print
// leaves the batch not failed (it was delivered), with that said in `printer`.
struct TLptBatchProgress : TBatchProgress {
  TPrinterStatus printer;
};
TLptBatchProgress WriteLptBatch(std::string_view header);

// What a parallel job's writer delivered, told to the job's record (lines, bytes, unsent) once
// the writer has closed or failed.
TLptWriter::TDelivery NoteDelivered(const TLptWriter& writer);
// Why a parallel job failed, with the bytes it did not deliver where there are any.
std::string LptFailureReason(const TIoError& error, std::uint64_t unsent);
