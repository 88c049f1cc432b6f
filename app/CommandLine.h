#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "RunOptions.h"

// What the command line asks of a run.
struct TCommandLine {
  // Set when the program ends at once with this status: 0 after --help or --version, 2 after
  // an error.
  std::optional<int> ExitStatus;
  QString Output;        // for standard output
  QString Error;         // for standard error, one line
  std::string CodePage;  // from --codepage; empty: the locale's ANSI code page
  TRunOptions Run;       // a job without a window, and the log
};

// Reads the program's own options. Before QApplication exists, Qt's options (-platform,
// -style, ...) are still in the arguments, so unknown options are let through (qtOptionsLeft);
// afterwards QApplication has taken its own out and anything unknown is an error. A run without
// a window (--port, --job) takes no Qt options: there, anything unknown is an error at once.
TCommandLine ReadCommandLine(const QStringList& arguments, bool qtOptionsLeft);

// Prints what the command line produced to standard output and standard error.
void PrintCommandLineOutput(const TCommandLine& line);
