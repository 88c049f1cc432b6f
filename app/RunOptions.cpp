/*
 * Declares the command-line options of a run without a window and turns their parsed values into a
 * TRunOptions, or into the text of the first error. AddRunOptions registers every option on a
 * QCommandLineParser under the names held in the constants below. After the parser has parsed,
 * ReadRunOptions reads them back in a fixed order, with WholeNumber bounding every count and
 * ReadPlanOptions taking over the --plan case. Checks that hold for the window too (--timeout,
 * --log, --expect-ready, --no-status) come before the run-only ones, which are refused unless
 * --port, --job or --plan asks for a run.
 */
#include "RunOptions.h"

#include <QCommandLineOption>
#include <QStringList>

#include "Controls.h"
#include "IoError.h"
#include "SendBytes.h"
#include "SocketPrinter.h"

namespace {

// Option names without their dashes: each is declared in AddRunOptions and queried through the
// same constant, so changing one here changes both the flag and every lookup of it.
const QString kPort = QStringLiteral("port");
const QString kBaud = QStringLiteral("baud");
const QString kLine = QStringLiteral("line");
const QString kFlow = QStringLiteral("flow");
const QString kJob = QStringLiteral("job");
const QString kText = QStringLiteral("text");
const QString kLines = QStringLiteral("lines");
const QString kCycles = QStringLiteral("cycles");
const QString kForever = QStringLiteral("forever");
const QString kInterval = QStringLiteral("interval");
const QString kLog = QStringLiteral("log");
const QString kExpectReady = QStringLiteral("expect-ready");
const QString kNoStatus = QStringLiteral("no-status");
const QString kFile = QStringLiteral("file");
const QString kHex = QStringLiteral("hex");
const QString kMonitor = QStringLiteral("monitor");
const QString kTimeout = QStringLiteral("timeout");
const QString kPlan = QStringLiteral("plan");
const QString kJunit = QStringLiteral("junit");
const QString kOperator = QStringLiteral("operator");

// A whole number in [low, high], digits only.
std::optional<std::int64_t> WholeNumber(const QString& text, std::int64_t low, std::int64_t high) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  // The first character must be a digit, so text such as "-5" or "+5", which toLongLong parses, is
  // refused here; isEmpty is tested before at(0), which needs a character. Example: "020" with
  // bounds 1 and 600 gives 20, while "0" and "1.5" give nothing.
  if (!ok || text.isEmpty() || !text.at(0).isDigit() || value < low || value > high) return {};
  return value;
}

// --plan, --junit and --operator; the ports, the line and the log are read as for a job.
QString ReadPlanOptions(const QCommandLineParser& parser, TRunOptions& o) {
  // A plan replaces the job, so --job is refused outright, and the loop below names the first of
  // the job-only options that is set, in the order listed.
  if (parser.isSet(kJob)) return QStringLiteral("--plan and --job exclude each other");
  for (const QString& name : {kFile, kHex, kCycles, kForever, kInterval, kMonitor}) {
    if (parser.isSet(name)) return QStringLiteral("--%1 does not go with --plan").arg(name);
  }
  o.PlanPath = parser.value(kPlan).toStdString();
  if (o.PlanPath.empty()) return QStringLiteral("--plan needs a file name");
  if (parser.isSet(kJunit)) {
    o.JunitPath = parser.value(kJunit).toStdString();
    if (o.JunitPath.empty()) return QStringLiteral("--junit needs a file name");
  }
  o.Operator = parser.isSet(kOperator);
  // Job is set to "plan" so that the check of job names in ReadRunOptions, which runs after this,
  // accepts it.
  o.Job = "plan";
  return {};
}

}  // namespace

