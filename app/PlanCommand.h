#pragma once

#include <string>

#include "PlanRun.h"
#include "RunOptions.h"

// --plan: runs a test plan (plans/Plan.h) on every --port at once, each on its own thread with
// a form of its own, or on the plan's `port:`. One JSON line per step to the log (standard
// output by default), then each port's totals; --junit writes the JUnit report, after a signal
// too. Exit status: 0 when every step passed, 1 when one failed or was skipped, 2 when the plan
// does not parse or names a missing file (nothing is sent), 128 + n after signal n. RunCommand
// calls it with the code page and the device time-out set, and `text`, the batches' text, read.
int RunPlanCommand(const TRunOptions& options, const std::string& text);

// A plan step's record: {"kind":"step","time":...,"port":...,"number":12,"path":"12.3/4",
// "name":...,"step":"send","result":"pass","ms":1.250} with "reason" where there is one and,
// for a repeat, "rounds" and "failedRounds".
std::string StepJson(const std::string& port, const TStepReport& report);

// The receipt check of a plan: draws the bytes as the virtual printer does and compares them
// with the golden picture. Needs a QGuiApplication.
TReceiptVerdict CheckReceipt(std::string_view sent, const std::string& golden, double tolerance);
