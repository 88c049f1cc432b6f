// The parallel mode on a device that does not exist, for three seconds: the CPU the worker uses
// while it reports the failure and tries again and again.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Figures.h"
#include "FormState.h"
#include "PrintLoops.h"

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main() {
  TFormState form;
  TPrintLoops loops(form);
  // LPT99 is /dev/lp98, which no machine has; an LPTn name never creates a file.
  form.SetLptName("LPT99");
  form.SetRunning(TRunMode::Lpt, true);

  const double cpu0 = ProcessCpuSeconds();
  const double wall = SecondsOf([&] {
    loops.Start(TRunMode::Lpt, [&](TJob& job) { PrintLoop(form, TRunMode::Lpt, job); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  const double cpu = ProcessCpuSeconds() - cpu0;
  form.SetRunning(TRunMode::Lpt, false);
  loops.Join();

  if (form.Status() != "print over!") {
    std::fprintf(stderr, "bench_loops: the worker ended with \"%s\"\n", form.Status().c_str());
    return 1;
  }
  PrintFigure("lpt_retry_cpu_percent", 100 * cpu / wall, "%");
  return 0;
}
