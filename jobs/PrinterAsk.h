#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "PrinterStatus.h"

class TCancel;
class TLptWriter;

// A job asks the printer its state when every byte is on the wire, on the job's own thread and as
// part of the job: the program sends nothing the operator did not ask for. The policy is the
// program's, for every link alike: whether jobs ask at all (a device that is no ESC/POS printer
// is better left unasked), and whether a printer that does not answer fails the job (soak runs
// on printers known to answer). A printer that answers it cannot print fails the job either way.
struct TAskPolicy {
  bool ask = true;
  bool expectReady = false;
};
void SetAskPolicy(TAskPolicy policy);
TAskPolicy AskPolicy();

// How long the drawer check watches the drawer sensor once the kick is on the wire, and how often.
inline constexpr std::chrono::milliseconds kDrawerWatch{1000};
inline constexpr std::chrono::milliseconds kDrawerLook{50};

// The printer on the serial port (Form1->Comm1), asked behind the job's bytes that went to the
// port's open `open` (0: whatever is open), and at the other end of an open parallel writer. A
// link that cannot answer (a file, a FIFO), or a policy that does not ask, gives TLink::None.
TPrinterStatus AskComPrinter(std::uint64_t open = 0);
TPrinterStatus AskLptPrinter(TLptWriter& writer);
// The indicator's ask: the operator asked, whatever the policy says. `cancel` (may be null)
// ends its wait.
TPrinterStatus AskComPrinterNow(const TCancel* cancel);
// The same for a parallel writer's job, asked as the writer closes (TLptWriter::AskAtClose):
// before Close, then what the printer said once it has closed.
void AskLptPrinterAtClose(TLptWriter& writer, bool always = false);
TPrinterStatus LptPrinterAnswer(const TLptWriter& writer);

// Tells the form what the printer said, unless the link cannot answer (a file or a FIFO leaves
// the last printer's state as it was) or the job was cancelled.
void ShowPrinterStatus(const TPrinterStatus& status);
// What the printer's answer makes of a job whose bytes are all on the wire (PrinterFailure in
// Verdict.h, under the run's policy), reported: the job's failure `text` with that reason,
// unless the job was cancelled. True when the printer failed the job.
bool ReportPrinterFailure(const TPrinterStatus& status, const std::string& text,
                          const std::string& subject);

// After a drawer kick that is on the wire: watches the drawer sensor (pin 3 high: open) and tells
// the form what the printer said, open and closed again as it happens. Returns the note for the
// status line: "drawer opened after 180 ms", "drawer stayed closed", or empty where the link
// cannot tell. The serial watch is the job's background part (GoBackground): the port's next
// job ends it at once, with no note, and what the printer said last stands.
std::string WatchComDrawer(std::uint64_t open = 0);
std::string WatchLptDrawer(TLptWriter& writer);
