/*
 * Parses the program's options with QCommandLineParser into a TCommandLine and leaves exiting and
 * printing to the caller through ExitStatus, Output and Error. When Qt's own options are still in
 * the arguments, WithoutQtOptions removes them first, by name from a fixed table, so only the
 * program's own unknown options make the parse fail. Help and version are checked before the parse
 * result; any error after that gives status 2 with a usage block. AddRunOptions and ReadRunOptions
 * add and read the options for a run without a window.
 */
#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "CodeSet.h"

namespace {

// Passed to setApplicationDescription, so --help prints it above the option list.
const char* const kDescription =
    "Sends raw bytes to a receipt printer on a serial, parallel or USB port, or to\n"
    "a file: a text, numbered batches of it, continuous cycles, and the ESC/POS\n"
    "cash drawer kick. The window also takes Qt's standard options, such as\n"
    "-platform, -style and -reverse.\n"
    "\n"
    "With --port and --job it runs the job without a window and writes one JSON\n"
    "record per job or cycle, then the totals; exit status 0 when every job\n"
    "succeeded, 1 when one failed, 2 for a wrong command line. A soak run:\n"
    "  vantrel-print-demo --port /dev/usb/lp0 --job batch --lines 5 --forever \\\n"
    "      --interval 10 --log soak.jsonl\n"
    "Bytes of your own, the printer's state, a shelf of printers:\n"
    "  vantrel-print-demo --port COM1 --job hex --hex \"1B 40 0A\" --monitor -\n"
    "  vantrel-print-demo --port COM1 --job status\n"
    "  vantrel-print-demo --port socket://10.0.0.11 --port socket://10.0.0.12 \\\n"
    "      --job file --file receipt.bin --forever --log shelf.jsonl";

// Qt's own options, which QApplication takes out of the arguments (with one or two dashes, a
// value after '=' or as the next argument), and whether they take a value.
struct TQtOption {
  const char* name;
  bool value;
};
// `value` true means the option takes a value, either after '=' or as the next argument.
constexpr TQtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"session", true},
    {"display", true},         {"geometry", true},
    {"title", true},           {"name", true},
    {"style", true},           {"stylesheet", true},
    {"qmljsdebugger", false},  {"reverse", false},
    {"widgetcount", false},    {"testability", false},
    {"nograb", false},         {"dograb", false},
    {"sync", false},
};

// The arguments without Qt's options, so that anything else unknown is an error before Qt
// needs a display.
QStringList WithoutQtOptions(const QStringList& arguments) {
  QStringList rest;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    QString word = arg;
    // Index 0 is the program name; words without a dash are kept, which includes the values of the
    // program's own options, such as COM1 after --port.
    if (i == 0 || !word.startsWith(u'-')) {
      rest << arg;
      continue;
    }
    // Strips two dashes or one, so "-style" and "--style" match the same table entry.
    word.remove(0, word.startsWith(QStringLiteral("--")) ? 2 : 1);
    const qsizetype equals = word.indexOf(u'=');
    // For example, "--style=fusion" gives the name "style" and carries its value inline, so
    // nothing after it is skipped.
    const QString name = equals < 0 ? word : word.left(equals);
    const TQtOption* qt = nullptr;
    for (const TQtOption& option : kQtOptions) {
      if (name == QLatin1StringView(option.name)) qt = &option;
    }
    if (qt == nullptr) {
      rest << arg;
    } else if (qt->value && equals < 0) {
      // For example, in "-style fusion", "fusion" is skipped too. If the option is the last
      // argument, the loop simply ends.
      ++i;  // its value
    }
  }
  return rest;
}

}  // namespace

