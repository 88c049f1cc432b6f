// The virtual printer as a separate process, fed by the main program's own jobs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobRecord.h"
#include "JobSupport.h"
#include "Jobs.h"
#include "LineSettings.h"
#include "LinkPolicy.h"
#include "PortLock.h"
#include "PrintLoops.h"
#include "PrinterStatus.h"
#include "PrinterTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

std::string Line(const std::string& text, const std::string& endpoint) {
  return "{\"kind\":\"line\",\"text\":\"" + text + "\",\"endpoint\":\"" + endpoint + "\"}";
}
std::string Job(const char* what, const std::string& endpoint) {
  return std::string("{\"kind\":\"job-") + what + "\",\"endpoint\":\"" + endpoint + "\"}";
}
const std::string kDrawer = "{\"kind\":\"drawer\",\"pin\":2,\"on_ms\":120,\"off_ms\":510}";
std::string DrawerState(bool open) {
  return std::string(
             "{\"kind\":\"state\",\"offline\":false,\"paper_out\":false,"
             "\"paper_near_end\":false,\"cover_open\":false,\"drawer_open\":") +
         (open ? "true}" : "false}");
}

// vantrel-virtual-printer --headless, logging its events to a file in a temp folder.
class TPrinter {
 public:
  explicit TPrinter(std::vector<std::string> args) {
    std::vector<std::string> all = {VP_PRINTER, "--headless", "--events", Events()};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = Spawn(std::move(all), {}, Stderr());
  }
  ~TPrinter() {
    if (pid_ > 0) Stop();
  }

  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string Events() const { return dir_ / "events.json"; }
  std::string Stderr() const { return dir_ / "stderr.txt"; }

  // Waits for its report of an endpoint, "serial", "tcp" or "fifo", and returns the name.
  std::string Endpoint(const std::string& kind) const {
    std::string name;
    Eventually([&] {
      std::istringstream in(ReadFile(Stderr()));
      const std::string prefix = "vantrel-virtual-printer: " + kind + " ";
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) name = line.substr(prefix.size());
      }
      return !name.empty();
    });
    return name;
  }

  std::vector<std::string> RawEventLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(Events()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The events without their times, which no two runs share.
  std::vector<std::string> EventLines() const {
    static const std::regex times(R"(,"time":"[^"]*"|,"ms":[0-9]+)");
    std::vector<std::string> lines = RawEventLines();
    for (std::string& line : lines) line = std::regex_replace(line, times, "");
    return lines;
  }
  // The events once as many as expected have come, or all there are after a generous wait.
  // `skipStatus`: without the answers to status requests, which the main program's jobs ask
  // for when they are done.
  std::vector<std::string> EventsLike(const std::vector<std::string>& expected,
                                      bool skipStatus = false) const {
    std::vector<std::string> lines;
    Eventually([&] {
      lines = EventLines();
      if (skipStatus) {
        std::erase_if(lines, [](const std::string& l) {
          return l.find("\"kind\":\"status\"") != std::string::npos;
        });
      }
      return lines.size() >= expected.size();
    });
    return lines;
  }

  pid_t Pid() const { return pid_; }
  // CPU seconds it has used, user and system.
  double CpuSeconds() const {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/stat"));
    std::string field;
    for (int i = 0; i < 13 && in >> field;) {
      // The program's name, field 2, is in parentheses and has no spaces here.
      ++i;
    }
    long utime = 0, stime = 0;
    in >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

  // SIGTERM; the exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit status once it ended by itself.
  int Wait() { return Reap(std::exchange(pid_, -1)); }

 private:
  TTempDir dir_;
  pid_t pid_ = -1;
};

// The window's state as the jobs read it.
class PrinterPath : public ::testing::Test {
 protected:
  PrinterPath() {
    form.SetPrintText("abc\r\n");
    form.SetLineCount(3);
  }
  ~PrinterPath() override { CloseComPort(form); }
  TFormState form;
  TPrintLoops loops{form};
};

// What the main program's jobs learn of the printer, over its serial link and over TCP: the
// faults it is started with, and the drawer sensor.
TEST_F(PrinterPath, JobsTellThePrintersStateAndTheDrawer) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    void (*job)(TJobContext&);
    std::string word, note;
  } cases[] = {
      {"ready", {}, SendTextJob, "ready", ""},
      {"paper out", {"--paper-out"}, SendTextJob, "paper out", ""},
      {"cover open", {"--cover-open"}, SendTextJob, "cover open", ""},
      {"off line", {"--offline"}, SendTextJob, "off line", ""},
      {"a drawer that opens", {}, OpenBoxJob, "drawer open", "drawer opened after "},
      {"a drawer that stays closed",
       {"--drawer-close-after", "0"},
       OpenBoxJob,
       "ready",
       "drawer stayed closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    std::vector<std::string> args = {"--serial", dir / "printer", "--no-pacing", "--tcp",
                                     "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TPrinter printer(args);
    const std::string link = printer.Endpoint("serial");
    const std::string tcp = "socket://" + printer.Endpoint("tcp");
    ASSERT_TRUE(OpenComPort(form, link, 115200));
    form.SetComName(link);
    form.SetLptName(tcp);
    for (const auto& [side, kind] : {std::pair{TRunMode::Com, TPrinterStatus::TLink::Serial},
                                     std::pair{TRunMode::Lpt, TPrinterStatus::TLink::Network}}) {
      form.SetPrinterStatus({});
      TRecords records(form);
      RunOn(form, side, c.job);
      const TPrinterStatus status = form.PrinterStatus();
      // The record says what the printer said, the drawer watch's last answer too.
      ASSERT_EQ(records.Count(), 1u);
      EXPECT_EQ(records.Get()[0].printerState, c.word);
      EXPECT_EQ(status.link, kind);
      EXPECT_EQ(status.Word(), c.word) << status.RawHex();
      EXPECT_EQ(status.note.substr(0, c.note.size()), c.note);
      if (!c.note.empty()) {
        EXPECT_EQ(form.Reason().substr(0, c.note.size()), c.note);
      }
    }
    CloseComPort(form);
    EXPECT_EQ(printer.Stop(), 0);
  }
}

// A cycle on a printer out of paper is a failed cycle, and says why until the next one.
TEST_F(PrinterPath, ACycleOnAPrinterOutOfPaperFails) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--no-pacing", "--paper-out"});
  const std::string link = printer.Endpoint("serial");
  ASSERT_TRUE(OpenComPort(form, link, 115200));
  form.SetComName(link);
  form.SetLineCount(2);
  form.SetIntervalSec(60);
  form.SetRunning(TRunMode::Com, true);
  StartLoop(loops, form, TRunMode::Com);
  EXPECT_TRUE(Eventually([&] { return form.Status() == link + " data error"; }));
  EXPECT_EQ(form.Reason(), "Paper out");
  form.SetRunning(TRunMode::Com, false);
  loops.Join();
  EXPECT_EQ(form.Status(), "Print over!");
  CloseComPort(form);
}

