#include "Jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Batches.h"
#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobRecord.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

void ReportCancelled(const std::string& port, const std::string& howFar) {
  JobForm().SetFailure(port + " cancelled", port, "Cancelled " + howFar);
}

// `before`: what became of the lines before the one cut, where that is known.
void ReportCancelledBatch(const std::string& port, const TBatchProgress& progress,
                          const std::string& before = {}) {
  ReportCancelled(port, "at line " + std::to_string(std::min(progress.done + 1, progress.asked)) +
                            " of " + std::to_string(progress.asked) + before);
}

// Opens D, writes the payload, asks the printer, closes; the parallel drawer, text and raw jobs
// differ only in bytes, in what they ask and in their status texts (`done` when it went well,
// `failure` when not). True when it went well.
bool LptSend(std::string_view payload, bool kick, const std::string& done,
             const std::string& failure) {
  TLptWriter writer(CurrentCancel());
  try {
    writer.Open(JobForm().LptPath(), JobForm().LptMayCreate());
    writer.Write(payload);
    if (!kick) writer.EndEntry();  // a kick is no entry
    std::string note;
    if (kick) {
      note = WatchLptDrawer(writer);
    } else {
      AskLptPrinterAtClose(writer);
    }
    writer.Close();
    NoteDelivered(writer);
    if (!kick) {
      const TPrinterStatus printer = LptPrinterAnswer(writer);
      ShowPrinterStatus(printer);
      if (ReportPrinterFailure(printer, failure, JobForm().LptPath())) return false;
    }
    JobForm().SetStatus(done, note);
    return true;
  } catch (const TIoError& e) {
    const std::uint64_t unsent = NoteDelivered(writer).unsent;
    const std::string d = JobForm().LptName();
    if (JobCancelled()) {
      ReportCancelled(d, "before the printer had all of the job" +
                             (unsent > 0 ? "; " + UnsentReason(unsent, "the job was cancelled")
                                         : std::string()));
      return false;
    }
    JobForm().SetFailure(failure, JobForm().LptPath(), LptFailureReason(e, unsent));
    return false;
  }
}

void LptSend(const std::string& payload, bool kick) {
  const std::string d = JobForm().LptName();
  LptSend(payload, kick, d + " data send", d + " data send error");
}

// Queues a serial job's bytes and waits until they are on the wire; on the way reports a cancel
// or a failure (`failure`, with the reason) itself. The open the bytes went to, or 0.
std::uint64_t SendComJob(std::string_view bytes, const std::string& failure,
                         const std::string& what) {
  TComm::TSend sent;
  std::size_t unsent = 0;
  TComm::TWire outcome = TComm::TWire::Closed;
  if (SendComData(bytes, &sent)) {
    std::uint64_t wire = 0;
    outcome = WaitComData(sent, &unsent, [&](std::uint64_t at) { wire = at; });
    // A port that failed under the job took its queue with it: what was not seen on the wire
    // never reached the printer.
    if (outcome == TComm::TWire::Closed)
      unsent = sent.end - std::clamp<std::uint64_t>(wire, sent.end - bytes.size(), sent.end);
    // All of it was queued: what was not taken back left the driver, though no entry whole.
    if (outcome != TComm::TWire::OnWire) NoteSent(0, bytes.size() - std::min(unsent, bytes.size()));
  } else if (sent.outcome != TComm::TWire::Closed) {
    outcome = sent.outcome;
    unsent = WithdrawComData();
  }
  if (outcome == TComm::TWire::OnWire) return sent.open;
  NoteUnsent(unsent);
  const std::string port = JobForm().ComName();
  if (outcome == TComm::TWire::Cancelled) {
    ReportCancelled(port, unsent > 0 ? "before " + what + " was on the wire; " +
                                           UnsentReason(unsent, "the job was cancelled")
                                     : "before " + what + " was queued");
    return 0;
  }
  std::string reason = ComFailureReason(outcome);
  if (unsent > 0) reason += ". " + UnsentReason(unsent, "the printer took nothing");
  JobForm().SetFailure(failure, port, reason);
  return 0;
}

// Asks the printer once the job's bytes are on the wire; a printer that cannot print fails the
// job with `failure`. True when it did not.
bool JudgeComPrinter(std::uint64_t open, const std::string& failure) {
  const TPrinterStatus printer = AskComPrinter(open);
  // Cancelled, or the port went meanwhile: what the status line says of that stands.
  if (JobCancelled() || !JobForm().Comm1.IsOpen(open)) return false;
  ShowPrinterStatus(printer);
  return !ReportPrinterFailure(printer, failure, JobForm().ComName());
}

}  // namespace

