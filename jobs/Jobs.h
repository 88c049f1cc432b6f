#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "JobContext.h"

// The single jobs, one per kind of work, over any link: each button's click handler and the
// command line run them with a context (JobContext.h), as a job on a thread of its own (see
// SingleJobs.h). The texts are those of the side the job was started from. Each ends by writing
// the status line; a cancelled job ends with the port's name + " cancelled", and how far it got
// in the reason.
void OpenBoxJob(TJobContext& job);   // Button1Click, Button2Click: the drawer kick
void SendTextJob(TJobContext& job);  // BitBtn1Click, BitBtn3Click: T + LF
void BatchJob(TJobContext& job);     // BitBtn5Click, BitBtn4Click: the numbered batch

// Bytes sent exactly as they are: a file's, or hex bytes the operator wrote.
struct TRawBytes {
  std::string job;    // for the record: "file" or "hex"
  std::string label;  // for the status line: the file's name, "hex bytes"
  std::string bytes;  // the bytes, unless `keep` holds them
  // A file may be sent from where it lies, mapped, instead of a copy: `mapped` views the bytes
  // while `keep` holds the mapping.
  std::shared_ptr<const void> keep;
  std::string_view mapped;
  std::string_view View() const { return keep ? mapped : std::string_view(bytes); }
};
// Sends them, then asks the printer as the text job does. The status line says "COM1 sent
// receipt.bin: 1234 bytes" once the printer has them, or "COM1 receipt.bin send error" with the
// reason. True when the job went well.
bool RawJob(TJobContext& job, const TRawBytes& raw);
// The status texts of that job.
std::string RawSentText(const std::string& port, const TRawBytes& raw);
std::string RawFailureText(const std::string& port, const TRawBytes& raw);

// Asks the printer its state at once: the indicator's request. Its wait heeds the job's
// background switch: the port's next job goes first.
void AskJob(TJobContext& job);
