#include "Jobs.h"

#include <string>
#include <string_view>

#include "ComPort.h"
#include "FormState.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "StatusText.h"

namespace {

// Opens D, writes the payload, closes; the parallel drawer and text jobs differ only in bytes.
void LptSend(const std::string& payload) {
  try {
    TLptWriter writer;
    writer.Open(Form1->LptName());
    writer.Write(payload);
    writer.Close();
    Form1->SetStatus(Form1->LptName() + " data send");
  } catch (const TIoError&) {
    Form1->SetStatus(Form1->LptName() + " data send error");
  }
}

}  // namespace

void ComOpenBoxJob() {
  const std::string kick = DrawerKick();
  Form1->SetStatus(SendComData(kick) ? "Send openbox" : "Openbox error");
}

void ComTextJob() {
  const bool sent = SendComData(TextJob(Form1->PrintText()));
  Form1->SetStatus(sent ? "Send ok!" + Form1->PrintText() : Form1->PrintText() + "Send Error!");
}

void ComBatchJob() {
  std::string text, line, status;
  // A header that could not be queued is reported like a failed entry 1.
  if (!SendComData(ComBatchHeader())) {
    Form1->ReadPrintText(text);
    NumberedStatus(status, 1, ":", text, "data error");
    Form1->SetStatus(status);
  }
  const std::int32_t n = Form1->LineCount();
  for (std::int32_t i = 2; i <= n; ++i) {
    Form1->ReadPrintText(text);
    line.clear();
    AppendNumberedLine(line, i, text);
    const bool sent = SendComData(line);
    Form1->ReadPrintText(text);
    if (sent) {
      NumberedStatus(status, i, ":SEND", text);
    } else {
      NumberedStatus(status, i, ":", text, "data error");
    }
    Form1->SetStatus(status);
    Form1->KeepPainting();
  }
}

void LptOpenBoxJob() { LptSend(DrawerKick()); }

void LptTextJob() { LptSend(TextJob(Form1->PrintText())); }

void LptBatchJob() {
  try {
    TLptWriter writer;
    writer.Open(Form1->LptName());
    writer.Write(LptBatchHeader());
    std::string text, line, status;
    const std::int32_t n = Form1->LineCount();
    for (std::int32_t i = 2; i <= n; ++i) {
      Form1->ReadPrintText(text);
      line.clear();
      AppendNumberedLine(line, i, text);
      writer.Write(line);
      Form1->ReadPrintText(text);
      NumberedStatus(status, i, ":SEND", text);
      Form1->SetStatus(status);
      Form1->KeepPainting();
    }
    writer.Close();
  } catch (const TIoError&) {
    Form1->SetStatus(Form1->LptName() + " data error");
  }
}