void ComOpenBoxJob() {
  NoteJob("kick");
  const std::string kick = DrawerKick();
  const std::uint64_t open = SendComJob(kick, "Openbox error", "the kick");
  if (open == 0) return;
  NoteSent(0, kick.size());
  JobForm().SetStatus("Send openbox");
  // The kick is on the wire: the drawer's time counts from here.
  if (const std::string note = WatchComDrawer(open); !note.empty() && !JobCancelled())
    JobForm().SetStatus("Send openbox", note);
}

void ComTextJob() {
  NoteJob("text");
  const std::string text = TextJob(JobForm().PrintText());
  const std::string failure = JobForm().PrintText() + "Send Error!";
  const std::uint64_t open = SendComJob(text, failure, "the text");
  if (open == 0) return;
  NoteSent(1, text.size());
  if (JudgeComPrinter(open, failure)) JobForm().SetStatus("Send ok!" + JobForm().PrintText());
}

void ComBatchJob() {
  NoteJob("batch");
  const TBatchProgress progress = SendComBatch(ComBatchHeader(), ":SEND");
  if (JobCancelled()) {
    ReportCancelledBatch(JobForm().ComName(), progress,
                         progress.unsent > 0
                             ? "; " + UnsentReason(progress.unsent, "the job was cancelled")
                             : "; the lines before it reached the wire");
  } else if (!progress.failed && progress.done > 0) {
    JudgeComPrinter(progress.open, JobForm().ComName() + " data error");
  }
}

void LptOpenBoxJob() {
  NoteJob("kick");
  LptSend(DrawerKick(), /*kick=*/true);
}

void LptTextJob() {
  NoteJob("text");
  LptSend(TextJob(JobForm().PrintText()), /*kick=*/false);
}

void LptBatchJob() {
  NoteJob("batch");
  const TLptBatchProgress progress = WriteLptBatch(LptBatchHeader());
  if (progress.failed && JobCancelled()) {
    ReportCancelledBatch(JobForm().LptName(), progress,
                         progress.unsent > 0
                             ? "; " + UnsentReason(progress.unsent, "the job was cancelled")
                             : std::string());
  } else if (!progress.failed) {
    ReportPrinterFailure(progress.printer, JobForm().LptName() + " data error",
                         JobForm().LptPath());
  }
}

std::string RawSentText(const std::string& port, const TRawBytes& raw) {
  return port + " sent " + raw.label + ": " + std::to_string(raw.View().size()) +
         (raw.View().size() == 1 ? " byte" : " bytes");
}

std::string RawFailureText(const std::string& port, const TRawBytes& raw) {
  return port + " " + raw.label + " send error";
}

bool ComRawJob(const TRawBytes& raw) {
  NoteJob(raw.job);
  const std::string port = JobForm().ComName();
  const std::string failure = RawFailureText(port, raw);
  const std::uint64_t open = SendComJob(raw.View(), failure, raw.label);
  if (open == 0) return false;
  NoteSent(1, raw.View().size());
  if (!JudgeComPrinter(open, failure)) return false;
  JobForm().SetStatus(RawSentText(port, raw));
  return true;
}

bool LptRawJob(const TRawBytes& raw) {
  NoteJob(raw.job);
  const std::string d = JobForm().LptName();
  return LptSend(raw.View(), /*kick=*/false, RawSentText(d, raw), RawFailureText(d, raw));
}

void ComAskJob() {
  NoteJob("status");
  // Nobody waits for the answer: the port's next job goes first, and this ask ends.
  const TCancel* ask = GoBackground();
  const TPrinterStatus status = AskComPrinterNow(ask);
  if (!JobCancelled() && !(ask != nullptr && ask->Cancelled())) JobForm().SetPrinterStatus(status);
}

void LptAskJob() {
  NoteJob("status");
  // A file or FIFO cannot answer, and opening one to ask would empty the file or take the
  // FIFO's reader for a job; a file still to be made is not made by asking.
  struct stat st {};
  if (::stat(JobForm().LptPath().c_str(), &st) == 0 ? S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)
                                                    : JobForm().LptMayCreate())
    return;
  try {
    TLptWriter writer(CurrentCancel());
    writer.Open(JobForm().LptPath(), /*mayCreate=*/false);
    AskLptPrinterAtClose(writer, /*always=*/true);
    writer.Close();
    ShowPrinterStatus(LptPrinterAnswer(writer));
  } catch (const TIoError& e) {
    if (JobCancelled()) return;
    const std::string d = JobForm().LptName();
    JobForm().SetFailure(d + " data send error", JobForm().LptPath(),
                         FailureReason(e, TPortKind::Printer));
  }
}
