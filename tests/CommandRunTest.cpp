// The program without a window: each job sends the bytes of the window's job, the records and
// totals it writes, its exit status and its stop on a signal; and in the window, the totals line
// and the log.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QProcess>

#include "CodeSet.h"
#include "CommandRun.h"
#include "FormFixture.h"
#include "JobLog.h"
#include "Payloads.h"
#include "PortLock.h"
#include "SendBytes.h"
#include "SoakLine.h"

namespace {

// What one run of the program left behind.
struct TRun {
  // Stays -1 unless the process exits by itself. A run that catches a signal and exits with its
  // own code still counts as a normal exit.
  int status = -1;
  std::vector<std::string> records;  // standard output, line by line
  std::string errors;
};

QStringList Arguments(std::initializer_list<std::string> args) {
  QStringList list;
  for (const std::string& a : args) list << QString::fromStdString(a);
  return list;
}

// The child gets an environment with only PATH and LSAN_OPTIONS, so nothing else from the test's
// environment reaches it. VP_LSAN_SUPPRESSIONS is joined to a literal here, so it must be a string
// literal.
QProcess* Start(QProcess& process, const QStringList& args) {
  QProcessEnvironment env;
  env.insert("PATH", qEnvironmentVariable("PATH"));
  env.insert("LSAN_OPTIONS", "suppressions=" VP_LSAN_SUPPRESSIONS);
  process.setProcessEnvironment(env);
  process.start(VP_PROGRAM, args);
  return &process;
}

TRun Finish(QProcess& process) {
  TRun run;
  // Waits up to 60 seconds. Both streams are read only after the process has ended.
  EXPECT_TRUE(process.waitForFinished(60000));
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // Output ending in a newline leaves an empty last piece after the split. Empty pieces are
  // dropped, so records holds exactly the written lines.
  for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
    if (!line.isEmpty()) run.records.push_back(line.toStdString());
  run.errors = process.readAllStandardError().toStdString();
  return run;
}

TRun RunProgram(const QStringList& args) {
  QProcess process;
  Start(process, args);
  return Finish(process);
}

bool Has(const std::string& record, const std::string& part) {
  return record.find(part) != std::string::npos;
}

// The next search starts one character past the last match, so overlapping matches count: "aa" in
// "aaaa" gives 3. For "\n" this is the number of lines.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Creates the file or empties it, then writes the bytes unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The window, the scratch folder dir_, the window's pty and the click helpers come from FormTest.
class CommandRunTest : public FormTest {
 protected:
  // The same text in the window and in the file the command line reads.
  std::string UseText(const QString& text) {
    // The file gets the text's UTF-8 bytes in binary mode, so the window and the command line
    // convert the same bytes.
    form->Memo1->setPlainText(text);
    const std::string path = dir_ / "text.txt";
    std::ofstream(path, std::ios::binary) << text.toStdString();
    return path;
  }
  // These arguments are shared by each comparison with the window. The tests set the window's
  // SpinEdit1 to the same 3 that goes as --lines.
  QStringList Common(const std::string& port, const std::string& job, const std::string& text) {
    return Arguments(
        {"--port", port, "--job", job, "--text", text, "--lines", "3", "--codepage", CodePage()});
  }
};

TEST_F(CommandRunTest, EachJobSendsTheWindowsBytesThroughTheSamePortLink) {
  // The text holds a character outside ASCII, so the code page conversion shows in the bytes
  // compared.
  const std::string text = UseText(QString::fromUtf8("abc \xc3\xa4\nsecond line\n"));
  form->SpinEdit1->setValue(3);
  UsePty();
  // For each job, the window's serial button and its file button, clicked in turn.
  const struct {
    const char *job, *comButton, *lptButton;
  } jobs[] = {{"text", "BitBtn1", "BitBtn3"},
              {"kick", "Button1", "Button2"},
              {"batch", "BitBtn5", "BitBtn4"}};
  // The window holds the fixture's pty, so the command line gets a second one.
  TTestPty other;  // the command line's own serial port, while the window holds the first
  other.CloseSlave();
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.job);
    Click(j.comButton);
    // The window's serial bytes are taken before the file job, so each job's bytes are compared on
    // their own.
    const std::string windowSerial = pty.ReadUntilQuiet();
    const std::string windowFile = dir_ / (std::string("window-") + j.job);
    // The window's file job writes to this path, which the command line's file job is then
    // compared against.
    form->ComboBox3->setEditText(QString::fromStdString(windowFile));
    Click(j.lptButton);

    // The slave's terminal settings are taken before the run and compared after it. The program
    // must put back any setting it changed.
    const termios before = other.SlaveSettings();
    TRun serial = RunProgram(Common(other.Link(), j.job, text));
    EXPECT_EQ(serial.status, 3) << serial.errors;  // all sent; nobody answers on this pty
    EXPECT_EQ(other.ReadUntilQuiet(), windowSerial);
    const termios after = other.SlaveSettings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the port was not put back";