// Registers each option with its help text and value name on the parser, which must happen before
// the parser parses; options without a value name (--forever, --expect-ready, --no-status,
// --operator) take no argument.
void AddRunOptions(QCommandLineParser& parser) {
  parser.addOptions({
      {kPort,
       QStringLiteral("Run a job without a window on port NAME, as typed in the window: COMn "
                      "or a tty through the serial link; LPTn, a device, an existing file, a "
                      "FIFO or socket://HOST[:PORT] through the parallel writer; file:PATH "
                      "writes a file, creating it when missing. Given several times, every "
                      "port runs the job at once, each on its own."),
       QStringLiteral("NAME")},
      {kBaud, QStringLiteral("Baud rate of a serial port (9600)."), QStringLiteral("N")},
      {kLine,
       QStringLiteral("Data bits (5-8), parity (N, O, E, M, S) and stop bits (1, 2) of a "
                      "serial port, as 8N1 or 7E2; 8N1 when only --flow is given. Without "
                      "either: 8 data bits, space parity, 1 stop bit, no flow control."),
       QStringLiteral("DPS")},
      {kFlow,
       QStringLiteral("Flow control of a serial port: none, rtscts, xonxoff or dtrdsr (which "
                      "Linux cannot do; the open fails and says what to wire instead)."),
       QStringLiteral("rtscts|xonxoff|dtrdsr|none")},
      {kJob,
       QStringLiteral("The job: text, batch, kick (the drawer), file (the bytes of --file), "
                      "hex (the bytes of --hex) or status (ask the printer its state, print "
                      "nothing; exit 0 when it can print). With --cycles or --forever, batch "
                      "runs the continuous mode's cycles; file and hex send their bytes each "
                      "cycle."),
       QStringLiteral("text|batch|kick|file|hex|status")},
      {kFile,
       QStringLiteral("Send the bytes of FILE (- for standard input) exactly as they are; at "
                      "most 64 MiB."),
       QStringLiteral("FILE|-")},
      {kHex, QStringLiteral("Send the bytes written as hex pairs, spaces optional: \"1B 40 0A\"."),
       QStringLiteral("HEX")},
      {kMonitor,
       QStringLiteral("Append every burst sent and received on the links to FILE (- for "
                      "standard output), one JSON record each (\"kind\":\"sent\" or "
                      "\"received\"); a sent burst shows its first 256 bytes."),
       QStringLiteral("FILE|-")},
      {kText,
       QStringLiteral("Print the UTF-8 text of FILE (- for standard input, at most 64 MiB) "
                      "instead of the default text."),
       QStringLiteral("FILE|-")},
      {kLines, QStringLiteral("Entries of a batch or cycle, 1 to 999999 (20)."),
       QStringLiteral("N")},
      {kCycles, QStringLiteral("Run K cycles, 1 to 1000000000."), QStringLiteral("K")},
      {kForever, QStringLiteral("Run cycles until Ctrl-C or SIGTERM.")},
      {kInterval, QStringLiteral("Seconds between cycles, 0 to 999999 (20)."),
       QStringLiteral("SEC")},
      {kLog,
       QStringLiteral("Append one JSON record per job and cycle to FILE (- for standard "
                      "output); a run without a window writes them to standard output."),
       QStringLiteral("FILE|-")},
      {kExpectReady,
       QStringLiteral("A job or cycle whose printer does not answer its status request, or "
                      "answers that it cannot print, fails.")},
      {kNoStatus,
       QStringLiteral("Send no status request after a job (for a device that is no ESC/POS "
                      "printer).")},
      {kTimeout,
       QStringLiteral("Seconds a printer may take nothing before its job or cycle fails, on "
                      "every link (1-600; 10). In the window, for this run only."),
       QStringLiteral("SECONDS")},
      {kPlan,
       QStringLiteral("Run the test plan FILE (YAML) on every --port, or on the plan's port: "
                      "one JSON line per step, then the totals; exit 0 when every step passed."),
       QStringLiteral("FILE")},
      {kJunit, QStringLiteral("With --plan, write a JUnit XML report to FILE."),
       QStringLiteral("FILE")},
      {kOperator,
       QStringLiteral("With --plan, read the answers to its prompts from the terminal.")},
  });
}

