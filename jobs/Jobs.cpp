#include "Jobs.h"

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

bool Cancelled() {
  const TJob* job = CurrentJob();
  return job != nullptr && job->Cancelled();
}

void ReportCancelled(const std::string& port, const std::string& howFar) {
  Form1->SetFailure(port + " cancelled", port, "Cancelled " + howFar);
}

// `before`: what became of the lines before the one cut, where that is known.
void ReportCancelledBatch(const std::string& port, const TBatchProgress& progress,
                          const std::string& before = {}) {
  ReportCancelled(port, "at line " + std::to_string(std::min(progress.done + 1, progress.asked)) +
                            " of " + std::to_string(progress.asked) + before);
}

// A serial block that was not queued: the port is closed, or the job was cancelled waiting.
std::string NotQueuedReason() {
  return FailureReason(Cancelled() ? ECANCELED : ENOTCONN, TPortKind::Serial);
}

// Opens D, writes the payload, asks the printer, closes; the parallel drawer and text jobs
// differ only in bytes and in what they ask.
void LptSend(const std::string& payload, bool kick) {
  try {
    TLptWriter writer(CurrentCancel());
    writer.Open(Form1->LptPath());
    writer.Write(payload);
    std::string note;
    if (kick) {
      note = WatchLptDrawer(writer);
    } else {
      AskLptPrinterAtClose(writer);
    }
    writer.Close();
    if (!kick) ShowPrinterStatus(LptPrinterAnswer(writer));
    NoteSent(kick ? 0 : 1, payload.size());
    Form1->SetStatus(Form1->LptName() + " data send", note);
  } catch (const TIoError& e) {
    const std::string d = Form1->LptName();
    if (Cancelled()) return ReportCancelled(d, "before the printer had all of the job");
    Form1->SetFailure(d + " data send error", Form1->LptPath(),
                      FailureReason(e, TPortKind::Printer));
  }
}

}  // namespace

void ComOpenBoxJob() {
  NoteJob("kick");
  const std::string kick = DrawerKick();
  const bool sent = SendComData(kick);
  if (!sent && Cancelled()) return ReportCancelled(Form1->ComName(), "before the kick was queued");
  if (!sent) {
    NoteFailure("Openbox error", NotQueuedReason());
    return Form1->SetStatus("Openbox error");
  }
  NoteSent(0, kick.size());
  Form1->SetStatus("Send openbox");
  if (const std::string note = WatchComDrawer(); !note.empty())
    Form1->SetStatus("Send openbox", note);
}

void ComTextJob() {
  NoteJob("text");
  const std::string text = TextJob(Form1->PrintText());
  const bool sent = SendComData(text);
  if (!sent && Cancelled()) return ReportCancelled(Form1->ComName(), "before the text was queued");
  if (sent) {
    NoteSent(1, text.size());
  } else {
    NoteFailure(Form1->PrintText() + "Send Error!", NotQueuedReason());
  }
  Form1->SetStatus(sent ? "Send ok!" + Form1->PrintText() : Form1->PrintText() + "Send Error!");
  if (sent) ShowPrinterStatus(AskComPrinter());
}

void ComBatchJob() {
  NoteJob("batch");
  const TBatchProgress progress = SendComBatch(ComBatchHeader(), ":SEND");
  if (Cancelled()) {
    ReportCancelledBatch(Form1->ComName(), progress, "; the lines before it were queued");
  } else if (progress.done > 0) {
    ShowPrinterStatus(AskComPrinter());
  }
}

void LptOpenBoxJob() {
  NoteJob("kick");
  LptSend(DrawerKick(), /*kick=*/true);
}

void LptTextJob() {
  NoteJob("text");
  LptSend(TextJob(Form1->PrintText()), /*kick=*/false);
}

void LptBatchJob() {
  NoteJob("batch");
  const TLptBatchProgress progress = WriteLptBatch(LptBatchHeader());
  if (progress.failed && Cancelled()) {
    ReportCancelledBatch(Form1->LptName(), progress);
  }
}

void ComAskJob() {
  NoteJob("status");
  Form1->SetPrinterStatus(AskComPrinter());
}

void LptAskJob() {
  NoteJob("status");
  try {
    TLptWriter writer(CurrentCancel());
    writer.Open(Form1->LptPath());
    AskLptPrinterAtClose(writer);
    writer.Close();
    ShowPrinterStatus(LptPrinterAnswer(writer));
  } catch (const TIoError& e) {
    if (Cancelled()) return;
    const std::string d = Form1->LptName();
    Form1->SetFailure(d + " data send error", Form1->LptPath(),
                      FailureReason(e, TPortKind::Printer));
  }
}