    const std::string cliFile = dir_ / (std::string("cli-") + j.job);
    // The "file:" prefix makes the port a plain file, so the exact bytes can be compared.
    TRun lpt = RunProgram(Common("file:" + cliFile, j.job, text));
    EXPECT_EQ(lpt.status, 0) << lpt.errors;
    EXPECT_EQ(ReadFile(cliFile), ReadFile(windowFile));
    // One job record and one totals record.
    ASSERT_EQ(lpt.records.size(), 2u);
    EXPECT_TRUE(Has(lpt.records[0], "\"kind\":\"job\"")) << lpt.records[0];
    // The comma after the name makes the match exact, so "text" cannot match a longer job name.
    EXPECT_TRUE(Has(lpt.records[0], std::string("\"job\":\"") + j.job + "\",")) << lpt.records[0];
    EXPECT_TRUE(Has(lpt.records[0], "\"port\":\"file:" + cliFile)) << lpt.records[0];
    EXPECT_TRUE(Has(lpt.records[0], "\"bytes\":" + std::to_string(ReadFile(windowFile).size())));
    EXPECT_TRUE(Has(lpt.records[1], "\"kind\":\"totals\"")) << lpt.records[1];
    EXPECT_TRUE(Has(lpt.records[1], "\"jobs\":1,\"failed\":0")) << lpt.records[1];
  }
}

TEST_F(CommandRunTest, CyclesSendTheContinuousModesBytes) {
  const std::string text = UseText("abc\n");
  form->SpinEdit1->setValue(3);
  UsePty();
  QTest::mouseClick(Button("BitBtn7"), Qt::LeftButton);  // the serial mode: one cycle, then 20 s
  const std::string batch = CycleHeader() + NumberedLine(2, "abc\r\n") + NumberedLine(3, "abc\r\n");
  const std::string cycle = pty.ReadUntilQuiet();  // and whatever follows it, such as a request
  // Only the start is compared, because the window may send more after the cycle.
  EXPECT_EQ(cycle.substr(0, batch.size()), batch);
  QTest::mouseClick(Button("BitBtn7"), Qt::LeftButton);

  TTestPty other;
  other.CloseSlave();
  QStringList args = Common(other.Link(), "batch", text);
  // With --interval 0, the three cycles follow each other with no wait.
  args << "--cycles"
       << "3"
       << "--interval"
       << "0";
  TRun run = RunProgram(args);
  EXPECT_EQ(run.status, 3) << run.errors;  // all sent; nobody answers on this pty
  // The whole of the window's cycle, whatever followed it included, is expected three times over.
  EXPECT_EQ(other.ReadUntilQuiet(), cycle + cycle + cycle);
  // Three cycle records, then the totals.
  ASSERT_EQ(run.records.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Has(run.records[i], "\"kind\":\"cycle\"")) << run.records[i];
    // For the first cycle this expects "\"cycle\":1,\"lines\":3,".
    EXPECT_TRUE(Has(run.records[i], "\"cycle\":" + std::to_string(i + 1) + ",\"lines\":3,"));
  }
  // The totals add up three cycles of 3 lines, 9 in all. The bytes are 3 times the header and two
  // lines only, so whatever follows the lines in each cycle is not counted.
  EXPECT_TRUE(Has(run.records[3], "\"jobs\":3,\"failed\":0,\"lines\":9,\"bytes\":" +
                                      std::to_string(3 * batch.size())))
      << run.records[3];
}

