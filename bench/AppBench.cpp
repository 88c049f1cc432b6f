// The window's figures, through the real TForm1 on the offscreen platform:
//   lpt_batch_job_ratio   "&2 LPT Print" with N = 100,000 and the default text into a file, over
//                         one raw write() of the same bytes: the median of the ratios of paired
//                         runs, job then raw write, so both sides of a pair meet the same machine
//                         load (<= 1.4 wanted); the median times as well
//   startup_ratio         exec of the real program to its window mapped under Xvfb, over the same
//                         for a bare Qt window of its size, median of >= 7 pairs (<= 1.15)
//   rss_over_bare_mb      their resident memory 1 s after mapping, difference (<= 6); the times
//                         as startup_ms and startup_bare_ms
//   startup_label_ratio   for reference, the same for the bare window with one line of text
//                         (a QLabel): what fonts alone cost a window; with rss_label_over_bare_mb
//   wait_cpu_percent      process CPU over wall time while both continuous modes wait (<= 1)
//   stop_latency_ms       toggle click during a wait to the end text in Label1 (<= 20)
//   cancel_latency_ms     click to job or mode ended (its button back, or its end text shown),
//                         for single batches and continuous modes against a pty nobody reads
//                         and a TCP printer that takes nothing, median (<= 100; 20 hoped for)
//   ui_latency_p99_ms     99th percentile lateness of a 10 ms UI timer during a single
//                         1,000,000-line serial batch to a pty read at 9600 baud (<= 16)
//   flood_ui_latency_p99_ms  the same while a parallel worker floods /dev/null with
//                         999,999-line cycles (<= 20)
//   flood_rss_growth_mb   resident memory growth over that flood, in MiB (<= 5)
//   port_open_ui_block_ms the longest stall of the window's thread (a 1 ms timer's lateness,
//                         and the change handler itself) while the serial port opens on a pty,
//                         with other processes holding 20,000 extra descriptors that the look
//                         for other programs on the port goes through (<= 16). A stall counts
//                         the time the thread ran or was blocked, not the time it waited on the
//                         run queue for a CPU that the machine's other load held; the wall-clock
//                         lateness goes to the remarks
// The window opens COM1 at start: run this only under scripts/mask-serial.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Figures.h"
#include "Payloads.h"
#include "PrintLoops.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "XTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kBatchLines = 100'000;
constexpr int kBatchRuns = 21;
constexpr auto kBatchWarmUp = 1s;  // of pairs before the measured ones
constexpr int kStartupPairs = 9;
constexpr int kWindowWidth = 495;
constexpr int kWindowHeight = 302;
constexpr int kWaitWindows = 3;
constexpr auto kWaitWindow = 2500ms;
constexpr int kWaitSec = 3;
constexpr int kStopRuns = 7;  // per mode
constexpr int kFloodLines = 999'999;
constexpr auto kFloodTime = 10s;
constexpr auto kTick = 10ms;
constexpr int kCancelRuns = 5;  // per kind of job and device
constexpr int kSlowBatchLines = 1'000'000;
constexpr auto kSlowBatchTime = 5s;
constexpr int kSlowPtyBytesPerSecond = 960;  // 9600 baud

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_app: %s\n", what.c_str());
  std::exit(1);
}
[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

double MsBetween(TClock::time_point from, TClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The window's COM1 must meet /dev/null, never a real port (on build machines the console).
void RefuseUnmaskedSerial() {
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) FailErrno("stat /dev/null");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ttyS", 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_rdev != null.st_rdev) {
      Fail(entry.path().string() + " is a real port: run me under scripts/mask-serial");
    }
  }
}

// Processes events until pred holds; false after `limit`. Not for measured stretches (it naps).
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return QTest::qWaitFor(pred, static_cast<int>(limit.count()));
}

// A serial chooser change and its open, which runs off the window's thread, until its outcome is
// shown.
void ChooseSerial(TForm1& form, const QString& text) {
  form.ComboBox1->setEditText(text);
  if (!WaitUntil([&] { return !form.Opening(); })) Fail("the serial port's open did not end");
}

// The app's real event loop for `time`: it sleeps until something is due.
void RunEventLoop(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(time, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

double CpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) FailErrno("getrusage");
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) Fail("cannot read /proc/self/statm");
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::string NumberedStatus(int i, std::string_view mark, const std::string& text) {
  return "NO" + std::to_string(i) + std::string(mark) + text;
}

