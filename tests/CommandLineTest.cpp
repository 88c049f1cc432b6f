// The program's own options, read before and after QApplication has taken out Qt's.

#include <gtest/gtest.h>
#include <QCoreApplication>

#include <optional>
#include <string>

#include "CommandLine.h"

namespace {

// One row of the table: the arguments after the program name, whether Qt's own options are still
// among them, the exit status expected, the code page expected when the program goes on, and a
// part of each stream. An empty part means that stream must stay empty.
struct TCase {
  QStringList args;  // after the program name
  // True calls ReadCommandLine with Qt's options still in the list. Then -platform, -reverse,
  // -style=fusion and the like pass, and any other unknown option fails with the short usage line.
  bool qtOptionsLeft;
  // No value means ReadCommandLine lets the program go on. The rows expect 0 after --help or
  // --version and 2 after any usage error.
  std::optional<int> exit;
  const char* codePage;  // when the program goes on
  const char* inOutput;  // a part of standard output
  const char* inError;   // a part of standard error
};

TEST(CommandLineTest, OptionsAndTheirOutcomes) {
  QCoreApplication::setApplicationName(QStringLiteral("vantrel-print-demo"));
  QCoreApplication::setApplicationVersion(QStringLiteral("1.1"));
  // The same argument can end differently by reading. "--bogus" after Qt names the option, while
  // before Qt it prints the short usage line. A bare "file.txt" fails either way.
  const TCase cases[] = {
      {{}, true, std::nullopt, "", "", ""},
      {{}, false, std::nullopt, "", "", ""},
      {{"--help"}, true, 0, "", "Usage: vantrel-print-demo [options]", ""},
      {{"-h"}, true, 0, "", "--codepage <NAME>", ""},
      {{"-platform", "xcb", "--help"}, true, 0, "", "--version", ""},
      {{"--version"}, true, 0, "", "vantrel-print-demo 1.1\n", ""},
      {{"-v"}, true, 0, "", "vantrel-print-demo 1.1\n", ""},
      {{"--codepage", "CP437"}, true, std::nullopt, "CP437", "", ""},
      {{"--codepage=GB18030"}, false, std::nullopt, "GB18030", "", ""},
      {{"-platform", "offscreen", "-reverse", "--codepage", "UTF-8"},
       true,
       std::nullopt,
       "UTF-8",
       "",
       ""},
      {{"--codepage", "NO-SUCH-PAGE"}, true, 2, "", "", "unknown code page 'NO-SUCH-PAGE'"},
      {{"--codepage"}, true, 2, "", "", "Missing value"},
      {{"--bogus"}, false, 2, "", "", "bogus"},
      // Before Qt: Qt's own options pass, anything else unknown fails with the usage.
      {{"--bogus"}, true, 2, "", "", "Usage: vantrel-print-demo [--codepage NAME] [--verbose]"},
      {{"-platform", "offscreen", "-bogus"}, true, 2, "", "", "Unknown option 'bogus'"},
      {{"-style=fusion", "--qwindowtitle", "T", "-geometry", "10x10", "-widgetcount", "--codepage",
        "CP437"},
       true,
       std::nullopt,
       "CP437",
       "",
       ""},
      {{"file.txt"}, true, 2, "", "", "unexpected argument 'file.txt'"},
      {{"file.txt"}, false, 2, "", "", "unexpected argument 'file.txt'"},
  };
  for (const TCase& c : cases) {
    // ReadCommandLine takes the whole argument list with the program name first, so the name is
    // put in front of each row's arguments.
    const QStringList args = QStringList{QStringLiteral("vantrel-print-demo")} + c.args;
    SCOPED_TRACE(args.join(u' ').toStdString() + (c.qtOptionsLeft ? " (before Qt)" : ""));
    const TCommandLine line = ReadCommandLine(args, c.qtOptionsLeft);
    EXPECT_EQ(line.ExitStatus, c.exit);
    EXPECT_EQ(line.CodePage, c.codePage);
    // QString::contains is true for an empty part. For rows with empty parts, only the isEmpty
    // checks below test anything.
    EXPECT_TRUE(line.Output.contains(QString::fromUtf8(c.inOutput))) << line.Output.toStdString();
    EXPECT_TRUE(line.Error.contains(QString::fromUtf8(c.inError))) << line.Error.toStdString();
    // An empty expectation demands an empty stream, and a non-empty one demands some output, so
    // unexpected text on either stream fails the row.
    EXPECT_EQ(line.Output.isEmpty(), *c.inOutput == '\0');
    EXPECT_EQ(line.Error.isEmpty(), *c.inError == '\0');
  }
}

// Every count is bounded where it is read, so that no sum over cycles and ports can overflow.
TEST(CommandLineTest, CountsAreBoundedWhereRead) {
  // Each row holds a count option and the error part expected. Both values past the 64-bit range
  // are refused with the range message. So is "+5", which shows that a leading sign is not taken.
  const struct {
    QStringList args;
    const char* error;  // empty: taken
  } cases[] = {
      {{"--cycles", "1000000000"}, ""},
      {{"--cycles", "1000000001"}, "--cycles takes 1 to 1000000000, not '1000000001'"},
      {{"--cycles", "9223372036854775807"}, "--cycles takes 1 to 1000000000"},
      {{"--cycles", "99999999999999999999"}, "--cycles takes 1 to 1000000000"},
      {{"--cycles", "0"}, "--cycles takes 1 to 1000000000"},
      {{"--cycles", "-1"}, "--cycles takes 1 to 1000000000"},
      {{"--cycles", "+5"}, "--cycles takes 1 to 1000000000"},
      {{"--lines", "999999"}, ""},
      {{"--lines", "1000000"}, "--lines takes 1 to 999999"},
      {{"--interval", "999999"}, ""},
      {{"--interval", "1000000"}, "--interval takes 0 to 999999 seconds"},
      // Below 50 baud a status answer takes seconds; above 4,000,000 no UART goes.
      {{"--baud", "50"}, ""},
      {{"--baud", "4000000"}, ""},
      {{"--baud", "49"}, "--baud takes a whole number from 50 to 4000000, not '49'"},
      {{"--baud", "7"}, "--baud takes a whole number from 50 to 4000000, not '7'"},
      {{"--baud", "4000001"}, "--baud takes a whole number from 50 to 4000000"},
      {{"--baud", "2147483648"}, "--baud takes a whole number from 50 to 4000000"},
      {{"--baud", "fast"}, "--baud takes a whole number from 50 to 4000000, not 'fast'"},
  };
  for (const auto& c : cases) {
    // A port and a batch job are always given, so the count options have what they need and only
    // the count itself can be refused.
    QStringList args{"vantrel-print-demo", "--port", "/dev/null", "--job", "batch"};
    args += c.args;
    SCOPED_TRACE(args.join(u' ').toStdString());
    const TCommandLine line = ReadCommandLine(args, true);
    // An empty error part expects the program to go on. Any other part expects exit status 2 with
    // that text on standard error.
    EXPECT_EQ(line.ExitStatus, *c.error ? std::optional<int>(2) : std::nullopt);
    EXPECT_TRUE(line.Error.contains(QString::fromUtf8(c.error))) << line.Error.toStdString();
  }
}

}  // namespace
