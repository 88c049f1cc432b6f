#pragma once

#include <chrono>
#include <string>

#include "PrinterStatus.h"

class TLptWriter;

// A job asks the printer its state when it has sent everything, on the job's own thread and as
// part of the job: the program sends nothing the operator did not ask for.

// How long a job waits for the answer: a printer that never answers holds it up no longer.
inline constexpr std::chrono::milliseconds kStatusWait{500};
// How long the drawer check watches the drawer sensor once the kick went out, and how often.
inline constexpr std::chrono::milliseconds kDrawerWatch{1000};
inline constexpr std::chrono::milliseconds kDrawerLook{50};

// The printer on the serial port (Form1->Comm1), and at the other end of an open parallel
// writer. A link that cannot answer (a file, a FIFO) gives TLink::None.
TPrinterStatus AskComPrinter();
TPrinterStatus AskLptPrinter(TLptWriter& writer);
// The same for a parallel writer's job, asked as the writer closes (TLptWriter::AskAtClose):
// before Close, then what the printer said once it has closed.
void AskLptPrinterAtClose(TLptWriter& writer);
TPrinterStatus LptPrinterAnswer(const TLptWriter& writer);

// Tells the form what the printer said, unless the link cannot answer: a file or a FIFO leaves
// the last printer's state as it was.
void ShowPrinterStatus(const TPrinterStatus& status);

// After a drawer kick: watches the drawer sensor (pin 3 high: open) and tells the form what the
// printer said. Returns the note for the status line: "drawer opened after 180 ms", "drawer
// stayed closed", or empty where the link cannot tell.
std::string WatchComDrawer();
std::string WatchLptDrawer(TLptWriter& writer);
