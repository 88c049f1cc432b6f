#pragma once

#include <string>

#include "RunOptions.h"

// Whether a port name goes through the serial link (COMn, a tty) rather than the parallel
// writer (LPTn, a printer device, a file, a FIFO, socket://).
bool IsSerialPortName(const std::string& name);

// Runs the job of the command line without a window: the window's job functions on a form state
// of its own, a JSON record per job or cycle and the totals to the log or standard output, a
// progress line on standard error when it is a terminal. Ctrl-C, SIGTERM or SIGHUP stop after
// the line being sent (a second one cuts it). `codePage` empty: the locale's. Returns the exit
// status: 0 all jobs succeeded, 1 one failed, 2 the options could not be carried out (before
// any port was opened).
// `verbose`: every burst on the links also goes to standard error (--verbose).
int RunCommand(const TRunOptions& options, const std::string& codePage, bool verbose = false);