void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

bool Running(const TBitBtn* toggle) { return toggle->kind() != TBitBtn::bkAll; }

// While a single job runs, its button reads "Cancel".
bool JobRunning(const TForm1& form) {
  const std::initializer_list<const QAbstractButton*> buttons = {
      form.Button1, form.BitBtn1, form.BitBtn5, form.Button2, form.BitBtn3, form.BitBtn4};
  for (const QAbstractButton* b : buttons) {
    if (b->text() == QStringLiteral("Cancel")) return true;
  }
  return false;
}

// Runs the event loop until the single jobs ended and their buttons are back.
void WaitForJobs(const TForm1& form, std::chrono::milliseconds limit = 120s) {
  const auto end = TClock::now() + limit;
  while (JobRunning(form)) {
    if (TClock::now() > end) Fail("a single job does not end");
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
}

// Both toggles idle, every worker ended and joined: the form may go, or the next figure start.
void StopWorkers(TForm1& form) {
  for (TBitBtn* toggle : {form.BitBtn6, form.BitBtn7}) {
    if (Running(toggle)) Click(toggle);
  }
  // Ended by themselves: a 999,999-line cycle may take a while to finish.
  if (!WaitUntil([&] { return form.PrintLoopsAlive() == 0; }, 120s)) Fail("workers do not end");
}

// ---- lpt_batch_job_ratio ----

void LptBatchFigures(TForm1& form, const TTempDir& dir) {
  const std::string jobPath = dir / "batch.prn";
  const std::string rawPath = dir / "raw.prn";
  form.ComboBox3->setEditText(QString::fromStdString(jobPath));
  form.SpinEdit1->setValue(kBatchLines);
  if (form.LineCount() != kBatchLines) Fail("the line count did not reach the form state");

  const std::string text = form.PrintText();
  std::string prepared = LptBatchHeader();
  for (int i = 2; i <= kBatchLines; ++i) AppendNumberedLine(prepared, i, text);
  const std::string lastStatus = NumberedStatus(kBatchLines, ":SEND", text);

  // One pair: the job, then the raw write. Each starts from a missing file, so neither side
  // pays for cutting the last one.
  const auto pair = [&] {
    fs::remove(jobPath);
    const double j = SecondsOf([&] {
      form.BitBtn4Click();
      WaitForJobs(form);
    });
    if (form.Status() != lastStatus) Fail("the batch job ended with: " + form.Status());
    fs::remove(rawPath);
    return std::pair{j, RawWriteSeconds(rawPath, prepared)};
  };
  // The first pairs after the window came up measured well off the rest: a second of pairs
  // lets the machine settle first.
  for (const auto end = TClock::now() + kBatchWarmUp; TClock::now() < end;) pair();
  std::vector<double> job, raw, ratio;
  for (int run = 0; run < kBatchRuns; ++run) {
    const auto [j, r] = pair();
    job.push_back(j);
    raw.push_back(r);
    ratio.push_back(j / r);
  }
  if (ReadFile(jobPath) != prepared) Fail("the batch file differs from the prepared bytes");
  fs::remove(jobPath);
  fs::remove(rawPath);

  PrintFigure("lpt_batch_job_ratio", Median(ratio), "x");
  PrintFigure("lpt_batch_job_ms", Median(job) * 1000, "ms");
  PrintFigure("lpt_batch_raw_write_ms", Median(raw) * 1000, "ms");
}

// ---- startup_ratio and rss_over_bare_mb ----

// Start-up as a user sees it: exec of the installed kind of program to its window mapped in an
// X server, against a bare Qt Widgets window of the same size from the same Qt and build.
struct TStartRun {
  double ms = 0;
  double rssMiB = 0;  // one second after the window was mapped
};

double RssMiBOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) Fail("cannot read the statm of " + std::to_string(pid));
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

