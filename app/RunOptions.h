#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>

#include "LineSettings.h"

// The options of a run without a window, and the window's --log.
struct TRunOptions {
  bool Requested = false;  // --port or --job: run the job, open no window
  QStringList Ports;       // every --port, in order: each runs the job on its own thread
  std::int32_t Baud = 9600;
  // --line and --flow; none: the line the window opens with unless the operator chose one.
  std::optional<TLineSettings> Line;
  std::string Job;                  // text, batch, kick, file, hex or status
  std::optional<QString> TextPath;  // "-": standard input; none: the default text
  std::optional<QString> FilePath;  // --job file: the bytes of FILE, "-": standard input
  std::string HexBytes;             // --job hex: the bytes --hex wrote
  std::string MonitorPath;          // --monitor: every burst on the links as JSON; "-": stdout
  std::int32_t Lines = 20;
  std::int64_t Cycles = 0;  // 0: one single job
  bool Forever = false;
  std::int32_t IntervalSec = 20;
  std::string LogPath;  // empty: the window keeps no log; a run writes to standard output
  // How jobs ask the printer, for a run and for the window alike.
  bool ExpectReady = false;  // a printer that does not answer, or cannot print, fails the job
  bool NoStatus = false;     // jobs send no status request (a device that is no ESC/POS printer)
  // --timeout: how long a printer may take nothing (LinkPolicy's device time-out); none: as it is.
  std::optional<std::int32_t> TimeoutSec;
  bool BaudGiven = false;  // --baud was given: it wins over a plan's `line:`
  // --plan: a test plan (plans/Plan.h) runs on every port instead of a job, "plan" in Job.
  std::string PlanPath;
  std::string JunitPath;  // --junit: the JUnit report, written even after a signal
  bool Operator = false;  // --operator: prompts are read from the terminal
};

// The most cycles a run takes: over 30 years of one a second, and small enough that a count
// over every port of a run never overflows.
inline constexpr std::int64_t kMaxCycles = 1'000'000'000;
// The device time-out's bounds in whole seconds, for --timeout and the window's field.
inline constexpr std::int32_t kMinTimeoutSec = 1;
inline constexpr std::int32_t kMaxTimeoutSec = 600;

void AddRunOptions(QCommandLineParser& parser);
// Reads them from a parser that has parsed; an error text for the first wrong one, else empty.
QString ReadRunOptions(const QCommandLineParser& parser, TRunOptions& options);
