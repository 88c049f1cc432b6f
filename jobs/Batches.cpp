#include "Batches.h"

#include <algorithm>
#include <string>

#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobRecord.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

bool Cancelled(const TJob* job) { return job != nullptr && job->Cancelled(); }
bool Stopping(const TJob* job) { return job != nullptr && job->Stopping(); }

// A serial block that could not be queued, for the record: the first of a batch is enough.
void NoteNotQueued(std::int64_t i, bool& noted) {
  if (noted) return;
  noted = true;
  NoteFailure("NO" + std::to_string(i) + ":" + Form1->PrintText() + "data error",
              FailureReason(Form1->Comm1.IsOpen() ? ECANCELED : ENOTCONN, TPortKind::Serial));
}

// What one batch reuses for every line. The loops count in 64 bits, so that N = 2^31 - 1 ends;
// an entry number itself always fits 32 bits.
struct TLineBuffers {
  TFormState::TText text;
  std::uint64_t textVersion = 0;
  std::string line;
  TFormState::TLineCache status{*Form1};

  const std::string& Line(std::int64_t i) {
    Form1->ReadPrintText(text, textVersion);
    line.clear();
    AppendNumberedLine(line, static_cast<std::int32_t>(i), *text);
    return line;
  }
  void Report(std::int64_t i, std::string_view middle, std::string_view tail = {}) {
    Form1->ReadPrintText(text, textVersion);
    Form1->SetLineStatus(static_cast<std::int32_t>(i), middle, text, tail, &status);
  }
};

}  // namespace

TBatchProgress SendComBatch(std::string_view header, std::string_view sentMark) {
  const TJob* job = CurrentJob();
  TLineBuffers b;
  TBatchProgress progress;
  std::uint64_t bytes = 0;
  bool noted = false;
  if (SendComData(header)) {
    progress.done = 1;
    bytes = header.size();
  } else {
    b.Report(1, ":", "data error");
    NoteNotQueued(1, noted);
  }
  const std::int32_t n = Form1->LineCount();
  progress.asked = std::max<std::int64_t>(n, 1);
  for (std::int64_t i = 2; i <= n && !Stopping(job); ++i) {
    if (SendComData(b.Line(i))) {
      ++progress.done;
      bytes += b.line.size();
      b.Report(i, sentMark);
    } else {
      b.Report(i, ":", "data error");
      NoteNotQueued(i, noted);
    }
  }
  NoteSent(progress.done, bytes);
  return progress;
}

TLptBatchProgress WriteLptBatch(std::string_view header) {
  const TJob* job = CurrentJob();
  TLptBatchProgress progress;
  progress.asked = 1;
  std::uint64_t bytes = 0;
  try {
    TLptWriter writer(CurrentCancel());
    writer.Open(Form1->LptPath());
    writer.Write(header);
    progress.done = 1;
    bytes = header.size();
    TLineBuffers b;
    TLinePrefix prefix(2);
    const std::int32_t n = Form1->LineCount();
    progress.asked = std::max<std::int64_t>(n, 1);
    for (std::int64_t i = 2; i <= n; ++i, prefix.Next()) {
      if (Stopping(job)) {
        if (Cancelled(job)) ThrowIoError(ECANCELED, "batch");
        break;  // stopped after a line: what was written goes out whole
      }
      // T is handed to the writer as it is shared, never copied per line.
      Form1->ReadPrintText(b.text, b.textVersion);
      writer.Write(prefix.Prefix(), b.text, TLinePrefix::kEnd);
      progress.done = i;
      bytes += prefix.Prefix().size() + b.text->size() + TLinePrefix::kEnd.size();
      b.Report(i, ":SEND");
    }
    AskLptPrinterAtClose(writer);
    writer.Close();
    progress.printer = LptPrinterAnswer(writer);
    ShowPrinterStatus(progress.printer);
    NoteSent(progress.done, bytes);
  } catch (const TIoError& e) {
    progress.failed = true;
    NoteSent(progress.done, bytes);
    if (Cancelled(job)) return progress;
    const std::string d = Form1->LptName();
    Form1->SetFailure(d + " data error", Form1->LptPath(), FailureReason(e, TPortKind::Printer));
  }
  return progress;
}
