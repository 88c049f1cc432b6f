// The link monitor's figure, through the real TForm1 on the offscreen platform:
//   monitor_ui_latency_p99_ms  99th percentile lateness of a 5 ms UI timer while the window
//                         shows its link monitor (its table already holding the 10,000 bursts
//                         it keeps, so every new one pushes an old one out) and the serial port
//                         receives a 115200-baud flood: a pty whose master this writes at
//                         11,520 bytes/s in 5 ms bursts (<= 16)
// The window opens COM1 at start: run this only under scripts/mask-serial.

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"
#include "MonitorWindow.h"
#include "TestSupport.h"
#include "Unit1.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr auto kTick = 5ms;
constexpr auto kFloodTime = 5s;
constexpr int kBytesPerSecond = 11'520;  // 115200 baud, 8N1
constexpr auto kBurstEvery = 5ms;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_monitor: %s\n", what.c_str());
  std::exit(1);
}

// The window's COM1 must meet /dev/null, never a real port (on build machines the console).
void RefuseUnmaskedSerial() {
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) Fail("stat /dev/null failed");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    if (entry.path().filename().string().rfind("ttyS", 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_rdev != null.st_rdev)
      Fail(entry.path().string() + " is a real port: run me under scripts/mask-serial");
  }
}

void RunEventLoop(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(time, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Writes the flood to the pty's master on its own thread, on schedule: each burst carries what
// the line would have delivered since the last.
class TFlood {
 public:
  explicit TFlood(int master)
      : thread_([this, master](std::stop_token stop) {
          const auto start = TClock::now();
          std::string bytes;
          for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
          std::size_t next = 0;
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(kBurstEvery);
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(TClock::now() - start).count() * kBytesPerSecond);
            while (written_ < due) {
              const std::size_t size = std::min<std::uint64_t>(due - written_, 256 - next);
              const ssize_t n = ::write(master, bytes.data() + next, size);
              if (n <= 0) return;
              written_ += static_cast<std::uint64_t>(n);
              next = (next + static_cast<std::size_t>(n)) % 256;
            }
          }
        }) {}
  // Stops the flood; how many bytes it wrote.
  std::uint64_t Stop() {
    thread_.request_stop();
    thread_.join();
    return written_;
  }

 private:
  std::atomic<std::uint64_t> written_{0};
  std::jthread thread_;  // last: it goes first
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // the figures are the offscreen ones
  RefuseUnmaskedSerial();

  QApplication app(argc, argv);
  TForm1::ShowError = [](QWidget*, const QString& message) {
    std::fprintf(stderr, "bench_monitor: message box: %s\n", qPrintable(message));
  };
  TTestPty pty;
  {
    TForm1 form;
    form.show();
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) Fail("the window did not become active");
    form.ComboBox2->setEditText(QStringLiteral("115200"));
    form.ComboBox1->setEditText(QString::fromStdString(pty.Link()));
    if (!QTest::qWaitFor([&] { return !form.Opening() && form.Comm1.IsOpen(); }, 30'000))
      Fail("the pty did not open: " + form.Status());

    form.MonitorClick();
    TMonitorWindow& monitor = *form.Monitor;
    if (!QTest::qWaitForWindowExposed(&monitor)) Fail("the monitor was not shown");
    // A full table: from now on every burst that comes pushes the oldest out.
    std::vector<TBurst> old(TLinkWatch::kKeep);
    for (std::size_t i = 0; i < old.size(); ++i) {
      old[i].number = i + 1;
      old[i].time = std::chrono::system_clock::now();
      old[i].port = "earlier";
      old[i].way = TBurstWay::Received;
      old[i].bytes = std::string(58, static_cast<char>(i));
      old[i].length = old[i].bytes.size();
    }
    monitor.Model->Append(std::move(old));
    monitor.Table->scrollToBottom();
    RunEventLoop(500ms);

    std::vector<TClock::time_point> ticks;
    ticks.reserve(static_cast<std::size_t>(kFloodTime / kTick) * 2);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kTick);
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks.push_back(TClock::now()); });
    std::uint64_t written = 0;
    {
      TFlood flood(pty.Master());
      timer.start();
      RunEventLoop(kFloodTime);
      timer.stop();
      written = flood.Stop();
    }
    RunEventLoop(200ms);  // the last bursts reach the table
    const int rows = monitor.Model->rowCount();
    std::uint64_t shownBytes = 0;
    std::uint64_t newBursts = 0;
    for (int row = 0; row < rows; ++row) {
      const TBurst& b = monitor.Model->At(row);
      if (b.port != pty.Link() || b.way != TBurstWay::Received) continue;
      shownBytes += b.length;
      ++newBursts;
    }
    if (written < kBytesPerSecond * 4) Fail("the flood did not flow");
    // Every byte the port received is in the table (the window takes all the line brings).
    if (shownBytes != written) {
      Fail("the monitor showed " + std::to_string(shownBytes) + " bytes in " +
           std::to_string(newBursts) + " bursts of the " + std::to_string(written) + " written");
    }

    std::vector<double> late;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      late.push_back(
          std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1] - kTick).count());
    }
    if (late.size() < 100) Fail("the UI timer did not run");
    std::sort(late.begin(), late.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(late.size())));
    std::fprintf(stderr,
                 "bench_monitor: %zu ticks, worst lateness %.3f ms; %llu bytes written, %llu "
                 "bursts with %llu bytes shown, %d rows\n",
                 ticks.size(), late.back(), static_cast<unsigned long long>(written),
                 static_cast<unsigned long long>(newBursts),
                 static_cast<unsigned long long>(shownBytes), rows);
    PrintFigure("monitor_ui_latency_p99_ms", late[std::max<std::size_t>(rank, 1) - 1], "ms");
    form.FormClose();  // the serial port lets go of the pty before it goes
  }
  return 0;
}
