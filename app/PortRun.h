#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "FormState.h"
#include "Jobs.h"
#include "RunOptions.h"
#include "Totals.h"

// The form as the command line fills it. Each failure is also said once on standard error,
// over the progress line where there is one.
class TCommandForm : public TFormState {
 protected:
  void FailureLogged(const std::string& line) override;
};

// One port's part of a run: its own form (and so its own serial link), job and totals, on a
// thread of its own, so that a printer that stalls holds up nobody else.
struct TPortRun {
  std::string port;  // as the window would show it, in the code page: the records' "port"
  std::string path;  // as the system names it
  bool fileAsked = false;
  bool serial = false;
  TRunMode mode = TRunMode::Lpt;
  TCommandForm form;
  TJob job;
  TSoakTotals totals;
  std::size_t dropped = 0;  // what the serial port threw away at its close
  int openError = 0;        // why the serial port did not open; 0: it did, or is no serial port
  // --job status: whether the printer answered that it can print, and when and how long it
  // was asked.
  bool statusOk = false;
  std::chrono::system_clock::time_point askedAt;
  std::chrono::nanoseconds askTook{};
  // Set: runs on the opened port instead of the job (a test plan).
  std::function<void(TPortRun&)> body;
};

// The run of one port, on its thread: opens, runs the job or cycles, lets what is still queued
// go out, closes. `signal` and `cut`: the run was asked to stop, or cut.
void RunPort(TPortRun& p, const TRunOptions& o, const std::optional<TRawBytes>& raw,
             const std::atomic<int>& signal, const std::atomic<bool>& cut);

// The record of --job status.
std::string StatusJson(const TPortRun& p);