TEST_F(CommandRunTest, ExitStatusSaysWhetherEveryJobSucceeded) {
  const std::string fifo = dir_ / "fifo";
  // A FIFO with a reader already open, so a usage error that wrote to it would leave bytes there.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the open succeed with no writer yet, and lets the later read return at once.
  TUniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const std::string missing = dir_ / "no-such-folder/printer";
  // Status 1 rows are failures found while running and say so in the last record. Status 2 rows
  // are usage errors and say so on standard error.
  const struct {
    QStringList args;
    int status;
    const char* says;  // in the last record, or on standard error for a usage error
  } cases[] = {
      {Arguments({"--port", missing, "--job", "text"}), 1, "\"failed\":1,"},
      // A name that names nothing is no file to be made: said before anything is sent.
      {Arguments({"--port", missing, "--job", "batch", "--cycles", "2", "--interval", "0"}), 1,
       "\"jobs\":1,\"failed\":1,"},
      {Arguments({"--port", dir_ / "nothere", "--job", "text"}), 1,
       "\"lastReason\":\"No such device\""},
      {Arguments(
           {"--port", "file:" + missing, "--job", "batch", "--cycles", "2", "--interval", "0"}),
       1, "\"lastReason\":\"No such folder\""},
      {Arguments({"--port", dir_ / "ttyUSB9", "--job", "kick"}), 1, "9600,n,8,1 open error"},
      {Arguments(
           {"--port", dir_ / "ttyUSB9", "--job", "kick", "--line", "7e2", "--flow", "rtscts"}),
       1, "9600,e,7,2,rts/cts open error"},
      {Arguments({"--port", dir_ / "ttyUSB9", "--job", "kick", "--flow", "xonxoff"}), 1,
       "9600,n,8,1,xon/xoff open error"},
      {Arguments({"--port", fifo, "--job", "text", "--line", "9N1"}), 2, "--line takes"},
      {Arguments({"--port", fifo, "--job", "text", "--flow", "hardware"}), 2, "--flow takes"},
      {Arguments({"--line", "8N1"}), 2, "--line needs --port"},
      {Arguments({"--port", fifo, "--job", "print"}), 2,
       "--job takes text, batch, kick, file, hex or status"},
      {Arguments({"--port", fifo, "--job", "hex", "--hex", "1B 4G"}), 2,
       "--hex: 'G' at position 5 is no hex digit"},
      {Arguments({"--port", fifo, "--job", "hex", "--hex", "1B 40 0"}), 2,
       "--hex: The last pair lacks its second digit"},
      {Arguments({"--port", fifo, "--job", "file"}), 2, "--job file and --file FILE go together"},
      {Arguments({"--port", fifo, "--job", "text", "--file", fifo}), 2, "go together"},
      {Arguments({"--port", fifo, "--job", "file", "--file", dir_ / "none"}), 2,
       "The file cannot be opened: No such file or directory"},
      {Arguments({"--port", fifo, "--port", fifo, "--job", "text"}), 2, "is given twice"},
      {Arguments({"--port", fifo, "--job", "status", "--cycles", "2"}), 2, "need --job batch"},
      {Arguments({"--port", fifo, "--job", "text", "--monitor", dir_ / "none/m"}), 2,
       "cannot open the monitor"},
      {Arguments({"--port", fifo, "--job", "text", "--lines", "0"}), 2, "--lines takes"},
      {Arguments({"--port", fifo, "--job", "text", "--cycles", "2"}), 2, "need --job batch"},
      {Arguments({"--port", fifo, "--job", "batch", "--cycles", "2", "--forever"}), 2, "exclude"},
      {Arguments({"--port", fifo, "--job", "text", "--baud", "fast"}), 2, "--baud takes"},
      {Arguments({"--port", fifo, "--job", "text", "--baud", "7"}), 2, "--baud takes"},
      {Arguments({"--port", "socket://127.0.0.1:99999", "--job", "text"}), 2,
       "PORT from 1 to 65535"},
      {Arguments({"--port", "socket://127.0.0.1:0", "--job", "text"}), 2, "PORT from 1 to 65535"},
      {Arguments({"--port", "socket://[::1", "--job", "text"}), 2, "is no socket://HOST[:PORT]"},
      {Arguments({"--port", fifo, "--job", "text", "--verbose", "--monitor", dir_ / "m"}), 2,
       "--verbose and --monitor"},
      {Arguments({"--port", fifo, "--job", "text", "--interval", "-1"}), 2, "--interval takes"},
      {Arguments({"--port", fifo, "--job", "text", "--timeout", "0"}), 2, "--timeout takes"},
      {Arguments({"--port", fifo, "--job", "text", "--timeout", "601"}), 2, "--timeout takes"},
      {Arguments({"--port", fifo, "--job", "text", "--timeout", "1.5"}), 2, "--timeout takes"},
      {Arguments({"--port", fifo, "--job", "text", "--timeout", "+5"}), 2, "--timeout takes"},
      {Arguments({"--port", fifo, "--job", "text", "--no-such"}), 2, "Unknown option"},
      {Arguments({"--port", fifo, "--job", "text", "--text", dir_ / "none"}), 2,
       "The file cannot be opened: No such file or directory"},
      {Arguments({"--port", fifo, "--job", "text", "--log", dir_ / "none/log"}), 2,
       "cannot open the log"},
      {Arguments({"--port", fifo}), 2, "--port needs --job"},
      {Arguments({"--job", "kick"}), 2, "--job needs --port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const TRun run = RunProgram(c.args);
    EXPECT_EQ(run.status, c.status) << run.errors;
    // A usage error writes no record and nothing to the port.
    if (c.status == 2) {
      EXPECT_TRUE(run.records.empty());
      EXPECT_TRUE(Has(run.errors, c.says)) << run.errors;
      char byte;
      // An empty FIFO gives 0 with no writer, or -1 with a writer still open, under O_NONBLOCK.
      // Only a byte read makes this fail.
      EXPECT_LE(::read(reader.Get(), &byte, 1), 0) << "a usage error wrote to the port";
    } else {
      // A failed run still writes records. The first says the job failed for a "No such ..."
      // reason, and the last holds the totals part.
      ASSERT_FALSE(run.records.empty());
      EXPECT_TRUE(Has(run.records.back(), c.says)) << run.records.back();
      EXPECT_TRUE(Has(run.records.front(), "\"ok\":false")) << run.records.front();
      EXPECT_TRUE(Has(run.records.front(), "\"reason\":\"No such ")) << run.records.front();
    }
  }
  // A port name without "file:" that names nothing must not be created as a file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nothere")) << "a missing port became a file";
}

// --verbose: each burst on the serial link, out and back, a line on standard error with what it
// is; the records on standard output stay as they are.
TEST_F(CommandRunTest, VerboseSaysEachRequestAndAnswer) {
  TTestPty printerPty;
  printerPty.CloseSlave();
  // The printer gives the same answer byte to every request. The program reads it as "ready", as
  // the checks below expect.
  TAnsweringPrinter printer(printerPty, [](int) -> std::optional<unsigned char> { return 0x12; });
  const std::string text = UseText("abc\n");
  const TRun run = RunProgram(Arguments({"--port", printerPty.Link(), "--job", "text", "--text",
                                         text, "--codepage", CodePage(), "--verbose"}));
  EXPECT_EQ(run.status, 0) << run.errors;
  const std::string prefix = "vantrel-print-demo: " + printerPty.Link() + ": ";
  // The text "abc\n" goes out as 61 62 63 0D 0A and then a further 0A, which makes the 6 bytes.
  EXPECT_TRUE(Has(run.errors, prefix + "sent 6 bytes: 61 62 63 0D 0A 0A\n")) << run.errors;
  EXPECT_TRUE(Has(run.errors, "10 04 01 10 04 02 10 04 03 10 04 04 (status request 1 2 3 4)"))
      << run.errors;
  EXPECT_TRUE(Has(run.errors, prefix + "received ")) << run.errors;
  EXPECT_TRUE(Has(run.errors, "(status answer: ready)")) << run.errors;
  // --verbose writes only to standard error.
  EXPECT_EQ(run.records.size(), 2u);  // the job and the totals, as without it
}

TEST_F(CommandRunTest, ASignalStopsAfterTheLineAndWritesTheTotals) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TTestPty port;
    port.CloseSlave();
    const termios before = port.SlaveSettings();
    const std::string log = dir_ / ("log" + std::to_string(signal));
    QProcess process;
    // --forever with a 600 second interval leaves the program waiting after its first cycle. The
    // signal comes during that wait.
    Start(process, Arguments({"--port", port.Link(), "--job", "batch", "--lines", "2", "--forever",
                              "--interval", "600", "--log", log}));
    const std::string cycle = CycleHeader() + NumberedLine(2, DefaultPrintText());
    // Reading exactly one cycle confirms the first cycle went out before the signal.
    ASSERT_EQ(port.Read(cycle.size()), cycle);
    // Waits until the log holds a whole record, so the cycle record is written before the signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(log).find('\n') != std::string::npos; }));
    ::kill(static_cast<pid_t>(process.processId()), signal);
    TRun run = Finish(process);
    // For example 143 for SIGTERM (15) and 130 for SIGINT (2).
    EXPECT_EQ(run.status, 128 + signal) << run.errors;  // as a shell tells a run cut short
    EXPECT_TRUE(run.records.empty());                   // the log took them
    const std::string records = ReadFile(log);
    EXPECT_TRUE(Has(records, "\"kind\":\"cycle\"")) << records;
    EXPECT_TRUE(Has(records, "\"jobs\":1,\"failed\":0,\"lines\":2,")) << records;
    EXPECT_TRUE(Has(records, "\"stopped\":true")) << records;
    const termios after = port.SlaveSettings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the port was not put back";
  }
}