TStartRun StartRun(const std::vector<std::string>& command, const xtest::TXvfb& xvfb) {
  const std::string& program = command.front();
  const xtest::TXClient x(xvfb.Display());
  xcb_connection_t* c = x.Get();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // in force now

  const auto env = xtest::EnvironmentWith(
      {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR",
       "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI"},
      {"DISPLAY=" + xvfb.Display(), "QT_QPA_PLATFORM=xcb"});
  const auto start = TClock::now();
  xtest::TChild child(xtest::TChild::TSpawn{command, env});

  // The first top-level window of the program's size that is mapped; Qt's helper windows never
  // are, and there is no window manager to reparent it.
  TStartRun run;
  const auto deadline = start + 30s;
  for (bool mapped = false; !mapped;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    if (left.count() <= 0 || (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR))
      Fail(program + " mapped no window");
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && !mapped) {
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
        const auto at = TClock::now();
        xtest::TReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, map->window), nullptr));
        if (!map->override_redirect && geometry && geometry->width == kWindowWidth &&
            geometry->height == kWindowHeight) {
          run.ms = MsBetween(start, at);
          mapped = true;
        }
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) Fail("the X connection failed");
    if (child.Poll()) Fail(program + " ended before its window was mapped");
  }
  std::this_thread::sleep_for(1s);
  run.rssMiB = RssMiBOf(child.Pid());
  return run;  // the child is ended with its group
}

void StartupFigures() {
  const xtest::TXvfb xvfb(1024, 768);
  const std::vector<std::string> program{VP_PROGRAM}, bare{VP_BARE_WINDOW},
      label{VP_BARE_WINDOW, "--label"};
  for (const auto& command : {program, bare, label}) StartRun(command, xvfb);  // warms the cache

  std::vector<double> ratios, rssDiffs, programMs, bareMs, labelRatios, labelRssDiffs, labelMs;
  for (int pair = 0; pair < kStartupPairs; ++pair) {
    // Which one goes first alternates, so that a drift of the machine hits both alike.
    TStartRun real, plain, text;
    if (pair % 2 == 0) {
      real = StartRun(program, xvfb);
      plain = StartRun(bare, xvfb);
      text = StartRun(label, xvfb);
    } else {
      text = StartRun(label, xvfb);
      plain = StartRun(bare, xvfb);
      real = StartRun(program, xvfb);
    }
    ratios.push_back(real.ms / plain.ms);
    rssDiffs.push_back(real.rssMiB - plain.rssMiB);
    programMs.push_back(real.ms);
    bareMs.push_back(plain.ms);
    labelRatios.push_back(text.ms / plain.ms);
    labelRssDiffs.push_back(text.rssMiB - plain.rssMiB);
    labelMs.push_back(text.ms);
    std::fprintf(stderr,
                 "bench_app: start-up pair %d: program %.1f ms %.1f MiB, bare %.1f ms %.1f MiB, "
                 "one label %.1f ms %.1f MiB\n",
                 pair, real.ms, real.rssMiB, plain.ms, plain.rssMiB, text.ms, text.rssMiB);
  }
  PrintFigure("startup_ratio", Median(ratios), "x");
  PrintFigure("rss_over_bare_mb", Median(rssDiffs), "MB");
  PrintFigure("startup_ms", Median(programMs), "ms");
  PrintFigure("startup_bare_ms", Median(bareMs), "ms");
  PrintFigure("startup_label_ratio", Median(labelRatios), "x");
  PrintFigure("rss_label_over_bare_mb", Median(labelRssDiffs), "MB");
  PrintFigure("startup_label_ms", Median(labelMs), "ms");
}

// ---- the continuous modes ----

struct TLoopSetup {
  std::string lptPath;
  std::string text;
  std::string cycle;  // the bytes of one cycle with N = 2, the same for both modes
};

TLoopSetup UseSmallCycles(TForm1& form, const TTempDir& dir, TTestPty& pty, int sec) {
  TLoopSetup s;
  s.lptPath = dir / "loop.prn";
  if (form.ComboBox1->currentText() != QString::fromStdString(pty.Link())) {
    ChooseSerial(form, QString::fromStdString(pty.Link()));  // one change, one open
    if (form.Status() != pty.Link() + " 9600,n,8,1 is open") Fail("pty: " + form.Status());
  }
  form.ComboBox3->setEditText(QString::fromStdString(s.lptPath));
  form.SpinEdit1->setValue(2);
  form.SpinEdit2->setValue(sec);
  if (form.LineCount() != 2 || form.IntervalSec() != sec) Fail("N or S did not reach the form");
  s.text = form.PrintText();
  s.cycle = CycleHeader() + NumberedLine(2, s.text);
  return s;
}

