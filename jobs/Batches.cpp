#include "Batches.h"

#include <cstdint>
#include <string>

#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
#include "LptWriter.h"
#include "Payloads.h"

namespace {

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
  void Report(std::int64_t i, std::string_view middle, std::string_view tail, TJobThread thread) {
    Form1->ReadPrintText(text, textVersion);
    Form1->SetLineStatus(static_cast<std::int32_t>(i), middle, text, tail, &status);
    // A few lines take microseconds, a frame 16 ms: the window need not look at its clock after
    // every one. A line that waits for its device lets the window paint while it waits.
    if (thread == TJobThread::Ui && i % kLinesPerPaintCheck == 0) Form1->KeepPainting();
  }
  static constexpr std::int64_t kLinesPerPaintCheck = 32;
};

}  // namespace

void SendComBatch(std::string_view header, std::string_view sentMark, TJobThread thread) {
  TLineBuffers b;
  const TSendWait& wait = thread == TJobThread::Ui ? UiSendWait() : WorkerSendWait();
  // A wait for room that was given up (Stop, a close request) ends the sending: the lines not
  // yet queued are reported failed and dropped, so the printer gets no line after a gap.
  bool givenUp = false;
  const auto send = [&](std::string_view bytes) {
    if (givenUp) return false;
    if (SendComData(bytes, wait)) return true;
    givenUp = !wait.keepWaiting();
    return false;
  };
  if (!send(header)) b.Report(1, ":", "data error", thread);
  const std::int32_t n = Form1->LineCount();
  for (std::int64_t i = 2; i <= n; ++i) {
    if (send(b.Line(i))) {
      b.Report(i, sentMark, {}, thread);
    } else {
      b.Report(i, ":", "data error", thread);
    }
  }
}

bool WriteLptBatch(std::string_view header, TJobThread thread) {
  try {
    TLptWriter writer;
    if (thread == TJobThread::Ui) writer.SetProgress([] { Form1->KeepPainting(); });
    writer.Open(Form1->LptPath());
    writer.Write(header);
    TLineBuffers b;
    TLinePrefix prefix(2);
    const std::int32_t n = Form1->LineCount();
    for (std::int64_t i = 2; i <= n; ++i, prefix.Next()) {
      // T is handed to the writer as it is shared, never copied per line.
      Form1->ReadPrintText(b.text, b.textVersion);
      writer.Write(prefix.Prefix(), b.text, TLinePrefix::kEnd);
      b.Report(i, ":SEND", {}, thread);
    }
    writer.Close();
    return true;
  } catch (const TIoError& e) {
    const std::string d = Form1->LptName();
    Form1->SetFailure(d + " data error", Form1->LptPath(), FailureReason(e, TPortKind::Printer));
    return false;
  }
}
