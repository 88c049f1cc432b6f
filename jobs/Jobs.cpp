#include "Jobs.h"

#include <string>

#include "Batches.h"
#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
#include "LptWriter.h"
#include "Payloads.h"

namespace {

// Opens D, writes the payload, closes; the parallel drawer and text jobs differ only in bytes.
void LptSend(const std::string& payload) {
  try {
    TLptWriter writer;
    writer.SetProgress([] { Form1->KeepPainting(); });  // an off-line printer waits up to 10 s
    writer.Open(Form1->LptPath());
    writer.Write(payload);
    writer.Close();
    Form1->SetStatus(Form1->LptName() + " data send");
  } catch (const TIoError& e) {
    const std::string d = Form1->LptName();
    Form1->SetFailure(d + " data send error", Form1->LptPath(),
                      FailureReason(e, TPortKind::Printer));
  }
}

}  // namespace

void ComOpenBoxJob() {
  Form1->SetStatus(SendComData(DrawerKick()) ? "Send openbox" : "Openbox error");
}

void ComTextJob() {
  const bool sent = SendComData(TextJob(Form1->PrintText()));
  Form1->SetStatus(sent ? "Send ok!" + Form1->PrintText() : Form1->PrintText() + "Send Error!");
}

void ComBatchJob() { SendComBatch(ComBatchHeader(), ":SEND", TJobThread::Ui); }

void LptOpenBoxJob() { LptSend(DrawerKick()); }

void LptTextJob() { LptSend(TextJob(Form1->PrintText())); }

void LptBatchJob() { WriteLptBatch(LptBatchHeader(), TJobThread::Ui); }