double WaitCpuWindow(TForm1& form, const TLoopSetup& s, TTestPty& pty, bool& inside) {
  fs::remove(s.lptPath);
  pty.ReadUntilQuiet(0ms);
  const auto clicked = TClock::now();
  Click(form.BitBtn6);
  Click(form.BitBtn7);
  std::string serial;
  const bool cycled = WaitUntil(
      [&] {
        // The serial cycle may be followed by its status request.
        return (serial += pty.ReadUntilQuiet(0ms)).starts_with(s.cycle) &&
               ReadFile(s.lptPath) == s.cycle;
      },
      2s);
  if (!cycled) Fail("the first cycles did not arrive");
  RunEventLoop(100ms);      // both workers are past their close and into the wait
  pty.ReadUntilQuiet(0ms);  // and the serial one's status request is out

  const double cpu0 = CpuSeconds();
  const auto wall0 = TClock::now();
  RunEventLoop(kWaitWindow);
  const double cpu1 = CpuSeconds();
  const auto wall1 = TClock::now();

  // Every wait began after the clicks, so a window that ends before clicked + S lies in both.
  inside = wall1 < clicked + std::chrono::seconds(kWaitSec) && pty.ReadUntilQuiet(0ms).empty();
  StopWorkers(form);
  return (cpu1 - cpu0) / std::chrono::duration<double>(wall1 - wall0).count() * 100;
}

void WaitCpuFigure(TForm1& form, const TTempDir& dir, TTestPty& pty) {
  const TLoopSetup s = UseSmallCycles(form, dir, pty, kWaitSec);
  std::vector<double> windows;
  for (int tries = 0; static_cast<int>(windows.size()) < kWaitWindows; ++tries) {
    if (tries >= 3 * kWaitWindows) Fail("no measuring window fell inside the waits");
    bool inside = false;
    const double percent = WaitCpuWindow(form, s, pty, inside);
    if (inside) {
      windows.push_back(percent);
    } else {
      std::fprintf(stderr, "bench_app: a wait window ran past the waits, measured again\n");
    }
  }
  std::fprintf(stderr, "bench_app: wait cpu windows (%%):");
  for (double p : windows) std::fprintf(stderr, " %.3f", p);
  std::fprintf(stderr, "\n");
  PrintFigure("wait_cpu_percent", Median(windows), "%");
}