// XON/XOFF on both sides: a printer out of paper says XOFF before its 4 KiB receive buffer
// overflows and XON once what waited has printed, and the batch then prints whole, every line
// once and in order. (A printer that holds the line past the device time-out fails the job:
// that path is the serial link's own, tested with it.)
TEST_F(PrinterPath, XonXoffHoldsTheSenderWhileThePaperIsOutAndEveryLinePrintsOnce) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--flow", "xonxoff", "--paper-out",
                    "--faults-clear-after", "3"});
  const std::string link = printer.Endpoint("serial");
  TLineSettings line;
  line.Flow = TFlow::XonXoff;
  form.SetLineSettings(line);
  const std::string text = "0123456789abcdefghijklmnopqrst";  // a line of the paper
  form.SetPrintText(text + "\r\n");
  constexpr int kLines = 300;  // 11 KB: well beyond the printer's buffer
  form.SetLineCount(kLines);
  ASSERT_TRUE(OpenComPort(form, link, 115200));
  RunOn(form, TRunMode::Com, BatchJob);
  const std::string last = Line("NO" + std::to_string(kLines) + ":" + text, "serial");
  std::vector<std::string> events;
  ASSERT_TRUE(Eventually(
      [&] {
        events = printer.EventLines();
        return std::find(events.begin(), events.end(), last) != events.end();
      },
      60s))
      << ::testing::PrintToString(std::vector<std::string>(
             events.end() - std::min<std::ptrdiff_t>(8, std::ssize(events)), events.end()));
  const auto at = [&](const std::string& kind) {
    return std::find_if(events.begin(), events.end(), [&](const std::string& e) {
      return e.rfind("{\"kind\":\"" + kind + "\"", 0) == 0;
    });
  };
  const auto xoff = at("xoff"), xon = at("xon"), firstLine = at("line");
  ASSERT_NE(xoff, events.end()) << "no XOFF";
  ASSERT_NE(xon, events.end()) << "no XON";
  EXPECT_LT(xoff, firstLine) << "XOFF came only once printing had started";
  EXPECT_LT(xoff, xon);
  std::vector<std::string> numbered;
  for (const std::string& e : events) {
    if (e.rfind("{\"kind\":\"line\",\"text\":\"NO", 0) == 0) numbered.push_back(e);
  }
  std::vector<std::string> expected;
  for (int i = 2; i <= kLines; ++i) {
    expected.push_back(Line("NO" + std::to_string(i) + ":" + text, "serial"));
  }
  EXPECT_EQ(numbered, expected);
  CloseComPort(form);
}

// A printer that holds the line with XOFF and never takes more fails the job once nothing has
// left for the device time-out, with that reason. Enabled once serial jobs wait for their bytes
// to leave the driver under the device time-out.
TEST_F(PrinterPath, XonXoffHeldPastTheDeviceTimeOutFailsTheJob) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--flow", "xonxoff", "--paper-out"});
  const std::string link = printer.Endpoint("serial");
  TLineSettings line;
  line.Flow = TFlow::XonXoff;
  form.SetLineSettings(line);
  form.SetPrintText(std::string(40, 'x') + "\r\n");
  form.SetLineCount(2000);  // 80 KB: more than the printer and the pty take
  ASSERT_TRUE(OpenComPort(form, link, 115200));
  const auto start = TClock::now();
  TJob job;  // as the window runs it: a job waits for room while the printer holds the line
  RunOn(form, TRunMode::Com, job, BatchJob);
  // The device time-out after the printer's last byte, four times over.
  const auto bound = 4 * DeviceTimeout();
  EXPECT_TRUE(Eventually([&] { return !form.Reason().empty(); }, bound));
  EXPECT_EQ(form.Reason().rfind(FailureReason(ETIMEDOUT, TPortKind::Serial), 0), 0u)
      << form.Reason();
  EXPECT_LT(TClock::now() - start, bound);
  CloseComPort(form);
}

TEST_F(PrinterPath, SerialJobsPrintAtLineSpeed) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--drawer-close-after", "600"});
  const std::string link = printer.Endpoint("serial");
  ASSERT_EQ(link, dir / "printer");
  ASSERT_TRUE(OpenComPort(form, link, 9600));
  RunOn(form, TRunMode::Com, SendTextJob);
  RunOn(form, TRunMode::Com, OpenBoxJob);
  RunOn(form, TRunMode::Com, BatchJob);
  // Nothing marks the end on a serial line but two seconds of silence.
  const std::vector<std::string> expected = {
      Job("start", "serial"),    Line("abc", "serial"),
      Line("", "serial"),        kDrawer,
      DrawerState(true),         Line("第1行----- 串口打印 -----", "serial"),
      Line("NO2:abc", "serial"), Line("", "serial"),
      Line("NO3:abc", "serial"), Line("", "serial"),
      Job("end", "serial"),
  };
  EXPECT_EQ(printer.EventsLike(expected, /*skipStatus=*/true), expected);
  CloseComPort(form);
  EXPECT_EQ(printer.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// The printer holds no slave of its pty, so a sender finds no other program on the port; and a
// sender that comes after another finds the link working.
TEST_F(PrinterPath, TheSerialLinkIsNoOnesWhileIdleAndTakesSenderAfterSender) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--no-pacing"});
  const std::string link = printer.Endpoint("serial");
  struct stat st {};
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  EXPECT_EQ(OtherHolderOf(st.st_rdev), std::nullopt);
  const std::string abc = Line("abc", "serial");
  const auto printed = [&] {
    const std::vector<std::string> lines = printer.EventLines();
    return std::count(lines.begin(), lines.end(), abc);
  };
  for (int sender = 1; sender <= 2; ++sender) {
    ASSERT_TRUE(OpenComPort(form, link, 9600));
    RunOn(form, TRunMode::Com, SendTextJob);
    // A close drops what the printer has not read yet.
    EXPECT_TRUE(Eventually([&] { return printed() >= sender; }));
    CloseComPort(form);
  }
  EXPECT_EQ(printed(), 2);
  EXPECT_EQ(printer.Stop(), 0);
}