// Every thread a run may start (the monitor's writer, one per port, the ports' own) starts with
// the signals blocked, so a signal reaches the run's watch and never ends the process by its
// default action: the totals are written and the ports put back.
TEST_F(CommandRunTest, ASignalToARunWithEveryThreadWritesTheTotalsAndPutsThePortsBack) {
  // One test for a run that starts every kind of thread: a serial port, a file port, the log and
  // the monitor.
  TTestPty port;
  port.CloseSlave();
  const termios before = port.SlaveSettings();
  // The device path loses its leading "/dev/" and its slashes become underscores. "/dev/pts/3"
  // would give "pts_3", and so the lock "LCK..pts_3" in the first lock folder.
  std::string device = port.Device().substr(5);
  std::replace(device.begin(), device.end(), '/', '_');
  const std::string lock = TUucpLock::Folders().front() + "/LCK.." + device;
  const std::string log = dir_ / "log";
  const std::string file = dir_ / "out";
  QProcess process;
  Start(process, Arguments({"--port", port.Link(), "--port", "file:" + file, "--job", "batch",
                            "--lines", "2", "--forever", "--interval", "600", "--log", log,
                            "--monitor", dir_ / "monitor"}));
  const std::string cycle = CycleHeader() + NumberedLine(2, DefaultPrintText());
  ASSERT_EQ(port.Read(cycle.size()), cycle);
  // Two cycle records, one per port, show that both ports' threads are running. The wait lasts up
  // to 30 seconds.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return CountOf(ReadFile(log), "\"kind\":\"cycle\"") == 2; }, 30000));
  // The serial port's lock is held while the run goes on.
  EXPECT_TRUE(std::filesystem::exists(lock)) << lock;
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  const TRun run = Finish(process);
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.errors;
  const std::string records = ReadFile(log);
  // A totals record for each of the two ports, then one overall record.
  EXPECT_EQ(CountOf(records, "{\"kind\":\"totals\""), 2u) << records;
  EXPECT_TRUE(Has(records, "{\"kind\":\"overall\"")) << records;
  EXPECT_TRUE(Has(ReadFile(dir_ / "monitor"), "\"kind\":\"sent\""));
  // The lock is taken away on the way out.
  EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
  const termios after = port.SlaveSettings();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the port was not put back";
}

