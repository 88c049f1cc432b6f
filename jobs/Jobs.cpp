#include "Jobs.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "Batches.h"
#include "ErrorText.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

// A cancelled batch: the line it was cut at, and the bytes taken back.
void ReportCancelledBatch(TJobContext& job, const TBatchProgress& progress) {
  job.Cancelled("at line " + std::to_string(std::min(progress.done + 1, progress.asked)) + " of " +
                std::to_string(progress.asked) +
                (progress.unsent > 0 ? "; " + UnsentReason(progress.unsent, "the job was cancelled")
                                     : std::string()));
}

// One payload as one job: sends it, asks the printer behind it (a kick: watches the drawer
// instead), and reports. The drawer, text and raw jobs differ only in bytes and in their status
// texts (`done` when it went well, `failure` when not). True when it went well.
bool SendPayload(TJobContext& job, std::string_view payload, bool kick, const std::string& what,
                 const std::string& done, const std::string& failure) {
  TLink& link = job.link;
  TPrinterStatus printer;
  std::string note;
  try {
    link.Begin(&job.job.Cancel());
    link.Send(payload, /*entry=*/!kick);  // a kick is no entry
    if (kick) {
      // The kick is delivered: the drawer's time counts from here.
      link.Deliver();
      job.Status(done);
      note = WatchDrawer(job);
      link.End({});
    } else {
      printer = Known(job, link.End(StatusRequest(job)));
    }
  } catch (const TIoError& e) {
    link.Withdraw();
    const std::uint64_t unsent = job.NoteDelivered().unsent;
    if (job.job.Cancelled()) {
      job.Cancelled(
          "before the printer had all of " + what +
          (unsent > 0 ? "; " + UnsentReason(unsent, "the job was cancelled") : std::string()));
    } else {
      job.Failure(failure, FailureWithUnsent(job, e, unsent), e.Errno());
    }
    return false;
  }
  job.NoteDelivered();
  if (!kick) {
    ShowPrinterStatus(job, printer);
    if (ReportPrinterFailure(job, printer, failure)) return false;
    job.Status(done);
  } else if (!note.empty() && !job.job.Cancelled()) {
    job.Status(done, note);
  }
  return true;
}

}  // namespace

void OpenBoxJob(TJobContext& job) {
  if (job.record != nullptr) job.record->Name("kick");
  const std::string d = job.Port();
  if (job.Serial()) {
    SendPayload(job, DrawerKick(), true, "the kick", "Send openbox", "Openbox error");
  } else {
    SendPayload(job, DrawerKick(), true, "the kick", d + " data send", d + " data send error");
  }
}

void SendTextJob(TJobContext& job) {
  if (job.record != nullptr) job.record->Name("text");
  const std::string t = job.form.PrintText();
  const std::string d = job.Port();
  if (job.Serial()) {
    SendPayload(job, TextJob(t), false, "the text", "Send ok!" + t, t + "Send Error!");
  } else {
    SendPayload(job, TextJob(t), false, "the text", d + " data send", d + " data send error");
  }
}

void BatchJob(TJobContext& job) {
  if (job.record != nullptr) job.record->Name("batch");
  const TBatchProgress progress =
      SendBatch(job, job.Serial() ? ComBatchHeader() : LptBatchHeader(), ":SEND");
  if (job.job.Cancelled()) {
    ReportCancelledBatch(job, progress);
  } else if (!progress.failed && progress.done > 0) {
    ShowPrinterStatus(job, progress.printer);
    ReportPrinterFailure(job, progress.printer, job.Port() + " data error");
  }
}

std::string RawSentText(const std::string& port, const TRawBytes& raw) {
  return port + " sent " + raw.label + ": " + std::to_string(raw.View().size()) +
         (raw.View().size() == 1 ? " byte" : " bytes");
}

std::string RawFailureText(const std::string& port, const TRawBytes& raw) {
  return port + " " + raw.label + " send error";
}

bool RawJob(TJobContext& job, const TRawBytes& raw) {
  if (job.record != nullptr) job.record->Name(raw.job);
  const std::string port = job.Port();
  return SendPayload(job, raw.View(), false, raw.label, RawSentText(port, raw),
                     RawFailureText(port, raw));
}

void AskJob(TJobContext& job) {
  if (job.record != nullptr) job.record->Name("status");
  // Nobody waits for the answer: the port's next job goes first, and this ask ends.
  const TCancel& ask = job.job.Background();
  try {
    const TPrinterStatus status = job.link.Ask(kStatusRequest, kStatusAnswerSize, &ask);
    if (!ask.Cancelled()) ShowPrinterStatus(job, Known(job, status));
  } catch (const TIoError& e) {
    if (job.job.Cancelled() || ask.Cancelled()) return;
    job.Failure(job.Port() + " data send error", job.link.Reason(e), e.Errno());
  }
}
