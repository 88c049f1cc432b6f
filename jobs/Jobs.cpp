#include "Jobs.h"

#include <algorithm>
#include <string>

#include "Batches.h"
#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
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

// Tells the form what the printer said, where the link lets it answer.
void ShowPrinter(const TPrinterStatus& status) {
  if (status.link != TPrinterStatus::TLink::None) Form1->SetPrinterStatus(status);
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
      ShowPrinter(AskLptPrinter(writer));
    }
    writer.Close();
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
  const bool sent = SendComData(DrawerKick());
  if (!sent && Cancelled()) return ReportCancelled(Form1->ComName(), "before the kick was queued");
  if (!sent) return Form1->SetStatus("Openbox error");
  Form1->SetStatus("Send openbox");
  if (const std::string note = WatchComDrawer(); !note.empty())
    Form1->SetStatus("Send openbox", note);
}

void ComTextJob() {
  const bool sent = SendComData(TextJob(Form1->PrintText()));
  if (!sent && Cancelled()) return ReportCancelled(Form1->ComName(), "before the text was queued");
  Form1->SetStatus(sent ? "Send ok!" + Form1->PrintText() : Form1->PrintText() + "Send Error!");
  if (sent) ShowPrinter(AskComPrinter());
}

void ComBatchJob() {
  const TBatchProgress progress = SendComBatch(ComBatchHeader(), ":SEND");
  if (Cancelled()) {
    ReportCancelledBatch(Form1->ComName(), progress, "; the lines before it were queued");
  } else if (progress.done > 0) {
    ShowPrinter(AskComPrinter());
  }
}

void LptOpenBoxJob() { LptSend(DrawerKick(), /*kick=*/true); }

void LptTextJob() { LptSend(TextJob(Form1->PrintText()), /*kick=*/false); }

void LptBatchJob() {
  const TLptBatchProgress progress = WriteLptBatch(LptBatchHeader());
  if (progress.failed && Cancelled()) {
    ReportCancelledBatch(Form1->LptName(), progress);
  }
}

void ComAskJob() { Form1->SetPrinterStatus(AskComPrinter()); }

void LptAskJob() {
  try {
    TLptWriter writer(CurrentCancel());
    writer.Open(Form1->LptPath());
    ShowPrinter(AskLptPrinter(writer));
    writer.Close();
  } catch (const TIoError& e) {
    if (Cancelled()) return;
    const std::string d = Form1->LptName();
    Form1->SetFailure(d + " data send error", Form1->LptPath(),
                      FailureReason(e, TPortKind::Printer));
  }
}