// --file and --text read through the window's reader, whatever the source: at most 64 MiB, and
// a stream is cut off once it goes past, with nothing sent.
TEST_F(CommandRunTest, InputPastTheLimitIsAUsageErrorAndNothingIsSent) {
  const std::string tooLarge = "The input is too large to send: more than 64 MiB";
  const struct {
    // The count of zero bytes that head puts into the pipe. Rows with zero read /dev/zero by name
    // instead, which never ends.
    std::size_t piped;  // zero bytes through a pipe into standard input
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {100'000'000, {"--job", "file", "--file", "-"}, 2, "--file '-': "},
      {kSendFileLimit + 1, {"--job", "file", "--file", "-"}, 2, "--file '-': "},
      {kSendFileLimit, {"--job", "file", "--file", "-"}, 0, ""},
      {1000, {"--job", "file", "--file", "-"}, 0, ""},
      {0, {"--job", "file", "--file", "/dev/zero"}, 2, "--file '/dev/zero': "},
      {0, {"--job", "text", "--text", "/dev/zero"}, 2, "--text '/dev/zero': "},
      {100'000'000, {"--job", "text", "--text", "-"}, 2, "--text '-': "},
  };
  for (const auto& c : cases) {
    const std::string out = dir_ / "out";
    SCOPED_TRACE(std::to_string(c.piped) + " " + c.args.back());
    // --no-status keeps the program from asking the file port its state, which a file cannot
    // answer.
    QStringList args = Arguments({"--port", "file:" + out, "--no-status"});
    for (const std::string& a : c.args) args << QString::fromStdString(a);
    QProcess source;
    QProcess program;
    // head's standard output goes straight into the program's standard input.
    source.setStandardOutputProcess(&program);
    source.start("head", {"-c", QString::number(c.piped), "/dev/zero"});
    Start(program, args);
    const TRun run = Finish(program);
    // The source is waited for only after the program has ended.
    source.waitForFinished(60000);
    EXPECT_EQ(run.status, c.status) << run.errors;
    if (c.status == 2) {
      EXPECT_TRUE(Has(run.errors, c.says + tooLarge)) << run.errors;
      // No output file means the port was never opened.
      EXPECT_FALSE(std::filesystem::exists(out)) << "sent";
    } else {
      // Every piped zero byte reaches the file unchanged.
      EXPECT_EQ(ReadFile(out), std::string(c.piped, '\0'));
    }
    // Removed after each row, so the existence check in the next row starts from nothing.
    std::filesystem::remove(out);
  }
}

