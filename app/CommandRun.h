#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "PortRun.h"
#include "RunOptions.h"

// Whether a port name goes through the serial link (COMn, a tty) rather than the parallel
// writer (LPTn, a printer device, a file, a FIFO, socket://).
bool IsSerialPortName(const std::string& name);

// Every --port of `options` as a run of its own, its form set for the job or plan, with `text`
// for its text and batches. Each name is looked at and none is opened: a name that cannot be, or
// one port named twice (under two names too), gives the usage error's text in `error`, and no
// runs.
std::vector<std::unique_ptr<TPortRun>> MakePortRuns(const TRunOptions& options,
                                                    const std::string& text, QString* error);

// Runs the job of the command line without a window: the window's job functions on a form state
// of its own, a JSON record per job or cycle and the totals to the log or standard output, a
// progress line on standard error when it is a terminal. Ctrl-C, SIGTERM or SIGHUP stop after
// the line being sent (a second one cuts it). `codePage` empty: the locale's. Returns the exit
// status: 0 all jobs succeeded, 1 one failed, 2 the options could not be carried out (before
// any port was opened).
// `verbose`: every burst on the links also goes to standard error (--verbose).
int RunCommand(const TRunOptions& options, const std::string& codePage, bool verbose = false);
