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
  bool Verbose = false;  // --verbose: what the printer sends back goes to standard error
  bool Fresh = false;    // --fresh: the window starts with its design values
  TRunOptions Run;       // a job without a window, and the log
};

// Reads the program's own options. Before QApplication exists, Qt's options (-platform,
// -style, ...) are still in the arguments (qtOptionsLeft): they are passed over, so that any
// other unknown option is an error (status 2, with the usage) before Qt needs a display.
// Afterwards QApplication has taken its own out.
TCommandLine ReadCommandLine(const QStringList& arguments, bool qtOptionsLeft);

// Prints what the command line produced to standard output and standard error.
void PrintCommandLineOutput(const TCommandLine& line);