// Two names of one port are refused before anything is opened, naming both; names of two
// ports are not.
TEST_F(CommandRunTest, TheSamePortUnderTwoNamesIsAUsageError) {
  TTestPty pty;
  pty.CloseSlave();
  const std::string file = dir_ / "printer.txt";
  // The file exists and is empty, so the link has a target and any write to it would show.
  WriteFile(file, "");
  std::filesystem::create_symlink(file, dir_ / "link.txt");
  std::filesystem::create_directory(dir_ / "sub");
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each row gives two port names and whether they name one port. The socket rows show that a host
  // name's letter case is ignored, a missing port counts as 9100, and "09" counts as 9.
  const struct {
    std::string first, second;
    bool same;
  } cases[] = {
      {"file:" + dir_ / "new", "file:" + dir_ / "./new", true},
      {"file:" + dir_ / "new", "file:" + dir_ / "sub/../new", true},
      {"file:" + file, dir_ / "link.txt", true},
      {"file:" + file, "file:" + dir_ / "sub/../printer.txt", true},
      {fifo, dir_.Path().string() + "//fifo", true},
      {pty.Link(), pty.Device(), true},
      {"socket://LocalHost:9100", "socket://localhost", true},
      {"socket://127.0.0.1:09", "socket://127.0.0.1:9", true},
      {"file:" + dir_ / "new", "file:" + dir_ / "sub/new", false},
      {"file:" + dir_ / "new", "file:" + file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    const TRun run =
        RunProgram(Arguments({"--port", c.first, "--port", c.second, "--job", "kick"}));
    // Refused with exit status 2, naming both in the order given. Nothing is made or written.
    if (c.same) {
      EXPECT_EQ(run.status, 2) << run.errors;
      EXPECT_TRUE(
          Has(run.errors, "--port '" + c.first + "' and '" + c.second + "' are the same port"))
          << run.errors;
      EXPECT_TRUE(run.records.empty());
      EXPECT_FALSE(std::filesystem::exists(dir_ / "new")) << "a port was opened";
      EXPECT_EQ(ReadFile(file), "") << "a port was opened";
    } else {
      // Two different ports take the kick job.
      EXPECT_EQ(run.status, 0) << run.errors;
    }
    // Each row starts again with no "new" file and an empty printer.txt.
    std::filesystem::remove(dir_ / "new");
    std::filesystem::remove(dir_ / "sub/new");
    WriteFile(file, "");
  }
}

// A file cannot answer: asking it its state opens nothing, so makes nothing and empties nothing.
TEST_F(CommandRunTest, AskingAFileItsStateOpensNothing) {
  const std::string kept = dir_ / "kept.txt";
  WriteFile(kept, "receipt");
  // A file port named three ways: with "file:" and not there yet, with "file:" and already there,
  // and as a bare path.
  for (const std::string& port : {"file:" + dir_ / "new.txt", "file:" + kept, kept}) {
    SCOPED_TRACE(port);
    const TRun run = RunProgram(Arguments({"--port", port, "--job", "status"}));
    // Exit status 1 with a single record.
    EXPECT_EQ(run.status, 1) << run.errors;
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_TRUE(Has(run.records[0], "A file or FIFO cannot answer")) << run.records[0];
  }
  // The missing file was not made, and the kept one was not emptied.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.txt"));
  EXPECT_EQ(ReadFile(kept), "receipt");
}

// Every kind of port that cannot be had says so once on standard error, in the words of its
// record; a port another program holds is "busy" to a status query, which asks nothing.
TEST_F(CommandRunTest, EachFailedOpenIsSaidOnceAndABusyPortIsNotAsked) {
  // Bound, never listening: a connection to it is refused.
  TUniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding to port 0 lets the system pick a free port. getsockname then reads back which one it
  // picked.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(closed.Get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(closed.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  UsePty();  // the window holds the pty
  const struct {
    std::string port, job, reason, state;
  } cases[] = {
      {"/dev/ttyUSB9", "text", "No such device", ""},
      {"socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "text",
       "Connection refused", ""},
      {dir_ / "no-folder/printer", "text", "No such device", ""},
      {pty.Link(), "text", "Busy", ""},
      {pty.Link(), "status", "Busy", "\"state\":\"busy\""},
  };
  // Each case must end with exit status 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + c.job);
    const TRun run = RunProgram(Arguments({"--port", c.port, "--job", c.job}));
    EXPECT_EQ(run.status, 1);
    // Standard error holds exactly one line, and that line names the port with the reason.
    EXPECT_EQ(CountOf(run.errors, "\n"), 1u) << run.errors;
    EXPECT_EQ(CountOf(run.errors, c.port + ": " + c.reason), 1u) << run.errors;
    ASSERT_FALSE(run.records.empty());
    // The first record gives the same reason as that line.
    EXPECT_TRUE(Has(run.records[0], "\"reason\":\"" + c.reason)) << run.records[0];
    // Only a status job adds the state, and names the window's process as the port's holder.
    if (!c.state.empty()) {
      EXPECT_TRUE(Has(run.records[0], c.state)) << run.records[0];
      // The holder: this test's window.
      EXPECT_TRUE(Has(run.records[0], "(PID " + std::to_string(::getpid()) + ")"))
          << run.records[0];
    }
  }
  // No byte reaches the fixture's pty within 300 ms.
  EXPECT_EQ(pty.Read(1, 300ms), "");  // nothing was asked of the busy port's printer
}

