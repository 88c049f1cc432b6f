// What "sent" costs and how fast the program lets go of a printer that stopped:
//   cancel_to_quiet_ms      Cancel of a serial batch to the paced virtual printer on a pty at
//                           9600 baud, to the moment nothing more of the job can leave our side
//                           (queue and driver taken back, the port's thread idle); median of 7
//                           (<= 100). Beside it, cancel_late_bytes: what the printer still read
//                           after the click, the most of the 7 (what the pty already held).
//   stalled_printer_fail_s  a parallel batch to the virtual printer over TCP, from the printer's
//                           freeze (SIGSTOP) to the job's failure; median of 3 (<= 11)
//   signal_exit_ms          SIGTERM to exit of the command line sending a batch to a frozen
//                           serial printer; median of 5 (<= 1000)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "Engine.h"
#include "Figures.h"
#include "FormState.h"
#include "JobRecord.h"
#include "Jobs.h"
#include "Payloads.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_truth: %s\n", what.c_str());
  std::exit(1);
}

double MsSince(TClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

class TByteCount : public TListener {
 public:
  std::atomic<std::uint64_t> bytes{0};
  void OnEvent(TEndpointKind, const escpos::TEvent&) override {}
  void OnJob(TEndpointKind, bool) override {}
  void OnBytes(TEndpointKind, std::size_t count) override { bytes += count; }
};

// Waits until `count` has not moved for `quiet`.
std::uint64_t Settled(const std::atomic<std::uint64_t>& count, std::chrono::milliseconds quiet) {
  std::uint64_t last = count.load();
  for (auto still = TClock::now(); TClock::now() - still < quiet;) {
    std::this_thread::sleep_for(10ms);
    if (const std::uint64_t now = count.load(); now != last) {
      last = now;
      still = TClock::now();
    }
  }
  return last;
}

void CancelFigure() {
  TTempDir dir;
  TEngineOptions options;
  options.serialLink = dir / "printer";  // paced at the line's rate
  TByteCount printed;
  TPrinterStates states;
  TEngine engine(options, printed, states);
  std::jthread serve([&] { engine.Run(); });

  TFormState form;
  form.SetPrintText(DefaultPrintText());
  form.SetLineCount(1000);
  if (!OpenComPort(form, options.serialLink, 9600)) Fail("cannot open the printer's serial link");
  std::vector<double> quiet;
  double late = 0;
  for (int run = 0; run < 7; ++run) {
    TJob job;
    std::jthread batch([&] { RunJob(form, TRunMode::Com, job, BatchJob); });
    std::this_thread::sleep_for(1500ms);
    const auto click = TClock::now();
    const std::uint64_t atClick = printed.bytes.load();
    form.CancelJob(job);
    while (form.Comm1.Unsent() > 0) std::this_thread::sleep_for(50us);
    quiet.push_back(MsSince(click));
    batch.join();
    late = std::max(late, double(Settled(printed.bytes, 2s) - atClick));
  }
  CloseComPort(form);
  engine.Stop();
  PrintFigure("cancel_to_quiet_ms", Median(quiet), "ms");
  PrintFigure("cancel_late_bytes", late, "bytes");
}

// The virtual printer as a process of its own, so that it can be frozen; its endpoint's name.
struct TPrinterProcess {
  TTempDir dir;
  pid_t pid = -1;
  std::string Start(std::vector<std::string> args, const std::string& kind) {
    std::vector<std::string> all = {VP_PRINTER, "--headless"};
    all.insert(all.end(), args.begin(), args.end());
    pid = Spawn(all, dir / "out", dir / "out.err");
    const std::string prefix = "vantrel-virtual-printer: " + kind + " ";
    for (auto until = TClock::now() + 20s; TClock::now() < until;) {
      std::istringstream in(ReadFile(dir / "out.err"));
      for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      std::this_thread::sleep_for(10ms);
    }
    Fail("the printer did not start");
  }
  ~TPrinterProcess() {
    if (pid > 0) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGTERM);
      Reap(pid);
    }
  }
};

void StalledFigure() {
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    TPrinterProcess printer;
    const std::string tcp = "socket://" + printer.Start({"--tcp", "127.0.0.1:0"}, "tcp");
    TTempDir dir;
    const pid_t demo = Spawn({VP_PROGRAM, "--port", tcp, "--job", "batch", "--lines", "999999"},
                             dir / "records", dir / "records.err");
    std::this_thread::sleep_for(1s);
    ::kill(printer.pid, SIGSTOP);
    const auto frozen = TClock::now();
    if (Reap(demo) != 1) Fail("the job to a frozen printer did not fail");
    runs.push_back(std::chrono::duration<double>(TClock::now() - frozen).count());
  }
  PrintFigure("stalled_printer_fail_s", Median(runs), "s");
}

void SignalFigure() {
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    TPrinterProcess printer;
    TTempDir dir;
    const std::string serial = printer.Start({"--serial", dir / "printer"}, "serial");
    const pid_t demo = Spawn({VP_PROGRAM, "--port", serial, "--job", "batch", "--lines", "1000"},
                             dir / "records", dir / "records.err");
    std::this_thread::sleep_for(1500ms);
    ::kill(printer.pid, SIGSTOP);
    std::this_thread::sleep_for(500ms);
    const auto signalled = TClock::now();
    ::kill(demo, SIGTERM);
    if (Reap(demo) != 128 + SIGTERM) Fail("the run did not end as SIGTERM ended it");
    runs.push_back(MsSince(signalled));
  }
  PrintFigure("signal_exit_ms", Median(runs), "ms");
}

}  // namespace

int main() {
  try {
    CancelFigure();
    StalledFigure();
    SignalFigure();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