// Checks and copies the options one by one and returns at the first error, leaving the fields read
// before it filled in; an empty return means every given option is valid.
QString ReadRunOptions(const QCommandLineParser& parser, TRunOptions& o) {
  // Any of --port, --job or --plan turns this into a run without a window; --junit and --operator
  // are checked next whether or not a run is asked for.
  o.Requested = parser.isSet(kPort) || parser.isSet(kJob) || parser.isSet(kPlan);
  for (const QString& name : {kJunit, kOperator}) {
    if (parser.isSet(name) && !parser.isSet(kPlan))
      return QStringLiteral("--%1 needs --plan").arg(name);
  }
  o.ExpectReady = parser.isSet(kExpectReady);
  o.NoStatus = parser.isSet(kNoStatus);
  if (o.ExpectReady && o.NoStatus)
    return QStringLiteral("--expect-ready and --no-status exclude each other");
  if (parser.isSet(kLog)) {
    o.LogPath = parser.value(kLog).toStdString();
    if (o.LogPath.empty()) return QStringLiteral("--log needs a file name or -");
  }
  if (parser.isSet(kMonitor)) {
    o.MonitorPath = parser.value(kMonitor).toStdString();
    if (o.MonitorPath.empty()) return QStringLiteral("--monitor needs a file name or -");
  }
  // The time-out is read even without a run, since the window takes it too; e.g. "30" gives 30,
  // while "0", "601" or "1.5" return the error.
  if (parser.isSet(kTimeout)) {
    const auto seconds = WholeNumber(parser.value(kTimeout), kMinTimeoutSec, kMaxTimeoutSec);
    if (!seconds)
      return QStringLiteral("--timeout takes 1 to 600 seconds, not '%1'")
          .arg(parser.value(kTimeout));
    o.TimeoutSec = static_cast<std::int32_t>(*seconds);
  }
  // Without a run, options only a run uses are errors, named in the order listed; --log,
  // --timeout, --expect-ready and --no-status pass on to the window.
  if (!o.Requested) {
    for (const QString& name : {kBaud, kLine, kFlow, kText, kLines, kCycles, kForever, kInterval,
                                kFile, kHex, kMonitor}) {
      if (parser.isSet(name)) return QStringLiteral("--%1 needs --port and --job").arg(name);
    }
    return {};
  }
  // Without --plan a run needs --port with a non-empty value; --plan alone may go without any
  // --port.
  if (!parser.isSet(kPlan) && (!parser.isSet(kPort) || parser.value(kPort).isEmpty()))
    return QStringLiteral("--job needs --port NAME");
  o.Ports = parser.values(kPort);
  for (qsizetype i = 0; i < o.Ports.size(); ++i) {
    if (o.Ports[i].isEmpty()) return QStringLiteral("--port needs a NAME");
    // indexOf finds the first equal name, so a repeat is caught at its own index: for COM1, LPT1,
    // COM1 the check fails at index 2, where indexOf gives 0. Names are compared exactly as typed.
    if (o.Ports.indexOf(o.Ports[i]) != i)
      return QStringLiteral("--port '%1' is given twice").arg(o.Ports[i]);
    // A network printer's name that cannot be one is the caller's mistake, as any bad value.
    try {
      // Each name goes through ParseSocketName, and a TIoError thrown by it becomes this usage
      // error instead of leaving the option parsing; the result itself is dropped.
      ParseSocketName(o.Ports[i].toStdString());
    } catch (const TIoError&) {
      return QStringLiteral("--port '%1' is no socket://HOST[:PORT] with a PORT from 1 to 65535")
          .arg(o.Ports[i]);
    }
  }
  if (parser.isSet(kPlan)) {
    if (const QString why = ReadPlanOptions(parser, o); !why.isEmpty()) return why;
  } else if (!parser.isSet(kJob)) {
    return QStringLiteral("--port needs --job text|batch|kick|file|hex|status");
  }
  // A --job given twice is refused even with equal values, rather than one of them winning.
  if (parser.values(kJob).size() > 1) return QStringLiteral("--job is given twice");
  if (!parser.isSet(kPlan)) o.Job = parser.value(kJob).toStdString();
  if (o.Job != "plan" && o.Job != "text" && o.Job != "batch" && o.Job != "kick" &&
      o.Job != "file" && o.Job != "hex" && o.Job != "status")
    return QStringLiteral("--job takes text, batch, kick, file, hex or status, not '%1'")
        .arg(parser.value(kJob));
  // Both directions fail: --file without --job file, and --job file without --file; the same rule
  // holds for --hex just below.
  if (parser.isSet(kFile) != (o.Job == "file"))
    return QStringLiteral("--job file and --file FILE go together");
  if (parser.isSet(kHex) != (o.Job == "hex"))
    return QStringLiteral("--job hex and --hex BYTES go together");
  if (parser.isSet(kFile)) {
    o.FilePath = parser.value(kFile);
    if (o.FilePath->isEmpty()) return QStringLiteral("--file needs a file name or -");
  }
  // HexTextBytes also refuses text that holds no pairs at all, so a --hex that passes yields at
  // least one byte; its reason is prefixed with the option name.
  if (parser.isSet(kHex)) {
    QString why;
    const std::optional<std::string> bytes = HexTextBytes(parser.value(kHex), &why);
    if (!bytes) return QStringLiteral("--hex: ") + why;
    o.HexBytes = *bytes;
  }
  // --no-status is refused for a status job, whose whole work is asking the printer its state.
  if (o.Job == "status" && parser.isSet(kNoStatus))
    return QStringLiteral("--job status and --no-status exclude each other");
  if (parser.isSet(kBaud)) {
    const auto baud = WholeNumber(parser.value(kBaud), kMinBaud, kMaxBaud);
    if (!baud)
      return QStringLiteral("--baud takes a whole number from %1 to %2, not '%3'")
          .arg(kMinBaud)
          .arg(kMaxBaud)
          .arg(parser.value(kBaud));
    o.Baud = static_cast<std::int32_t>(*baud);
    // BaudGiven records that --baud was set, which Baud alone cannot show since it starts at 9600
    // and 9600 may also be given.
    o.BaudGiven = true;
  }
  if (parser.isSet(kLine) || parser.isSet(kFlow)) {
    // The settings start from a default TLineSettings; --line replaces the whole frame and --flow
    // then overwrites only Flow, so --flow alone keeps the default frame.
    TLineSettings line;
    if (parser.isSet(kLine)) {
      const std::optional<TLineSettings> frame = ParseFrame(parser.value(kLine).toStdString());
      if (!frame)
        return QStringLiteral(
                   "--line takes data bits 5-8, parity N, O, E, M or S and stop bits "
                   "1 or 2, as 8N1, not '%1'")
            .arg(parser.value(kLine));
      line = *frame;
    }
    if (parser.isSet(kFlow)) {
      const std::optional<TFlow> flow = ParseFlow(parser.value(kFlow).toStdString());
      if (!flow)
        return QStringLiteral("--flow takes none, rtscts, xonxoff or dtrdsr, not '%1'")
            .arg(parser.value(kFlow));
      line.Flow = *flow;
    }
    o.Line = line;
  }
  if (parser.isSet(kText)) o.TextPath = parser.value(kText);
  if (parser.isSet(kLines)) {
    const auto lines = WholeNumber(parser.value(kLines), 1, 999999);
    if (!lines)
      return QStringLiteral("--lines takes 1 to 999999, not '%1'").arg(parser.value(kLines));
    o.Lines = static_cast<std::int32_t>(*lines);
  }
  if (parser.isSet(kCycles)) {
    const auto cycles = WholeNumber(parser.value(kCycles), 1, kMaxCycles);
    if (!cycles)
      return QStringLiteral("--cycles takes 1 to %1, not '%2'")
          .arg(kMaxCycles)
          .arg(parser.value(kCycles));
    o.Cycles = *cycles;
  }
  // Since a valid --cycles is at least 1, Cycles > 0 exactly when --cycles was given, which lets
  // this line test both options together.
  o.Forever = parser.isSet(kForever);
  if (o.Forever && o.Cycles > 0) return QStringLiteral("--cycles and --forever exclude each other");
  if (parser.isSet(kInterval)) {
    const auto interval = WholeNumber(parser.value(kInterval), 0, 999999);
    if (!interval)
      return QStringLiteral("--interval takes 0 to 999999 seconds, not '%1'")
          .arg(parser.value(kInterval));
    o.IntervalSec = static_cast<std::int32_t>(*interval);
  }
  // Repeating applies only to batch, file and hex; text, kick and status fail here, and a plan
  // never reaches this with cycles, since ReadPlanOptions refused them.
  if ((o.Forever || o.Cycles > 0) && o.Job != "batch" && o.Job != "file" && o.Job != "hex")
    return QStringLiteral("--cycles and --forever need --job batch, file or hex");
  return {};
}