// Bytes waiting in a FIFO, as its reader sees them.
int Queued(int readFd) {
  int n = 0;
  // Gives -1 if the ioctl fails, so a wait for a count can never pass on an error.
  return ::ioctl(readFd, FIONREAD, &n) == 0 ? n : -1;
}

// A FIFO whose reader never reads, then a signal: the reader has nothing, so nothing counts as
// sent; the job is not ok, and its bytes are not left in the pipe for the reader.
TEST_F(CommandRunTest, ASignalCutFifoJobIsNotOkAndLeavesNothingInThePipe) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string fifo = dir_ / ("fifo" + std::to_string(signal));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is opened and never read from.
    TUniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string log = dir_ / ("log" + std::to_string(signal));
    QProcess process;
    // 20000 lines is more than sits in the pipe before the wait below ends.
    Start(process, Arguments({"--port", fifo, "--job", "batch", "--lines", "20000", "--log", log}));
    // Waits up to 20 seconds until 60,000 bytes sit in the pipe, so the program is in the middle
    // of sending when the signal comes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Queued(reader.Get()) >= 60'000; }, 20'000));
    ::kill(static_cast<pid_t>(process.processId()), signal);
    const TRun run = Finish(process);
    EXPECT_EQ(run.status, 128 + signal) << run.errors;
    const std::string records = ReadFile(log);
    // The job counts 0 lines and 0 bytes even though bytes had been written, because the reader
    // took none of them.
    EXPECT_TRUE(Has(records, "\"lines\":0,\"bytes\":0,\"ok\":false,\"stopped\":true")) << records;
    EXPECT_TRUE(Has(records, "\"unsent\":")) << records;
    EXPECT_TRUE(Has(records, "\"jobs\":1,\"failed\":1,\"lines\":0,\"bytes\":0,")) << records;
    char byte;
    // A read of 0 means no writer is left and the pipe is empty, so none of the written bytes
    // remain for the reader.
    EXPECT_EQ(::read(reader.Get(), &byte, 1), 0) << "bytes were left in the pipe";
  }
}

// A network printer whose window stays shut (it reads nothing) fails after the device time-out,
// asked or not; what it did not acknowledge is unsent.
TEST_F(CommandRunTest, ANetworkPrinterThatTakesNothingFailsAfterTheTimeoutAskedOrNot) {
  // The same stall is tested without a status question, with --expect-ready, and with neither
  // option.
  for (const char* ask : {"--no-status", "--expect-ready", ""}) {
    SCOPED_TRACE(ask);
    TLoopbackListener printer;  // never accepts: its kernel takes what fits its small buffer
    // The small receive buffer lets the kernel take only a little before the printer stops taking
    // bytes.
    const int small = 4096;
    ::setsockopt(printer.fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QStringList args =
        Arguments({"--port", printer.name, "--job", "batch", "--lines", "20000", "--timeout", "1"});
    if (*ask != '\0') args << ask;
    const TRun run = RunProgram(args);
    EXPECT_EQ(run.status, 1) << run.errors;
    // One job record, whose failure is checked, then the totals.
    ASSERT_EQ(run.records.size(), 2u);
    const std::string& record = run.records[0];
    EXPECT_TRUE(Has(record, "\"ok\":false")) << record;
    EXPECT_TRUE(Has(record, "The printer took nothing for 1 second (")) << record;
    EXPECT_TRUE(Has(record, "\"unsent\":")) << record;
    EXPECT_TRUE(Has(run.records[1], "\"failed\":1,")) << run.records[1];
  }
}

TEST_F(CommandRunTest, TheRecordsSayWhatThePrinterAnswered) {
  TTestPty port;
  port.CloseSlave();
  // n is the number of the status request. Requests 2 and 4 get one answer each, request 1 gets
  // the paper-out answer, and any other gets the byte of the verbose test.
  TAnsweringPrinter printer(port, [](int n) -> std::optional<unsigned char> {
    if (n == 2) return 0x32;
    if (n == 4) return 0x72;
    return n == 1 ? 0x1A : 0x12;  // paper out
  });
  const TRun run = RunProgram(Arguments({"--port", port.Link(), "--job", "batch", "--cycles", "3",
                                         "--interval", "0", "--lines", "2"}));
  EXPECT_EQ(run.status, 1) << run.errors;  // a printer that cannot print fails the cycle
  // The same failure again is not logged again: the first at once, then one line for its
  // repeats, with their count. The totals count every cycle.
  ASSERT_EQ(run.records.size(), 3u);
  // Both cycle records say not ok, with the same data error and the paper-out reason.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Has(run.records[i], "\"ok\":false,\"failure\":\"" + port.Link() + " data error\""))
        << run.records[i];
    EXPECT_TRUE(Has(run.records[i], "\"reason\":\"Paper out\",\"printerState\":\"paper out\""))
        << run.records[i];
  }
  EXPECT_TRUE(Has(run.records[0], "\"cycle\":1,")) << run.records[0];
  // The second record stands for cycles 2 and 3, so it carries cycle 3 and a count of 2 repeats.
  EXPECT_TRUE(Has(run.records[1], "\"cycle\":3,")) << run.records[1];
  EXPECT_TRUE(Has(run.records[1], "\"repeated\":2}")) << run.records[1];
  // All three cycles are counted, and all three failed.
  EXPECT_TRUE(Has(run.records[2], "\"jobs\":3,\"failed\":3,")) << run.records[2];
}

