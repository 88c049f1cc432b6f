#pragma once

#include <chrono>

#include "FormState.h"

// The continuous workers: cycles of batches until their toggle is idle. They take no argument
// and reach every value through Form1.
void LptPrintLoop();
void ComPrintLoop();

// How long a parallel worker waits before it tries a failed cycle again.
inline constexpr std::chrono::milliseconds kLptRetryPause{200};

// Starts a worker thread running the mode's loop at once, unless the mode's worker is still
// alive and has not yet decided to end: that one finds its toggle running again and goes on, so
// a mode never has two workers. Workers end by themselves when their toggle is idle; the
// threads are kept only so that the program can wait for them at exit.
void StartPrintLoop(TRunMode mode);

// How many workers have not ended yet.
int PrintLoopsAlive();

// For the program's end, after both toggles were turned idle: waits for every worker to finish
// its current step. A parallel worker still blocked on a printer after `grace` has its wait
// cancelled, so the program does not hang on a printer that is off line.
void JoinPrintLoops(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