// One start, then a stop click during the first wait; ms from the click to the end text.
double StopLatencyRunMs(TForm1& form, TBitBtn* toggle, const std::string& lastLine,
                        const QString& endText) {
  Click(toggle);
  if (!WaitUntil([&] { return form.Status() == lastLine; }, 5s))
    Fail("the first cycle did not end; status: " + form.Status());
  RunEventLoop(100ms);  // into the wait

  QTimer keepAwake;  // only so that the deadline below is looked at
  keepAwake.start(100);
  const auto start = TClock::now();
  Click(toggle);
  while (form.Label1->text() != endText) {
    if (TClock::now() - start > 10s) Fail("no end text after a stop: " + form.Status());
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  const auto end = TClock::now();
  StopWorkers(form);
  return MsBetween(start, end);
}

void StopLatencyFigure(TForm1& form, const TTempDir& dir, TTestPty& pty) {
  // S long enough that every click falls inside the first wait.
  const TLoopSetup s = UseSmallCycles(form, dir, pty, 20);
  std::vector<double> all, lpt, com;
  for (int run = 0; run < kStopRuns; ++run) {
    lpt.push_back(StopLatencyRunMs(form, form.BitBtn6, NumberedStatus(2, ":SEND", s.text),
                                   QStringLiteral("print over!")));
    com.push_back(StopLatencyRunMs(form, form.BitBtn7, NumberedStatus(2, ":Send", s.text),
                                   QStringLiteral("Print over!")));
    pty.ReadUntilQuiet(0ms);
  }
  all.insert(all.end(), lpt.begin(), lpt.end());
  all.insert(all.end(), com.begin(), com.end());
  std::fprintf(stderr,
               "bench_app: stop latency medians (ms): parallel %.3f, serial %.3f, max %.3f\n",
               Median(lpt), Median(com), *std::max_element(all.begin(), all.end()));
  PrintFigure("stop_latency_ms", Median(all), "ms");
}

// ---- ui_latency_p99_ms and flood_rss_growth_mb ----

void FloodFigures(TForm1& form) {
  form.ComboBox3->setEditText(QStringLiteral("/dev/null"));
  form.SpinEdit1->setValue(kFloodLines);
  form.SpinEdit2->setValue(1);
  if (form.LineCount() != kFloodLines || form.IntervalSec() != 1) Fail("N or S did not reach");

  std::vector<TClock::time_point> ticks;
  ticks.reserve(static_cast<std::size_t>(kFloodTime / kTick) * 2);
  int labelChanges = 0;
  std::vector<double> rssEachSecond;
  QString lastLabel = form.Label1->text();
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(kTick);
  // Lines the worker reported, from the numbers in its status texts: the flood must be real.
  long long lines = 0;
  long prevLine = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ticks.push_back(TClock::now());
    const std::string now = form.Status();
    if (now.rfind("NO", 0) == 0) {
      const long line = std::strtol(now.c_str() + 2, nullptr, 10);
      lines += line >= prevLine ? line - prevLine : line + (kFloodLines - prevLine);
      prevLine = line;
    }
    if (ticks.size() % 100 == 0) rssEachSecond.push_back(RssMiB());  // flat, or creeping?
    if (form.Label1->text() != lastLabel) {
      lastLabel = form.Label1->text();
      ++labelChanges;
    }
  });

  Click(form.BitBtn6);
  const double rss0 = RssMiB();
  timer.start();
  RunEventLoop(kFloodTime);
  timer.stop();
  const double rss1 = RssMiB();
  const std::string status = form.Status();
  StopWorkers(form);

  if (ticks.size() < 2) Fail("the UI timer did not run");
  if (labelChanges < 10) Fail("the worker did not report lines; status: " + status);
  std::vector<double> late;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    late.push_back(MsBetween(ticks[i - 1], ticks[i]) -
                   std::chrono::duration<double, std::milli>(kTick).count());
  }
  std::sort(late.begin(), late.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(late.size())));
  std::fprintf(stderr,
               "bench_app: flood: %zu ticks, worst lateness %.3f ms, %d label changes, about %lld "
               "lines written, RSS %.1f -> %.1f MiB\n",
               ticks.size(), late.back(), labelChanges, lines, rss0, rss1);
  std::fprintf(stderr, "bench_app: flood RSS each second (MiB):");
  for (double mib : rssEachSecond) std::fprintf(stderr, " %.1f", mib);
  std::fprintf(stderr, "\n");
  PrintFigure("flood_ui_latency_p99_ms", late[std::max<std::size_t>(rank, 1) - 1], "ms");
  PrintFigure("flood_rss_growth_mb", rss1 - rss0, "MB");
}

// ---- cancel_latency_ms ----

// A TCP printer that takes nothing: the kernel completes the connection in the backlog of a
// listener that never accepts, and the sender's writes stall once the buffers are full.
class TStalledTcpPrinter {
 public:
  const std::string& Name() const { return listener_.name; }

 private:
  TLoopbackListener listener_{64};
};