TEST(CommandRunPorts, NamesGoToTheWindowsPortLinks) {
  TTestPty pty;
  TTempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A name counts as serial by its spelling: COM with a number from 1, ttyUSB, rfcomm, and the pty
  // link. This holds even for a path that does not exist. COM0, LPT names, files, FIFOs, /dev/null
  // and sockets are not serial.
  const struct {
    std::string name;
    bool serial;
  } cases[] = {{"COM1", true},        {"com12", true},      {"ttyUSB0", true},
               {"rfcomm0", true},     {pty.Link(), true},   {dir / "ttyUSB9", true},
               {"LPT1", false},       {"lpt2", false},      {"out.txt", false},
               {fifo, false},         {"/dev/null", false}, {"socket://127.0.0.1:9", false},
               {dir / "file", false}, {"COM0", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSerialPortName(c.name), c.serial) << c.name;
}

TEST_F(FormTest, TheWindowShowsTheTotalsOfItsContinuousModesAndLogsEveryJob) {
  const std::string log = dir_ / "window.log";
  // The window writes its records to this log.
  form->SetJobLog(std::make_unique<TJobLog>(log));
  TSoakLine* line = form->SoakLine;
  EXPECT_TRUE(line->text().isEmpty());
  // The totals strip must not cover the group boxes, the label or the button.
  const QRect strip = line->geometry();
  for (QWidget* w : {static_cast<QWidget*>(form->GroupBox3), static_cast<QWidget*>(form->GroupBox4),
                     static_cast<QWidget*>(form->Label1), static_cast<QWidget*>(form->BitBtn2)})
    EXPECT_FALSE(strip.intersects(w->geometry())) << w->objectName().toStdString();

  // With these values each cycle that succeeds counts 2 lines, as the check on the totals expects.
  form->SpinEdit1->setValue(2);
  form->SpinEdit2->setValue(1);
  UseFile();
  Click("BitBtn3");  // a text job: logged, not in the totals
  // The first click on BitBtn6 starts the continuous mode, and the second click below stops it.
  QTest::mouseClick(Button("BitBtn6"), Qt::LeftButton);
  // Waits up to 15 seconds for two jobs in the totals.
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->Totals().jobs >= 2; }, 15000));
  EXPECT_TRUE(line->text().startsWith("Cycles ")) << line->text().toStdString();
  // A device that goes away: the failure and its time.
  form->ComboBox3->setEditText(QString::fromStdString(dir_ / "gone/printer"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->Totals().failed >= 1; }, 15000));
  QTest::mouseClick(Button("BitBtn6"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->text().startsWith("Stopped: Cycles "); }, 5000))
      << line->text().toStdString();
  // The totals are read only after every print loop has ended, so they no longer change.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->PrintLoopsAlive() == 0; }, 5000));
  const TSoakTotals::TSnapshot t = line->Totals();
  // For example 5 jobs with 2 failed give 6 lines.
  EXPECT_EQ(t.lines, 2 * (t.jobs - t.failed));
  // The accessible description holds the longer text, with the last failure and its reason.
  const std::string full = line->accessibleDescription().toStdString();
  EXPECT_TRUE(Has(full, "last failure")) << full;
  EXPECT_TRUE(Has(full, "gone/printer data error: No such folder")) << full;
  // Still there after the stop: new totals only at the next start.
  QTest::qWait(700);
  EXPECT_TRUE(line->text().startsWith("Stopped: Cycles "));
  // The README's picture: VP_SCREENSHOT=docs/window.png, under xvfb-run with -platform xcb.
  if (const char* picture = std::getenv("VP_SCREENSHOT")) form->grab().save(picture);

  const std::string records = ReadFile(log);
  EXPECT_TRUE(Has(records, "{\"kind\":\"job\"")) << records;
  // The text job is logged with 1 line and 6 bytes, though it does not count in the totals.
  EXPECT_TRUE(Has(records, "\"job\":\"text\",\"lines\":1,\"bytes\":6,\"ok\":true}")) << records;
  EXPECT_TRUE(Has(records, "\"kind\":\"cycle\"")) << records;
  EXPECT_TRUE(Has(records, "\"ok\":false,\"failure\":")) << records;
}

}  // namespace
