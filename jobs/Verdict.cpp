/*
 * Decides whether a job fails by the printer's answer and the bytes left unsent, and the command
 * line's exit status from those results.
 */
#include "Verdict.h"

#include "ErrorText.h"
#include "JobRecord.h"

std::string PrinterFailure(const TPrinterStatus& status, bool expectReady) {
  if (status.link == TPrinterStatus::TLink::None) return {};
  if (status.Stopped()) return status.Reason();
  // One that answered before and has stopped fails; one that never answered is unconfirmed.
  if (!status.answered && (expectReady || status.known))
    return "The printer did not answer its status request";
  return {};
}

void JudgeUnsent(TJobRecord& record) {
  // Only an ok record is turned: one that already failed keeps its own failure and reason.
  if (record.unsent == 0 || !record.ok) return;
  record.ok = false;
  record.failure = record.port + " cancelled";
  record.reason = UnsentReason(record.unsent,
                               record.stopped ? "the job was stopped" : "the printer took nothing");
}

int RunExitStatus(bool anyFailed, bool anyUnconfirmed, std::uint64_t unsent, bool writeFailed,
                  int signal) {
  // Example: SIGTERM (15) gives 143. A signal outranks any failure, and a failure outranks an
  // unconfirmed job.
  if (signal != 0) return 128 + signal;
  if (anyFailed || unsent > 0 || writeFailed) return 1;
  return anyUnconfirmed ? 3 : 0;
}
