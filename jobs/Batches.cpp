#include "Batches.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "ComPort.h"
#include "FormState.h"
#include "LptWriter.h"
#include "Payloads.h"

namespace {

// "NO" + i + middle + T + tail, into a reused buffer: a million lines allocate nothing per line.
void NumberedStatus(std::string& out, std::int32_t i, std::string_view middle,
                    std::string_view text, std::string_view tail = {}) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  out.assign("NO");
  out.append(digits, end);
  out.append(middle);
  out.append(text);
  out.append(tail);
}

// The buffers one batch reuses for every line.
struct TLineBuffers {
  std::string text, line, status;
  std::uint64_t textVersion = 0;

  const std::string& Line(std::int32_t i) {
    Form1->ReadPrintText(text, textVersion);
    line.clear();
    AppendNumberedLine(line, i, text);
    return line;
  }
  void Report(std::int32_t i, std::string_view middle, std::string_view tail, TJobThread thread) {
    Form1->ReadPrintText(text, textVersion);
    NumberedStatus(status, i, middle, text, tail);
    Form1->SetStatus(status);
    if (thread == TJobThread::Ui) Form1->KeepPainting();
  }
};

}  // namespace

void SendComBatch(std::string_view header, std::string_view sentMark, TJobThread thread) {
  TLineBuffers b;
  if (!SendComData(header)) b.Report(1, ":", "data error", thread);
  const std::int32_t n = Form1->LineCount();
  for (std::int32_t i = 2; i <= n; ++i) {
    if (SendComData(b.Line(i))) {
      b.Report(i, sentMark, {}, thread);
    } else {
      b.Report(i, ":", "data error", thread);
    }
  }
}

bool WriteLptBatch(std::string_view header, TJobThread thread) {
  try {
    TLptWriter writer;
    writer.Open(Form1->LptName());
    writer.Write(header);
    TLineBuffers b;
    const std::int32_t n = Form1->LineCount();
    for (std::int32_t i = 2; i <= n; ++i) {
      writer.Write(b.Line(i));
      b.Report(i, ":SEND", {}, thread);
    }
    writer.Close();
    return true;
  } catch (const TIoError&) {
    Form1->SetStatus(Form1->LptName() + " data error");
    return false;
  }
}
