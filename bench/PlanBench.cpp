// Test plans:
//   expect_overshoot_ms    how long after its `within` a failing expect reports: p99 of 50, half
//                          on a printer that answers "ready", half on one that never answers
//   plan_step_overhead_us  the program's 10,000-step `send hex` plan into a FIFO over one
//                          `--job file` of the same bytes, per step
//   plan_rss_mb            the program's peak memory over a plan of repeat: {count: 1000000}
//                          (its memory at 10% and at 90% of the rounds go to the remarks)

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "Figures.h"
#include "FormState.h"
#include "Plan.h"
#include "PlanRun.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class TLast final : public TPlanObserver {
 public:
  void StepEnded(const TStepReport& report) override { took = report.took; }
  std::chrono::nanoseconds took{};
};

// Reads the FIFO until the program is gone; the bytes read.
std::size_t Drain(int fd, pid_t pid, std::size_t* atTenth = nullptr) {
  std::size_t got = 0;
  char buffer[1 << 16];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got += static_cast<std::size_t>(n);
      if (atTenth != nullptr) *atTenth = got;
      continue;
    }
    if (::kill(pid, 0) != 0) return got;
    if (ProcessMb(pid) == 0) return got;  // a zombie: it ended
  }
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  TTempDir dir;
  const std::string program = VP_PROGRAM;

  // Overshoot: an expect of paper out, within 100 ms, on a pty whose printer says ready or
  // never answers.
  std::vector<double> overshoot;
  for (const bool answers : {true, false}) {
    TTestPty pty;
    TAnsweringPrinter printer(pty, [answers](int) -> std::optional<unsigned char> {
      if (!answers) return std::nullopt;
      return 0x12;
    });
    TFormState form;
    form.SetComName(pty.Link());
    if (!OpenComPort(form, pty.Link(), 115200)) return 1;
    const TPlan plan =
        ParsePlan("steps:\n  - expect: {state: paper out, within: 100ms}\n", dir / "p.yaml");
    for (int run = 0; run < 25; ++run) {
      TJob job;
      TLast last;
      TPlanSetup setup;
      setup.observer = &last;
      const TPlanTotals t = RunPlan(plan, form, TRunMode::Com, job, setup);
      if (t.failed != 1) return 1;
      overshoot.push_back(std::chrono::duration<double, std::milli>(last.took - 100ms).count());
    }
    CloseComPort(form);
  }
  std::fprintf(stderr, "expect overshoot ms: median %.2f, max %.2f\n", Median(overshoot),
               *std::max_element(overshoot.begin(), overshoot.end()));

  // The FIFO the program writes to, read here for the whole run.
  const std::string fifo = dir / "printer";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
  TUniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  TUniqueFd keep(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));

  constexpr int kSteps = 10000;
  {
    std::ofstream plan(dir / "steps.yaml");
    plan << "steps:\n";
    for (int i = 0; i < kSteps; ++i) plan << "  - send: {hex: \"1B 40 41 42 0A\"}\n";
    std::ofstream bytes(dir / "steps.bin", std::ios::binary);
    for (int i = 0; i < kSteps; ++i) bytes << "\x1b@AB\n";
  }
  const auto run = [&](std::vector<std::string> args) {
    const auto start = Clock::now();
    const pid_t pid = Spawn(std::move(args), "/dev/null", {});
    const std::size_t got = Drain(reader.Get(), pid);
    const int status = Reap(pid);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "  %zu bytes in %.3f s, status %d\n", got, s, status);
    return status == 0 && got == static_cast<std::size_t>(kSteps) * 5 ? s : -1.0;
  };
  std::vector<double> perStep;
  for (int round = 0; round < 3; ++round) {
    const double plan = run({program, "--plan", dir / "steps.yaml", "--port", fifo});
    const double job = run({program, "--port", fifo, "--job", "file", "--file", dir / "steps.bin"});
    if (plan < 0 || job < 0) return 1;
    perStep.push_back((plan - job) / kSteps * 1e6);
  }

  // A million rounds: the memory a repeat keeps is counts, not results.
  {
    std::ofstream plan(dir / "soak.yaml");
    plan << "steps:\n  - repeat:\n      count: 1000000\n      steps:\n        - wait: 0ms\n";
  }
  const pid_t soak = Spawn({program, "--plan", dir / "soak.yaml", "--port", fifo}, "/dev/null", {});
  std::vector<double> rss;
  while (::kill(soak, 0) == 0 && ProcessMb(soak) > 0) {
    rss.push_back(ProcessMb(soak));
    std::this_thread::sleep_for(100ms);
  }
  const double peak = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
  if (Reap(soak) != 0 || rss.size() < 10) return 1;
  std::fprintf(stderr, "plan rss MB at 10%% %.2f, at 90%% %.2f, peak %.2f over %zu looks\n",
               rss[rss.size() / 10], rss[rss.size() * 9 / 10], peak, rss.size());

  PrintFigure("expect_overshoot_ms", Percentile(overshoot, 0.99), "ms");
  PrintFigure("plan_step_overhead_us", Median(perStep), "us");
  PrintFigure("plan_rss_mb", peak, "MB");
  return 0;
}