// A printer that did not end cleanly leaves its link; the next start replaces it, whatever the
// pseudo-terminal's number now belongs to. Only a living printer's link, or what is no link to a
// pseudo-terminal, stops a start.
TEST(PrinterProgram, ReplacesALinkLeftBehindAndRefusesALivingPrintersLink) {
  TTempDir dir;
  const std::string link = dir / "printer";
  // Another program's pseudo-terminal: the number a killed printer's link may point at.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const TUniqueFd masterFd(master), slaveFd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string othersPty = ::ttyname(slave);

  enum class TOld { Nothing, DeadLink, OthersPty, KilledPrinter, LivingPrinter, File };
  const struct {
    const char* name;
    TOld old;
    bool starts;
  } cases[] = {
      {"a link to nothing", TOld::DeadLink, true},
      {"a link to another program's pseudo-terminal", TOld::OthersPty, true},
      {"the link of a printer killed with SIGKILL", TOld::KilledPrinter, true},
      {"a living printer's link", TOld::LivingPrinter, false},
      {"a file", TOld::File, false},
  };
  // What stands at the path: a link's target or a file's text.
  const auto there = [&] {
    std::error_code ec;
    const auto to = std::filesystem::read_symlink(link, ec);
    return ec ? ReadFile(link) : to.string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(link);
    std::optional<TPrinter> first;
    switch (c.old) {
      case TOld::Nothing:
        break;
      case TOld::DeadLink:
        std::filesystem::create_symlink("/dev/pts/999999", link);
        break;
      case TOld::OthersPty:
        std::filesystem::create_symlink(othersPty, link);
        break;
      case TOld::KilledPrinter:
      case TOld::LivingPrinter:
        first.emplace(std::vector<std::string>{"--serial", link});
        first->Endpoint("serial");
        if (c.old == TOld::KilledPrinter) {
          ::kill(first->Pid(), SIGKILL);
          first->Wait();
        }
        break;
      case TOld::File:
        std::ofstream(link) << "mine\n";
        break;
    }
    const std::string before = there();
    TPrinter printer({"--serial", link});
    if (c.starts) {
      EXPECT_EQ(printer.Endpoint("serial"), link);
      struct stat st {};
      EXPECT_EQ(::stat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(OtherHolderOf(st.st_rdev), std::nullopt) << "a link to someone else's terminal";
      EXPECT_EQ(printer.Stop(), 0);
    } else {
      EXPECT_EQ(printer.Wait(), 1);
      const std::string said = ReadFile(printer.Stderr());
      if (first) {
        EXPECT_NE(said.find("PID " + std::to_string(first->Pid())), std::string::npos) << said;
      }
      EXPECT_EQ(there(), before) << "the old one was touched";
    }
  }
}

TEST_F(PrinterPath, ParallelJobsThroughTheFifoAreOneJobEach) {
  TTempDir dir;
  TPrinter printer({"--fifo", dir / "lp", "--drawer-close-after", "600"});
  form.SetLptName(printer.Endpoint("fifo"));
  RunOn(form, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form.Status(), dir / "lp" + " data send");
  std::vector<std::string> expected = {Job("start", "fifo"), Line("abc", "fifo"), Line("", "fifo"),
                                       Job("end", "fifo")};
  EXPECT_EQ(printer.EventsLike(expected), expected);
  // A writer that comes before the printer saw the last one go joins its job: a FIFO shows
  // no gap between writers that overlap in time.
  RunOn(form, TRunMode::Lpt, OpenBoxJob);
  for (const std::string& e :
       {Job("start", "fifo"), kDrawer, DrawerState(true), Job("end", "fifo")}) {
    expected.push_back(e);
  }
  EXPECT_EQ(printer.EventsLike(expected), expected);
  RunOn(form, TRunMode::Lpt, BatchJob);
  for (const std::string& e :
       {Job("start", "fifo"), Line("NO 1:----- LPT Print -----", "fifo"), Line("NO2:abc", "fifo"),
        Line("", "fifo"), Line("NO3:abc", "fifo"), Line("", "fifo"), Job("end", "fifo")}) {
    expected.push_back(e);
  }
  EXPECT_EQ(printer.EventsLike(expected), expected);
  EXPECT_EQ(printer.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "lp"));
}

