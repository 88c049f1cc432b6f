#pragma once

#include <cstdint>
#include <string>

#include "PrinterStatus.h"

struct TJobRecord;

// What a job or a cycle comes to, by what the printer did, the same on every link (serial
// line, pseudo-terminal, network printer; a FIFO, a file or a printer device cannot answer and
// get the rows without an answer). README.md's table of verdicts is this one:
//
//   the printer                               ok     printerState  unsent    exit status
//   answers it can print                      true   "ready"       none      0
//   answers it cannot print                   false  "paper out"   none      1
//   answered before, now gives no answer      false  "no answer"   none      1
//   never answered in the run                 true*  "no answer"   none      3
//   never answered, the run expects it ready  false  "no answer"   none      1
//   takes nothing for the device time-out     false  -             the rest  1
//   gone in the middle of a job               false  -             the rest  1
//
//   * recorded "confirmed":false: nothing says it printed.
// The last two are the links' to tell (LinkPolicy.h); the rest is the printer's answer,
// PrinterFailure below. Bytes a job did not deliver make it fail whatever else it did.

// Why the printer's answer fails a job whose bytes are all delivered, or empty.
std::string PrinterFailure(const TPrinterStatus& status, bool expectReady);

// A record with bytes unsent is not ok: says why, if nothing else failed it.
void JudgeUnsent(TJobRecord& record);

// The exit status of a command-line run: 0 when every job was ok, confirmed, and nothing was
// left unsent; 1 when a job failed, bytes were left unsent or its log could not be written; 3
// when all went out but the printer never confirmed a job (a script's "&&" must not read that
// as printed; --no-status says a link cannot answer); 128 + the signal's number when a signal
// ended it, as a shell reports it.
int RunExitStatus(bool anyFailed, bool anyUnconfirmed, std::uint64_t unsent, bool writeFailed,
                  int signal);