// One run: start the job or mode, let it stall on the device, then click its button once more
// and time until it has ended.
double CancelRunMs(TForm1& form, QAbstractButton* button, bool toggle, const QString& endText) {
  Click(button);
  RunEventLoop(300ms);  // the device's buffers fill; the job waits
  if (toggle ? !Running(static_cast<TBitBtn*>(button)) : !JobRunning(form))
    Fail("the job ended by itself: " + form.Status());
  const auto start = TClock::now();
  Click(button);
  while (toggle ? form.Label1->text() != endText : JobRunning(form)) {
    if (TClock::now() - start > 10s) Fail("a cancel did not end the job: " + form.Status());
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  const auto end = TClock::now();
  StopWorkers(form);
  return MsBetween(start, end);
}

void CancelLatencyFigure(TForm1& form) {
  TTestPty stalledPty;  // nobody reads
  const TStalledTcpPrinter stalledTcp;
  ChooseSerial(form, QString::fromStdString(stalledPty.Link()));
  form.ComboBox3->setEditText(QString::fromStdString(stalledTcp.Name()));
  form.Memo1->setPlainText(QString(200, QLatin1Char('x')));
  form.SpinEdit1->setValue(999'999);
  form.SpinEdit2->setValue(1);
  std::vector<double> all;
  double worst = 0;
  for (int run = 0; run < kCancelRuns; ++run) {
    for (auto [button, toggle, end] :
         {std::tuple{static_cast<QAbstractButton*>(form.BitBtn5), false, QString()},
          std::tuple{static_cast<QAbstractButton*>(form.BitBtn4), false, QString()},
          std::tuple{static_cast<QAbstractButton*>(form.BitBtn7), true,
                     QStringLiteral("Print over!")},
          std::tuple{static_cast<QAbstractButton*>(form.BitBtn6), true,
                     QStringLiteral("print over!")}}) {
      all.push_back(CancelRunMs(form, button, toggle, end));
      worst = std::max(worst, all.back());
    }
    // What the pty holds of the batch goes, so the next run stalls the same way.
    ChooseSerial(form, QStringLiteral("COM1"));
    stalledPty.ReadUntilQuiet(0ms);
    ChooseSerial(form, QString::fromStdString(stalledPty.Link()));
  }
  std::fprintf(stderr, "bench_app: cancel latency: %zu runs, worst %.3f ms\n", all.size(), worst);
  PrintFigure("cancel_latency_ms", Median(all), "ms");
  ChooseSerial(form, QStringLiteral("COM1"));
}

// ---- ui_latency_p99_ms ----

void SlowBatchFigure(TForm1& form) {
  TTestPty printer;
  ChooseSerial(form, QString::fromStdString(printer.Link()));
  if (!form.Comm1.IsOpen()) Fail("pty: " + form.Status());
  form.Memo1->setPlainText(QStringLiteral("abc"));
  form.SpinEdit1->setValue(kSlowBatchLines);
  // The printer reads at 9600 baud: the job spends its time waiting for room.
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    char buffer[kSlowPtyBytesPerSecond / 100];
    while (!stop) {
      pollfd p{printer.Master(), POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        [[maybe_unused]] const ssize_t n = ::read(printer.Master(), buffer, sizeof buffer);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<TClock::time_point> ticks;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(kTick);
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks.push_back(TClock::now()); });
  Click(form.BitBtn5);
  timer.start();
  RunEventLoop(kSlowBatchTime);
  timer.stop();
  if (!JobRunning(form)) Fail("the batch ended early: " + form.Status());
  const std::string status = form.Status();
  Click(form.BitBtn5);  // Cancel
  WaitForJobs(form);
  ChooseSerial(form, QStringLiteral("COM1"));
  stop = true;
  reader = {};
  if (status.rfind("NO", 0) != 0) Fail("the batch reported no line: " + status);
  std::vector<double> late;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    late.push_back(MsBetween(ticks[i - 1], ticks[i]) -
                   std::chrono::duration<double, std::milli>(kTick).count());
  }
  if (late.size() < 10) Fail("the UI timer did not run");
  std::sort(late.begin(), late.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(late.size())));
  std::fprintf(stderr, "bench_app: slow batch: %zu ticks, worst lateness %.3f ms, at %s\n",
               ticks.size(), late.back(), status.substr(0, status.find(':')).c_str());
  PrintFigure("ui_latency_p99_ms", late[std::max<std::size_t>(rank, 1) - 1], "ms");
}

// ---- port_open_ui_block_ms ----