// A sender that reads what the printer answers, as a POS program polling status would.
class TRawSerial {
 public:
  TRawSerial(const std::string& link, speed_t speed)
      : fd_(::open(link.c_str(), O_RDWR | O_NOCTTY)) {
    if (!fd_) throw std::runtime_error("cannot open " + link);
    termios t{};
    ::tcgetattr(fd_.Get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_.Get(), TCSANOW, &t);
    SetSpeed(speed);
  }
  void SetSpeed(speed_t speed) const {
    termios t{};
    ::tcgetattr(fd_.Get(), &t);
    ::cfsetspeed(&t, speed);
    ::tcsetattr(fd_.Get(), TCSADRAIN, &t);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(::write(fd_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string Read(std::size_t size) const { return ReadAnswer(fd_.Get(), size); }

 private:
  TUniqueFd fd_;
};

TEST(PrinterStatus, AnswersOnTheSerialLineFromItsStates) {
  TTempDir dir;
  {
    TPrinter printer({"--serial", dir / "p", "--no-pacing"});
    const TRawSerial line(printer.Endpoint("serial"), B115200);
    line.Write("\x10\x04\x01");
    EXPECT_EQ(line.Read(1), "\x12");  // on line, drawer closed
    line.Write(std::string("\x1bp\x00\x3c\xff\x10\x04\x01", 8));
    EXPECT_EQ(line.Read(1), "\x16");  // the drawer reads open right after a kick
  }
  TPrinter printer({"--serial", dir / "p", "--paper-out", "--no-pacing"});
  const TRawSerial line(printer.Endpoint("serial"), B115200);
  line.Write("\x10\x04\x04\x10\x04\x01");
  EXPECT_EQ(line.Read(2), "\x7e\x1a");
}

// The loopback address of a printer's "127.0.0.1:PORT".
sockaddr_in Loopback(const std::string& address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(10))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

TEST(PrinterTcp, EachConnectionIsAJobAndHearsItsAnswers) {
  TPrinter printer({"--tcp", "127.0.0.1:0"});
  const std::string address = printer.Endpoint("tcp");
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  sockaddr_in to = Loopback(address);
  for (int job = 0; job < 2; ++job) {
    TUniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string bytes =
        "\x1b"
        "a1hi\n\x10\x04\x01";
    ASSERT_EQ(::write(s.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    char reply = 0;
    ASSERT_EQ(::read(s.Get(), &reply, 1), 1);
    EXPECT_EQ(reply, '\x12');
  }
  const std::vector<std::string> one = {
      Job("start", "tcp"),
      "{\"kind\":\"line\",\"text\":\"hi\",\"endpoint\":\"tcp\",\"align\":\"center\"}",
      "{\"kind\":\"status\",\"n\":1,\"reply\":\"12\"}", Job("end", "tcp")};
  std::vector<std::string> expected = one;
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(printer.EventsLike(expected), expected);
}

// A connection that prints nothing is no job and draws no receipt; the capture holds every byte
// as it came; each event carries its time in the job, a job's start the wall clock.
TEST(PrinterTcp, CapturesBytesTimesEventsAndSkipsEmptyConnections) {
  TTempDir dir;
  TPrinter printer(
      {"--tcp", "127.0.0.1:0", "--png", dir.Path().string(), "--capture", dir / "capture.bin"});
  sockaddr_in to = Loopback(printer.Endpoint("tcp"));
  const std::vector<std::string> sent = {"", "\x1b@", "ab\n\x1dV1"};
  for (const std::string& bytes : sent) {
    TUniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::write(s.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(s.Get(), SHUT_WR);
    char byte;
    ASSERT_EQ(::read(s.Get(), &byte, 1), 0);  // the printer read it all and closed
  }
  const std::vector<std::string> expected = {Job("start", "tcp"), Line("ab", "tcp"),
                                             "{\"kind\":\"cut\",\"partial\":true}",
                                             Job("end", "tcp")};
  EXPECT_EQ(printer.EventsLike(expected), expected);
  EXPECT_EQ(printer.Stop(), 0);
  EXPECT_EQ(ReadFile(dir / "capture.bin"), "\x1b@ab\n\x1dV1");
  EXPECT_TRUE(std::filesystem::exists(dir / "receipt-0001.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "receipt-0002.png"));

  const std::vector<std::string> raw = printer.RawEventLines();
  ASSERT_EQ(raw.size(), expected.size());
  EXPECT_TRUE(std::regex_search(
      raw[0], std::regex(R"("time":"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}\.[0-9]{3}Z")")))
      << raw[0];
  long last = 0;
  for (const std::string& line : raw) {
    std::smatch ms;
    ASSERT_TRUE(std::regex_search(line, ms, std::regex(R"("ms":([0-9]+)\}$)"))) << line;
    EXPECT_GE(std::stol(ms[1]), last) << line;
    last = std::stol(ms[1]);
  }
}

// The printer follows the speed the sender sets, as it changes: 48 KB at 4,000,000 baud come
// at once, then 2,400 bytes at 9600 baud (10 bits a byte) take 2.5 s; the printer may not be
// faster than the line.
TEST(PrinterPacing, ReadsNoFasterThanTheLineCarries) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "p"});
  const TRawSerial line(printer.Endpoint("serial"), B4000000);
  const std::string row = std::string(47, 'x') + "\n";
  const auto rows = [&](std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += row;
    return bytes;
  };
  line.Write(rows(1000));
  ASSERT_TRUE(Eventually([&] { return printer.EventLines().size() == 1 + 1000; }));
  line.SetSpeed(B9600);
  const auto start = TClock::now();
  line.Write(rows(50));
  ASSERT_TRUE(Eventually([&] { return printer.EventLines().size() == 1 + 1050; }));
  EXPECT_GE(TClock::now() - start, 2300ms);
}

// A TCP client connected to the printer, reading what it answers.
class TTcpClient {
 public:
  explicit TTcpClient(const std::string& address)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to = Loopback(address);
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fd_.Reset();
  }
  bool Connected() const { return static_cast<bool>(fd_); }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(::write(fd_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string Read(std::size_t size) const { return ReadAnswer(fd_.Get(), size); }
  // True once the printer closed the connection.
  bool Closed() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char byte;
    return ::read(fd_.Get(), &byte, 1) == 0;
  }

 private:
  TUniqueFd fd_;
};

// GS r answers the paper sensors and the drawer; GS a sends the state at once and again on
// each change it names; a pulse opens the drawer, which closes by itself after its time, and
// DLE EOT 1 reads it too (pin 3 high while open). Every answer and change is in the events.
TEST(PrinterStatus, TransmitsAutomaticStatusAndFollowsTheDrawer) {
  TPrinter printer({"--tcp", "127.0.0.1:0", "--paper-near-end", "--drawer-close-after", "0.5"});
  const TTcpClient client(printer.Endpoint("tcp"));
  ASSERT_TRUE(client.Connected());
  client.Write("\x1dr\x01\x1dr\x02\x1d\x61\x01");
  EXPECT_EQ(client.Read(2 + 4), std::string("\x03\x00\x10\x00\x03\x00", 6));
  client.Write(std::string("\x1bp\x00\x3c\xff\x10\x04\x01\x1dr\x02", 11));
  // The drawer opened (automatic status), reads open, then closes by itself.
  EXPECT_EQ(client.Read(4 + 1 + 1 + 4),
            std::string("\x14\x00\x03\x00\x16\x01\x10\x00\x03\x00", 10));
  client.Write("\x10\x04\x01");
  EXPECT_EQ(client.Read(1), "\x12");

  const std::string state =
      "{\"kind\":\"state\",\"offline\":false,\"paper_out\":false,\"paper_near_end\":true,"
      "\"cover_open\":false,\"drawer_open\":";
  const std::vector<std::string> expected = {
      Job("start", "tcp"),
      "{\"kind\":\"status\",\"command\":\"GS r\",\"n\":1,\"reply\":\"03\"}",
      "{\"kind\":\"status\",\"command\":\"GS r\",\"n\":2,\"reply\":\"00\"}",
      "{\"kind\":\"status\",\"command\":\"GS a\",\"n\":1,\"reply\":\"10000300\"}",
      kDrawer,
      state + "true}",
      "{\"kind\":\"status\",\"command\":\"GS a\",\"n\":1,\"reply\":\"14000300\"}",
      "{\"kind\":\"status\",\"n\":1,\"reply\":\"16\"}",
      "{\"kind\":\"status\",\"command\":\"GS r\",\"n\":2,\"reply\":\"01\"}",
      state + "false}",
      "{\"kind\":\"status\",\"command\":\"GS a\",\"n\":1,\"reply\":\"10000300\"}",
      "{\"kind\":\"status\",\"n\":1,\"reply\":\"12\"}",
  };
  EXPECT_EQ(printer.EventsLike(expected), expected);
}

// Started out of paper, the printer answers status at once but prints only once the paper is
// back, by itself after --faults-clear-after.
TEST(PrinterStatus, AStoppedPrinterPrintsOnceTheFaultClears) {
  TPrinter printer({"--tcp", "127.0.0.1:0", "--paper-out", "--faults-clear-after", "0.5"});
  const TTcpClient client(printer.Endpoint("tcp"));
  ASSERT_TRUE(client.Connected());
  client.Write("hi\n\x10\x04\x04");
  EXPECT_EQ(client.Read(1), "\x7e");
  const std::vector<std::string> expected = {
      Job("start", "tcp"),
      "{\"kind\":\"status\",\"n\":4,\"reply\":\"7E\"}",
      "{\"kind\":\"state\",\"offline\":false,\"paper_out\":false,\"paper_near_end\":false,"
      "\"cover_open\":false,\"drawer_open\":false}",
      Line("hi", "tcp"),
  };
  EXPECT_EQ(printer.EventsLike(expected), expected);
  client.Write("\x10\x04\x04");
  EXPECT_EQ(client.Read(1), "\x12");
}

// A client that sends nothing for the idle time is closed, with or without a job before, and
// the next one is served.
TEST(PrinterTcp, ClosesAnIdleClientAndServesTheNext) {
  TPrinter printer({"--tcp", "127.0.0.1:0", "--idle-timeout", "0.3"});
  const std::string address = printer.Endpoint("tcp");
  const TTcpClient silent(address);
  EXPECT_TRUE(silent.Closed());
  const TTcpClient printing(address);
  printing.Write("hi\n");
  EXPECT_TRUE(printing.Closed());
  const TTcpClient next(address);
  next.Write("\x10\x04\x01");
  EXPECT_EQ(next.Read(1), "\x12");
  const std::vector<std::string> expected = {Job("start", "tcp"), Line("hi", "tcp"),
                                             Job("end", "tcp"), Job("start", "tcp"),
                                             "{\"kind\":\"status\",\"n\":1,\"reply\":\"12\"}"};
  EXPECT_EQ(printer.EventsLike(expected), expected);
}

// Out of descriptors, accept fails while the client waits in the queue: the printer tries again
// later instead of at once, so it does not spin, and serves the client once it can.
TEST(PrinterTcp, AnAcceptErrorBacksOff) {
  TPrinter printer({"--tcp", "127.0.0.1:0"});
  const std::string address = printer.Endpoint("tcp");
  rlimit old{};
  ASSERT_EQ(::prlimit(printer.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  // Standard input, output and error are open: no descriptor is free.
  const rlimit none{3, old.rlim_max};
  ASSERT_EQ(::prlimit(printer.Pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  const TTcpClient client(address);
  ASSERT_TRUE(client.Connected());  // the kernel queues it
  client.Write("\x10\x04\x01");
  const double cpu = printer.CpuSeconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(printer.CpuSeconds() - cpu, 1.0);  // a spinning loop would use the whole 2 s
  ASSERT_EQ(::prlimit(printer.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(client.Read(1), "\x12");
}

TEST(PrinterProgram, DecodesAFileAndRefusesBadOptions) {
  TTempDir dir;
  { std::ofstream(dir / "in.bin", std::ios::binary) << "ok\n\x1dV1"; }
  TPrinter decode({"--decode", dir / "in.bin"});
  const std::vector<std::string> expected = {Job("start", "file"), Line("ok", "file"),
                                             "{\"kind\":\"cut\",\"partial\":true}",
                                             Job("end", "file")};
  EXPECT_EQ(decode.EventsLike(expected), expected);
  EXPECT_EQ(decode.Wait(), 0);

  // The same job drawn: a PNG of the paper's width.
  TPrinter draw({"--decode", dir / "in.bin", "--png", dir.Path().string()});
  EXPECT_EQ(draw.Wait(), 0);
  const std::string png = ReadFile(dir / "receipt-0001.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 576u + 2 * 16);  // IHDR width: 80 mm paper and its margins
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--paper", "57"}, {"--idle-timeout", "-1"}, {"--drawer-close-after", "3s"}}) {
    TPrinter bad(args);
    EXPECT_EQ(bad.Wait(), 2) << args[0];
  }
  // A receipt folder that cannot be written is refused at start.
  TPrinter unwritable({"--decode", dir / "in.bin", "--png", dir / "in.bin"});
  EXPECT_EQ(unwritable.Wait(), 1);
}

// Chinese mode reads bytes from 0x80 up as GB18030 until FS .; a code page named for the start
// means the international model, where it and ESC t are in force; --model names any model.
TEST(PrinterProgram, TheModelDecidesHowHighBytesPrint) {
  TTempDir dir;
  { std::ofstream(dir / "in.bin", std::ios::binary) << "K\xf6ln \x80\n\x1bt\x13\xd5\n"; }
  struct TModel {
    std::vector<std::string> args;
    std::string first, second;
  };
  const TModel models[] = {
      {{"--codepage", "CP1252"}, "Köln €", "€"},
      {{"--chinese", "off"}, "K÷ln Ç", "€"},
      {{"--codepage", "CP1252", "--chinese", "on"}, "K鰈n \uFFFD", "\uFFFD"},
      // JIS until FS C 1: high bytes from the Katakana page it starts with.
      {{"--model", "japanese"}, "K分ln ▁", "€"},
      {{"--model", "international"}, "K÷ln Ç", "€"},
  };
  for (const TModel& m : models) {
    std::vector<std::string> args = {"--decode", dir / "in.bin"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    TPrinter printer(args);
    const std::vector<std::string> expected = {Job("start", "file"), Line(m.first, "file"),
                                               Line(m.second, "file"), Job("end", "file")};
    EXPECT_EQ(printer.EventsLike(expected), expected) << m.args.back();
    EXPECT_EQ(printer.Wait(), 0);
  }
}

// A host configured for a printer that lacks QR codes sends one: the simple profile, or a
// profile file that says so, reports it; --strict fails the decode; the receipt shows nothing, a
// mark or a printed line, as asked.
TEST(PrinterProgram, TheProfileSaysWhatThePrinterLacks) {
  TTempDir dir;
  // A QR code between two lines: stored, then printed by the command at byte 13.
  static const char kBytes[] =
      "Hi\n\x1d(k\x05\x00"
      "1P0ab\x1d(k\x03\x00"
      "1Q0ok\n";
  {
    std::ofstream(dir / "in.bin", std::ios::binary) << std::string(kBytes, sizeof kBytes - 1);
    std::ofstream(dir / "noqr.json") << R"({"media": {"width": {"pixels": 384}},
                                          "features": {"qrCode": false}})";
    std::ofstream(dir / "bad.json") << "{\"media\": ";
  }
  const std::string lacks =
      "{\"kind\":\"unsupported\",\"command\":\"GS ( k\",\"offset\":13,"
      "\"lacks\":\"QR codes\"}";
  const std::string qr =
      "{\"kind\":\"barcode\",\"type\":\"QR\",\"data\":\"ab\",\"module\":3,"
      "\"level\":\"L\"}";
  const struct {
    std::vector<std::string> args;
    std::string code;  // the event in the middle
    int status;
  } runs[] = {
      {{}, qr, 0},
      {{"--strict"}, qr, 0},
      {{"--profile", "simple"}, lacks, 0},
      {{"--profile", "simple", "--strict"}, lacks, 1},
      {{"--profile", dir / "noqr.json", "--strict"}, lacks, 1},
  };
  for (const auto& run : runs) {
    std::vector<std::string> args = {"--decode", dir / "in.bin"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    TPrinter printer(args);
    const std::vector<std::string> expected = {Job("start", "file"), Line("Hi", "file"), run.code,
                                               Line("ok", "file"), Job("end", "file")};
    const std::string name = run.args.empty() ? "defaults" : run.args.back();
    EXPECT_EQ(printer.EventsLike(expected), expected) << name;
    EXPECT_EQ(printer.Wait(), run.status) << name;
  }

  // Drawn: a printed notice takes a line of paper, a mark none but shows, ignore nothing.
  std::map<std::string, std::string> pngs;
  for (const char* mode : {"ignore", "mark", "print"}) {
    const std::string out = dir / mode;
    std::filesystem::create_directory(out);
    TPrinter draw(
        {"--decode", dir / "in.bin", "--profile", "simple", "--unsupported", mode, "--png", out});
    EXPECT_EQ(draw.Wait(), 0) << mode;
    pngs[mode] = ReadFile(out + "/receipt-0001.png");
    ASSERT_GT(pngs[mode].size(), 24u) << mode;
  }
  const auto height = [](const std::string& png) {
    return (std::uint32_t(std::uint8_t(png[20])) << 24) |
           (std::uint32_t(std::uint8_t(png[21])) << 16) |
           (std::uint32_t(std::uint8_t(png[22])) << 8) | std::uint8_t(png[23]);
  };
  EXPECT_EQ(height(pngs["mark"]), height(pngs["ignore"]));
  EXPECT_NE(pngs["mark"], pngs["ignore"]);
  EXPECT_EQ(height(pngs["print"]), height(pngs["ignore"]) + 24);

  // A profile that cannot be read, or is no profile, is refused before anything runs.
  for (const std::string& bad : {dir / "missing.json", dir / "bad.json", std::string("80mm")}) {
    TPrinter refused({"--decode", dir / "in.bin", "--profile", bad});
    EXPECT_EQ(refused.Wait(), 2) << bad;
  }
}

// --pdf: a page per cut, its text read back by pdftotext, the same bytes from run to run.
TEST(PrinterProgram, WritesAPdfAPageACutWhoseTextReadsBack) {
  TTempDir dir;
  {
    std::ofstream(dir / "in.bin", std::ios::binary)
        << "Vantrel receipt\nTotal 12,50\n\x1dV1Second page\n\x1b@\x1bR\x02Gr\x7e\x7d\n\x1dV1";
  }
  std::string first;
  for (const char* name : {"a.pdf", "b.pdf"}) {
    TPrinter printer({"--decode", dir / "in.bin", "--pdf", dir / name});
    EXPECT_EQ(printer.Wait(), 0);
    const std::string pdf = ReadFile(dir / name);
    ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
    if (first.empty()) {
      first = pdf;
    } else {
      EXPECT_EQ(pdf, first) << "two runs, two different files";
    }
  }
  ASSERT_EQ(Reap(Spawn({"/usr/bin/pdftotext", "-layout", dir / "a.pdf", dir / "a.txt"}, "", "")),
            0);
  std::vector<std::string> pages(1);
  std::istringstream text(ReadFile(dir / "a.txt"));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line[0] == '\f') {
      pages.emplace_back();
      line.erase(0, 1);
    }
    if (line.find_first_not_of(' ') != std::string::npos) pages.back() += line + "\n";
  }
  ASSERT_GE(pages.size(), 2u);
  EXPECT_NE(pages[0].find("Vantrel receipt\nTotal 12,50\n"), std::string::npos) << pages[0];
  EXPECT_EQ(pages[0].find("Second"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("Second page\nGrßü\n"), std::string::npos) << pages[1];
  // A file that cannot be written is refused at start.
  TPrinter refused({"--decode", dir / "in.bin", "--pdf", dir / "no/such.pdf"});
  EXPECT_EQ(refused.Wait(), 1);
}

}  // namespace

namespace {

// The main program's command line, run against the virtual printer; its standard output (the
// records) goes to a file.
class TDemoRun {
 public:
  explicit TDemoRun(std::vector<std::string> args) {
    args.insert(args.begin(), VP_PROGRAM);
    pid_ = Spawn(std::move(args), Out(), dir_ / "stderr");
  }
  ~TDemoRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string Out() const { return dir_ / "stdout"; }
  std::string Records() const { return ReadFile(Out()); }
  std::string Errors() const { return ReadFile(dir_ / "stderr"); }
  pid_t Pid() const { return pid_; }
  // The exit status, as a shell gives it.
  int Wait() { return Reap(std::exchange(pid_, -1)); }

 private:
  TTempDir dir_;
  pid_t pid_ = -1;
};

// Stops a process for the scope's life, as kill -STOP does to a printer that hangs.
class TFrozen {
 public:
  explicit TFrozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~TFrozen() { ::kill(pid_, SIGCONT); }
  TFrozen(const TFrozen&) = delete;
  TFrozen& operator=(const TFrozen&) = delete;

 private:
  pid_t pid_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

// A printer out of paper prints nothing, and no cycle over TCP says it did: one whose answer
// gets through fails; one whose full buffer holds the request unread never answered, so it is
// unconfirmed; the next cycle finds its window shut and fails.
TEST(PrinterTruth, APrinterOutOfPaperNeverPassesOverTcp) {
  TPrinter printer({"--tcp", "127.0.0.1:0", "--paper-out"});
  const std::string tcp = "socket://" + printer.Endpoint("tcp");
  TDemoRun run(
      {"--port", tcp, "--job", "batch", "--cycles", "2", "--interval", "0", "--timeout", "2"});
  EXPECT_EQ(run.Wait(), 1) << run.Errors();
  std::istringstream in(run.Records());
  int cycles = 0;
  for (std::string line; std::getline(in, line);) {
    if (!Has(line, "\"kind\":\"cycle\"")) continue;
    ++cycles;
    EXPECT_TRUE(Has(line, "\"ok\":false") || Has(line, "\"confirmed\":false")) << line;
  }
  EXPECT_EQ(cycles, 2) << run.Records();
}

// The verdict table: the same printer state gives the same record and exit status over a serial
// line at a real rate (the paced virtual printer), a pseudo-terminal read at once, and TCP.
class PrinterVerdict : public ::testing::TestWithParam<const char*> {};

TEST_P(PrinterVerdict, EachPrinterStateGetsOneVerdictOnEveryLink) {
  enum class TState { Ready, PaperOut, StopsAnswering, NeverAnswers, TakesNothing, Gone };
  const struct {
    const char* name;
    TState state;
    const char* policy;  // an option, or ""
    int status;
    const char* ok;    // "true" or "false"
    const char* said;  // printerState, or "" when none is written
    bool unsent;       // the record counts unsent bytes
    bool unconfirmed;
  } rows[] = {
      {"answers ready", TState::Ready, "", 0, "true", "ready", false, false},
      {"answers it cannot print", TState::PaperOut, "", 1, "false", "paper out", false, false},
      {"stops answering", TState::StopsAnswering, "", 1, "false", "no answer", false, false},
      {"never answers", TState::NeverAnswers, "", 3, "true", "no answer", false, true},
      {"never answers, expected ready", TState::NeverAnswers, "--expect-ready", 1, "false",
       "no answer", false, false},
      {"never answers, not asked", TState::NeverAnswers, "--no-status", 0, "true", "", false,
       false},
      {"takes nothing for the time-out", TState::TakesNothing, "", 1, "false", "", true, false},
      {"gone in the middle of a job", TState::Gone, "", 1, "false", "", true, false},
  };
  const char* const link = GetParam();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(link) + ": " + row.name);
    TTempDir dir;
    const bool serial = std::string_view(link) == "serial at 9600";
    const bool tcp = std::string_view(link) == "tcp";
    std::vector<std::string> printerArgs;
    if (tcp) {
      printerArgs = {"--tcp", "127.0.0.1:0"};
    } else {
      printerArgs = {"--serial", dir / "printer"};
      if (!serial) printerArgs.push_back("--no-pacing");
    }
    if (row.state == TState::PaperOut) printerArgs.push_back("--paper-out");
    TPrinter printer(printerArgs);
    const std::string port =
        tcp ? "socket://" + printer.Endpoint("tcp") : printer.Endpoint("serial");
    std::vector<std::string> args = {"--port",    port, "--baud", serial ? "9600" : "115200",
                                     "--timeout", "2"};
    if (row.state == TState::TakesNothing || row.state == TState::Gone) {
      args.insert(args.end(), {"--job", "batch", "--lines", "20000"});
    } else if (row.state == TState::StopsAnswering) {
      args.insert(args.end(),
                  {"--job", "batch", "--lines", "2", "--cycles", "2", "--interval", "1"});
    } else {
      args.insert(args.end(), {"--job", "text"});
    }
    if (*row.policy != '\0') args.push_back(row.policy);
    std::optional<TFrozen> frozen;
    if (row.state == TState::NeverAnswers || row.state == TState::TakesNothing)
      frozen.emplace(printer.Pid());
    TDemoRun run(args);
    if (row.state == TState::StopsAnswering) {
      ASSERT_TRUE(Eventually([&] { return Has(run.Records(), "\"cycle\":1,"); }));
      frozen.emplace(printer.Pid());
    } else if (row.state == TState::Gone) {
      ASSERT_TRUE(Eventually([&] { return printer.EventLines().size() > 3; }));
      ::kill(printer.Pid(), SIGKILL);
      printer.Wait();
    }
    EXPECT_EQ(run.Wait(), row.status) << run.Errors();
    // The last job or cycle is the one in that state.
    std::vector<std::string> records;
    std::istringstream in(run.Records());
    for (std::string line; std::getline(in, line);)
      if (Has(line, "\"kind\":\"job\"") || Has(line, "\"kind\":\"cycle\"")) records.push_back(line);
    ASSERT_FALSE(records.empty()) << run.Records();
    const std::string& r = records.back();
    EXPECT_TRUE(Has(r, std::string("\"ok\":") + row.ok)) << r;
    if (*row.said != '\0') {
      EXPECT_TRUE(Has(r, std::string("\"printerState\":\"") + row.said + "\"")) << r;
    } else if (row.state == TState::NeverAnswers) {
      EXPECT_FALSE(Has(r, "\"printerState\"")) << r;
    }
    EXPECT_EQ(Has(r, "\"unsent\":"), row.unsent) << r;
    EXPECT_EQ(Has(r, "\"confirmed\":false"), row.unconfirmed) << r;
  }
}
INSTANTIATE_TEST_SUITE_P(Links, PrinterVerdict, ::testing::Values("serial at 9600", "pty", "tcp"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 3);
                         });

// A printer that holds the line with XOFF has not read the status request behind the job: the
// wait for its answer goes on until it takes bytes again, so a healthy printer that paused is
// ready, even where the run expects it ready.
TEST(PrinterTruth, AnXoffPauseHoldsTheWaitForTheAnswer) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--flow", "xonxoff", "--paper-out",
                    "--faults-clear-after", "2"});
  const std::string serial = printer.Endpoint("serial");
  TDemoRun run({"--port", serial, "--baud", "38400", "--flow", "xonxoff", "--expect-ready", "--job",
                "batch", "--lines", "60"});
  EXPECT_EQ(run.Wait(), 0) << run.Errors() << run.Records();
  EXPECT_TRUE(Has(run.Records(), "\"ok\":true,\"printerState\":\"ready\"")) << run.Records();
}

// SIGTERM ends a run at once even when the printer takes nothing: the job is cut, the port put
// back, the totals written with what was not sent, and the status says a signal ended it.
TEST(PrinterTruth, ASignalEndsARunAtAFrozenSerialPrinterAtOnce) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer"});  // paced at the line's rate
  const std::string serial = printer.Endpoint("serial");
  TDemoRun run({"--port", serial, "--job", "batch", "--lines", "1000", "--baud", "9600"});
  ASSERT_TRUE(Eventually([&] { return printer.EventLines().size() > 3; }));
  TFrozen frozen(printer.Pid());
  std::this_thread::sleep_for(500ms);
  const auto start = TClock::now();
  ::kill(run.Pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Errors();
  EXPECT_LT(TClock::now() - start, 5s);  // the bench holds it to a second
  const std::string records = run.Records();
  EXPECT_NE(records.find("\"kind\":\"totals\""), std::string::npos) << records;
  EXPECT_NE(records.find("\"stopped\":true,\"unsent\":"), std::string::npos) << records;
}

// A batch cut by a signal while the printer is frozen counts no byte the printer does not get:
// what was taken back is unsent, not also sent.
TEST(PrinterTruth, ACutBatchCountsNoMoreThanThePrinterReads) {
  TTempDir dir;
  const std::string capture = dir / "capture";
  TPrinter printer(
      {"--serial", dir / "printer", "--capture", capture});  // paced at the line's rate
  const std::string serial = printer.Endpoint("serial");
  TDemoRun run({"--port", serial, "--job", "batch", "--lines", "200", "--baud", "9600"});
  ASSERT_TRUE(Eventually([&] { return printer.EventLines().size() > 3; }));
  {
    TFrozen frozen(printer.Pid());
    std::this_thread::sleep_for(1s);
    ::kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Errors();
  }
  static const std::regex bytes(R"("kind":"job",.*"bytes":([0-9]+))");
  std::smatch counted;
  const std::string records = run.Records();
  ASSERT_TRUE(std::regex_search(records, counted, bytes)) << records;
  const std::size_t sent = std::stoul(counted[1]);
  // The printer reads what the pty still held at the line's pace.
  Eventually([&] { return FileSize(capture) >= sent; });
  EXPECT_LE(sent, FileSize(capture)) << records;
}

// Cancel stops the printer now: once the job is cancelled, the printer gets no more than what
// the pseudo-terminal already held, about a second of the line.
TEST_F(PrinterPath, ACancelAt9600StopsThePrinterWithinASecondOfTheLine) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer", "--capture", dir / "capture"});
  const std::string link = printer.Endpoint("serial");
  ASSERT_TRUE(OpenComPort(form, link, 9600));
  form.SetComName(link);
  form.SetLineCount(1000);
  TJob job;
  std::jthread thread([&] { RunOn(form, TRunMode::Com, job, BatchJob); });
  ASSERT_TRUE(Eventually([&] { return FileSize(dir / "capture") > 2000; }));
  form.CancelJob(job);
  thread.join();
  const std::size_t atCancel = FileSize(dir / "capture");
  std::size_t last = atCancel;
  // Quiet for two seconds: everything that was coming has come.
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = FileSize(dir / "capture");
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  std::fprintf(stderr, "after the cancel the printer still read %zu bytes\n", last - atCancel);
  EXPECT_LE(last - atCancel, TComm::kPtyAheadMin + 960);
  EXPECT_EQ(form.Status(), link + " cancelled");
  // The lines on the wire by then were counted as they went, not in large steps.
  EXPECT_EQ(form.Reason().rfind("Cancelled at line 1 ", 0), std::string::npos) << form.Reason();
  CloseComPort(form);
}

namespace {

// Bytes no text job could send: NUL, a status request in the middle of the data, 0xFF.
const std::string kAwkward("\x1b\x40\x00\x10\x04\x01hello\xff\xfe\r\n\x00", 16);

// What a reader of the FIFO or the pty's master gets while `run` lasts, and a little after.
std::string ReadWhileRunning(int fd, TDemoRun& run, int& status) {
  std::string got;
  std::jthread reader([&](std::stop_token stop) {
    char buffer[4096];
    for (int quiet = 0; !stop.stop_requested() || quiet < 5;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) {
        ++quiet;
        continue;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      quiet = n > 0 ? 0 : quiet + 1;
    }
  });
  status = run.Wait();
  reader.request_stop();
  reader.join();
  return got;
}

}  // namespace

// A file's bytes and hex bytes reach a FIFO and a serial port exactly, and the record counts
// them; a cycle sends them again each time.
TEST(PrinterBytes, AFileAndHexReachAFifoAndASerialPortByteForByte) {
  TTempDir dir;
  const std::string file = dir / "receipt.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << kAwkward;
  }
  const std::string hex = "1B 40 00 1004 01 68656C6C6F FF fe 0D0A 00";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TTestPty pty;
  pty.CloseSlave();
  const struct {
    std::string port;
    std::vector<std::string> job;
    int copies;
  } cases[] = {
      {fifo, {"--job", "file", "--file", file}, 1},
      {fifo, {"--job", "hex", "--hex", hex, "--cycles", "2", "--interval", "0"}, 2},
      {pty.Link(), {"--job", "file", "--file", file, "--no-status"}, 1},
      {pty.Link(),
       {"--job", "hex", "--hex", hex, "--no-status", "--cycles", "3", "--interval", "0"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + c.job[1]);
    TUniqueFd reader;
    if (c.port == fifo) reader = TUniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::vector<std::string> args = {"--port", c.port, "--baud", "115200"};
    args.insert(args.end(), c.job.begin(), c.job.end());
    TDemoRun run(args);
    int status = -1;
    const std::string got = ReadWhileRunning(reader ? reader.Get() : pty.Master(), run, status);
    EXPECT_EQ(status, 0) << run.Errors() << run.Records();
    std::string expected;
    for (int i = 0; i < c.copies; ++i) expected += kAwkward;
    EXPECT_EQ(HexBytes(got), HexBytes(expected));
    EXPECT_NE(run.Records().find("\"bytes\":" + std::to_string(expected.size()) + ",\"stopped\""),
              std::string::npos)
        << run.Records();
  }
}

// The monitor shows the job, the status request that follows it and the printer's answer,
// decoded, in the order they crossed the line, each with its time.
TEST(PrinterBytes, TheMonitorShowsTheRequestAndTheAnswerInOrder) {
  TTempDir dir;
  TPrinter printer({"--serial", dir / "printer"});  // paced at the line's rate
  const std::string serial = printer.Endpoint("serial");
  const std::string monitor = dir / "monitor.jsonl";
  TDemoRun run({"--port", serial, "--baud", "19200", "--job", "hex", "--hex", "1B40 41 0A",
                "--monitor", monitor});
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(monitor));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  static const std::regex time(
      R"re(^\{"kind":"(sent|received)","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)re");
  std::string order;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    if (line.find("\"hex\":\"1B 40 41 0A") != std::string::npos) order += "job ";
    if (line.find("\"what\":\"status request 1 2 3 4\"") != std::string::npos) order += "request ";
    if (line.find("\"what\":\"status answer: ready\"") != std::string::npos) order += "answer ";
  }
  EXPECT_EQ(order, "job request answer ") << ReadFile(monitor);
}

// --job status prints nothing and says in its exit status whether the printer can print.
TEST(PrinterBytes, StatusExitsZeroOnlyWhenThePrinterCanPrint) {
  const struct {
    std::vector<std::string> fault;
    int status;
    std::string state;
  } cases[] = {
      {{}, 0, "\"state\":\"ready\",\"raw\":\"1"},
      {{"--paper-out"}, 1, "\"state\":\"paper out\""},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    std::vector<std::string> args = {"--serial", dir / "printer", "--tcp", "127.0.0.1:0"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    TPrinter printer(args);
    const std::string ports[] = {printer.Endpoint("serial"), "socket://" + printer.Endpoint("tcp")};
    for (const std::string& port : ports) {
      SCOPED_TRACE(port + (c.fault.empty() ? "" : " " + c.fault[0]));
      TDemoRun run({"--port", port, "--job", "status"});
      EXPECT_EQ(run.Wait(), c.status) << run.Errors();
      const std::string records = run.Records();
      EXPECT_NE(records.find(c.state), std::string::npos) << records;
      EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << records;
    }
    for (const std::string& event : printer.EventLines())  // nothing printed
      EXPECT_EQ(event.find("\"kind\":\"line\""), std::string::npos) << event;
  }
}

// A shelf of 32 network printers from one command: one of them takes the connection and never
// reads nor answers. Its kernel has the job, but nothing says it printed: it alone is
// unconfirmed, after the device time-out; every other printer has its job at once, and the exit
// status says that not every job was confirmed.
TEST(PrinterFleet, ThirtyTwoPrintersAtOnceAndOneStalledIsUnconfirmedAlone) {
  TPrinterShelf shelf(31);
  TLoopbackListener stalled;  // nobody accepts: the kernel queues the connection and the bytes
  std::vector<std::string> args = {"--job", "text"};
  for (const std::string& name : shelf.Names()) args.insert(args.end(), {"--port", name});
  args.insert(args.end(), {"--port", stalled.name});
  TDemoRun run(args);
  EXPECT_EQ(run.Wait(), 3) << run.Errors();
  const std::string records = run.Records();
  for (const std::string& name : shelf.Names()) {
    static const std::regex ms(R"("ms":([0-9.]+))");
    std::smatch at;
    const std::regex own("\\{\"kind\":\"job\",[^\\n]*\"port\":\"" + name +
                         "\",\"job\":\"text\",\"lines\":1,\"bytes\":[0-9]+,\"ok\":true");
    EXPECT_TRUE(std::regex_search(records, at, own)) << name << "\n" << records;
    std::smatch took;
    const std::string line = at.str();
    ASSERT_TRUE(std::regex_search(line, took, ms));
    EXPECT_LT(std::stod(took[1]), 5000.0) << "held up: " << line;
  }
  EXPECT_TRUE(std::regex_search(
      records, std::regex("\"port\":\"" + stalled.name + "\",[^\\n]*\"confirmed\":false")))
      << records;
  EXPECT_NE(records.find("{\"kind\":\"overall\""), std::string::npos) << records;
  EXPECT_NE(records.find("\"ports\":32,\"job\":\"text\",\"jobs\":32,\"failed\":0,"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("\"unconfirmed\":1"), std::string::npos) << records;
}
