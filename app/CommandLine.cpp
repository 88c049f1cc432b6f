#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "CodeSet.h"

namespace {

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
    "      --interval 10 --log soak.jsonl";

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
  parser.addOptions({help, version, codePage});
  AddRunOptions(parser);

  TCommandLine line;
  const QString program = QCoreApplication::applicationName();
  const auto fail = [&](const QString& message) {
    line.ExitStatus = 2;
    line.Error = program + QStringLiteral(": ") + message +
                 QStringLiteral("\nTry '%1 --help' for more.").arg(program);
    return line;
  };

  const bool parsed = parser.parse(arguments);
  if (parser.isSet(help)) {
    line.ExitStatus = 0;
    // Without an application object the parser cannot know the program's name.
    line.Output = parser.helpText().replace(QStringLiteral("<executable_name>"), program);
    return line;
  }
  if (parser.isSet(version)) {
    line.ExitStatus = 0;
    line.Output = program + u' ' + QCoreApplication::applicationVersion() + u'\n';
    return line;
  }
  const bool run = parser.isSet(QStringLiteral("port")) || parser.isSet(QStringLiteral("job"));
  if (!parsed &&
      !(qtOptionsLeft && !run && parser.errorText().startsWith(QStringLiteral("Unknown option"))))
    return fail(parser.errorText());
  if ((!qtOptionsLeft || run) && !parser.positionalArguments().isEmpty())
    return fail(
        QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  if (parser.isSet(codePage)) {
    const std::string name = parser.value(codePage).toStdString();
    if (!IsKnownCodePage(name))
      return fail(QStringLiteral("unknown code page '%1'").arg(parser.value(codePage)));
    line.CodePage = name;
  }
  if (const QString error = ReadRunOptions(parser, line.Run); !error.isEmpty()) return fail(error);
  return line;
}

void PrintCommandLineOutput(const TCommandLine& line) {
  if (!line.Output.isEmpty()) std::fputs(line.Output.toLocal8Bit().constData(), stdout);
  if (!line.Error.isEmpty()) std::fprintf(stderr, "%s\n", line.Error.toLocal8Bit().constData());
  std::fflush(stdout);
}