// Another process with `count` more descriptors open, as on a busy machine, until this goes.
// One process may have fewer than the figure wants (a hard limit of 20,000 is common): several
// share them.
class TDescriptorHolder {
 public:
  explicit TDescriptorHolder(int count) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) FailErrno("pipe");
    pid_ = ::fork();
    if (pid_ < 0) FailErrno("fork");
    if (pid_ == 0) {
      // Only system calls from here: the parent has threads. Nothing else stays open in it, so
      // that it holds no other holder's release pipe.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != ready[1] && fd != release_[0]) ::close(fd);
      }
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      int made = 0;
      for (; made < count; ++made) {
        if (::dup(ready[1]) < 0) break;
      }
      [[maybe_unused]] ssize_t n = ::write(ready[1], &made, sizeof made);
      char byte = 0;
      n = ::read(release_[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    int made = 0;
    if (::read(ready[0], &made, sizeof made) != sizeof made || made < count) {
      Fail("the descriptor holder made only " + std::to_string(made) + " descriptors");
    }
    ::close(ready[0]);
  }
  ~TDescriptorHolder() {
    ::close(release_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TDescriptorHolder(const TDescriptorHolder&) = delete;
  TDescriptorHolder& operator=(const TDescriptorHolder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// How long this thread has waited for a CPU while runnable, in ms: what the machine's other
// load took from it, which no design of the window can give back.
double RunQueueWaitMs() {
  std::ifstream in("/proc/thread-self/schedstat");
  double running = 0, waiting = 0;
  if (!(in >> running >> waiting)) Fail("cannot read /proc/thread-self/schedstat");
  return waiting / 1e6;
}

void PortOpenFigure(TForm1& form) {
  constexpr int kExtraDescriptors = 20'000;
  constexpr int kOpens = 15;
  constexpr auto kOpenTick = 1ms;
  constexpr int kHolders = 4;
  std::vector<std::unique_ptr<TDescriptorHolder>> holders;
  for (int i = 0; i < kHolders; ++i)
    holders.push_back(std::make_unique<TDescriptorHolder>(kExtraDescriptors / kHolders));
  TTestPty printer;
  const QString port = QString::fromStdString(printer.Link());
  ChooseSerial(form, QStringLiteral("COM1"));
  // Each tick: when, and how long the thread had waited for a CPU by then.
  std::vector<std::pair<TClock::time_point, double>> ticks;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(kOpenTick);
  QObject::connect(&timer, &QTimer::timeout,
                   [&] { ticks.emplace_back(TClock::now(), RunQueueWaitMs()); });
  double worst = 0;
  double worstWall = 0;
  double handler = 0;
  std::vector<double> opens;
  for (int run = 0; run < kOpens; ++run) {
    ticks.clear();
    timer.start();
    RunEventLoop(20ms);  // the timer runs steadily before the change
    const auto asked = TClock::now();
    form.ComboBox1->setEditText(port);
    handler = std::max(handler, MsBetween(asked, TClock::now()));
    while (form.Opening()) {
      if (TClock::now() - asked > 30s) Fail("the open did not end");
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    const auto shown = TClock::now();
    RunEventLoop(5ms);
    timer.stop();
    if (!form.Comm1.IsOpen()) Fail("the pty did not open: " + form.Status());
    opens.push_back(MsBetween(asked, shown));
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      const double late = MsBetween(ticks[i - 1].first, ticks[i].first) -
                          std::chrono::duration<double, std::milli>(kOpenTick).count();
      worstWall = std::max(worstWall, late);
      worst = std::max(worst, late - (ticks[i].second - ticks[i - 1].second));
    }
    ChooseSerial(form, QStringLiteral("COM1"));
  }
  std::fprintf(stderr,
               "bench_app: port open with %d extra descriptors: median %.3f ms off the window's "
               "thread, change handler at most %.3f ms, worst timer lateness %.3f ms, of which "
               "the window's thread was busy or blocked %.3f ms (the rest it waited for a CPU)\n",
               kExtraDescriptors, Median(opens), handler, worstWall, worst);
  PrintFigure("port_open_ui_block_ms", std::max(worst, handler), "ms");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // the figures are the offscreen ones
  RefuseUnmaskedSerial();

  QApplication app(argc, argv);
  TForm1::ShowError = [](QWidget*, const QString& message) {
    std::fprintf(stderr, "bench_app: message box: %s\n", qPrintable(message));
  };
  const TTempDir dir;
  {
    TForm1 form;
    form.show();
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) Fail("the window did not become active");

    // Arguments pick groups by name (batch, startup, wait, stop, flood, cancel, slow, open),
    // for profiling one.
    const auto wanted = [&](const char* group) {
      if (argc < 2) return true;
      for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], group) == 0) return true;
      return false;
    };
    if (wanted("batch")) LptBatchFigures(form, dir);
    if (wanted("startup")) StartupFigures();
    TTestPty pty;
    if (wanted("wait")) WaitCpuFigure(form, dir, pty);
    if (wanted("stop")) StopLatencyFigure(form, dir, pty);
    if (wanted("flood")) FloodFigures(form);
    if (wanted("cancel")) CancelLatencyFigure(form);
    if (wanted("slow")) SlowBatchFigure(form);
    if (wanted("open")) PortOpenFigure(form);
    StopWorkers(form);
    form.FormClose();  // the serial port lets go of the pty before it goes
  }
  return 0;
}