TCommandLine ReadCommandLine(const QStringList& arguments, bool qtOptionsLeft) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  // Qt's options are words after one dash; they must not read as bundles of letters.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Show the version and exit."));
  const QCommandLineOption codePage(
      QStringLiteral("codepage"),
      QStringLiteral("Send the text in code page NAME, any name iconv knows (CP437, CP858, "
                     "GB18030, UTF-8, ...), instead of the ANSI code page of the locale."),
      QStringLiteral("NAME"));
  const QCommandLineOption verbose(
      QStringLiteral("verbose"),
      QStringLiteral("Write to standard error a line for each burst a printer's link carries: "
                     "with --port, what goes out and what comes back on the serial port and a "
                     "network printer's connection, in hex with what it is (\"status request 1 "
                     "2 3 4\", \"status answer: ready\"); in the window, what the serial "
                     "printer sends back."));
  const QCommandLineOption fresh(
      QStringLiteral("fresh"),
      QStringLiteral("Start the window with its design values (COM1, 9600, LPT1, the default "
                     "text, 20 lines, 20 seconds) instead of the choices it kept from the last "
                     "run, and keep those until something is changed. A run without a window "
                     "never reads them."));
  parser.addOptions({help, version, codePage, verbose, fresh});
  AddRunOptions(parser);

  TCommandLine line;
  const QString program = QCoreApplication::applicationName();
  // Every error path returns through here: status 2, then the message and the usage on one Error
  // string, which may span lines.
  const auto fail = [&](const QString& message) {
    line.ExitStatus = 2;
    line.Error =
        program + QStringLiteral(": ") + message +
        QStringLiteral(
            "\nUsage: %1 [--codepage NAME] [--verbose] [--fresh] [--log FILE] [Qt options]\n"
            "       %1 --port NAME [--port NAME ...] --job text|batch|kick|file|hex|status\n"
            "          [--file FILE|--hex BYTES] [--cycles K|--forever] [--monitor FILE] ...\n"
            "Try '%1 --help' for more.")
            .arg(program);
    return line;
  };

  // parse returns false for an unknown option, but that result is looked at only after help and
  // version.
  const bool parsed = parser.parse(qtOptionsLeft ? WithoutQtOptions(arguments) : arguments);
  if (parser.isSet(help)) {
    line.ExitStatus = 0;
    // Without an application object the parser cannot know the program's name.
    line.Output = parser.helpText().replace(QStringLiteral("<executable_name>"), program);
    return line;
  }
  if (parser.isSet(version)) {
    line.ExitStatus = 0;
    // Ends in '\n' because PrintCommandLineOutput writes Output as it is, while Error gets its
    // newline there.
    line.Output = program + u' ' + QCoreApplication::applicationVersion() + u'\n';
    return line;
  }
  if (!parsed) return fail(parser.errorText());
  // The program takes no positional arguments; only the first one is named in the message.
  if (!parser.positionalArguments().isEmpty())
    return fail(
        QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  if (parser.isSet(codePage)) {
    const std::string name = parser.value(codePage).toStdString();
    // Tested by opening iconv both ways, so any name iconv knows passes; it is stored as typed.
    if (!IsKnownCodePage(name))
      return fail(QStringLiteral("unknown code page '%1'").arg(parser.value(codePage)));
    line.CodePage = name;
  }
  line.Verbose = parser.isSet(verbose);
  line.Fresh = parser.isSet(fresh);
  // ReadRunOptions fills line.Run and returns an empty string on success; its message gets the
  // same usage block.
  if (const QString error = ReadRunOptions(parser, line.Run); !error.isEmpty()) return fail(error);
  // The links have one watcher: each of these would take it from the other.
  if (line.Verbose && !line.Run.MonitorPath.empty())
    return fail(QStringLiteral("--verbose and --monitor both watch the links: give one of them"));
  return line;
}

void PrintCommandLineOutput(const TCommandLine& line) {
  // stderr is unbuffered by the C standard, so only stdout needs the flush.
  if (!line.Output.isEmpty()) std::fputs(line.Output.toLocal8Bit().constData(), stdout);
  if (!line.Error.isEmpty()) std::fprintf(stderr, "%s\n", line.Error.toLocal8Bit().constData());
  std::fflush(stdout);
}
