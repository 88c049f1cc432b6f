#pragma once

#include "FormState.h"
#include "Jobs.h"

// The continuous workers: cycles of batches until their toggle is idle. They take no argument
// and reach every value through Form1. A toggle turned idle cancels its worker: the cycle it is
// in ends where it stands, and the worker leaves the mode at once.
void LptPrintLoop();
void ComPrintLoop();
// The same cycles sending `raw` whole each time (the command line's --job file and hex).
void LptRawLoop(const TRawBytes& raw);
void ComRawLoop(const TRawBytes& raw);

// Starts a worker thread running the mode's loop at once, unless the mode's worker is still
// running and was not stopped: a mode never has two workers. A new worker after a Stop begins
// once the stopped one has left. The threads are kept only so that the program can wait for
// them at exit.
void StartPrintLoop(TRunMode mode);

// How many workers have not ended yet.
int PrintLoopsAlive();

// For the program's end, after both toggles were turned idle (which cancels the workers):
// waits for every worker to end.
void JoinPrintLoops();
