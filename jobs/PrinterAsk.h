#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "JobContext.h"
#include "PrinterStatus.h"

// How long the drawer check watches the drawer sensor once the kick is delivered, and how often.
inline constexpr std::chrono::milliseconds kDrawerWatch{1000};
inline constexpr std::chrono::milliseconds kDrawerLook{50};

// What a job asks behind its bytes (TLink::End) under the form's policy: the status request, or
// nothing.
std::string_view StatusRequest(const TJobContext& job);
// The printer's state as the form knows it: its port, and whether the printer on that side had
// answered before (it notes that it did now).
TPrinterStatus Known(TJobContext& job, TPrinterStatus status);
// Tells the form and the job's record what the printer said, unless the link cannot answer (a
// file or a FIFO leaves the last printer's state as it was) or the job was cancelled.
void ShowPrinterStatus(TJobContext& job, const TPrinterStatus& status);
// What the printer's answer makes of a job whose bytes are all delivered (PrinterFailure in
// Verdict.h, under the form's policy), reported: the job's failure `text` with that reason,
// unless the job was cancelled. True when the printer failed the job.
bool ReportPrinterFailure(TJobContext& job, const TPrinterStatus& status, const std::string& text);

// After a drawer kick that is delivered: watches the drawer sensor (pin 3 high: open) and tells
// the form what the printer said, open and closed again as it happens. Returns the note for the
// status line: "drawer opened after 180 ms", "drawer stayed closed", or empty where the link
// cannot tell. The watch is the job's background part (TJob::GoBackground): the port's next job
// ends it at once, with no note, and what the printer said last stands.
std::string WatchDrawer(TJobContext& job);
