#pragma once

#include <memory>
#include <string>
#include <string_view>

// The six single jobs, each run by its button's click handler as the job on a thread of its own
// (see SingleJobs.h). They read the form through Form1 and end by writing the status line; a
// cancelled job ends with the port's name + " cancelled", and how far it got in the reason.
void ComOpenBoxJob();  // Button1Click: drawer kick over the serial port
void ComTextJob();     // BitBtn1Click: T + LF over the serial port
void ComBatchJob();    // BitBtn5Click: numbered batch over the serial port
void LptOpenBoxJob();  // Button2Click: drawer kick to D
void LptTextJob();     // BitBtn3Click: T + LF to D
void LptBatchJob();    // BitBtn4Click: numbered batch to D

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
// Sends them over the serial port, or to D, then asks the printer as the text job does. The
// status line says "COM1 sent receipt.bin: 1234 bytes" once the printer has them, or
// "COM1 receipt.bin send error" with the reason. True when the job went well.
bool ComRawJob(const TRawBytes& raw);
bool LptRawJob(const TRawBytes& raw);
// The status texts of those jobs.
std::string RawSentText(const std::string& port, const TRawBytes& raw);
std::string RawFailureText(const std::string& port, const TRawBytes& raw);

// Asks the printer on the serial port, or at D, its state at once: the indicator's request.
void ComAskJob();
void LptAskJob();
