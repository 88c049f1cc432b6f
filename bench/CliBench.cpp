// The program without a window, as a bench script runs it, into a FIFO that this process reads:
//   cli_first_byte_ms      exec to the first byte of a text job at the FIFO (median of 15)
//   soak_rss_growth_mb     its memory after 100,000 cycles of a one-line batch at interval 0,
//                          over its memory after the first 10,000
//   soak_wait_cpu_percent  the CPU it uses while it waits between cycles (all its threads)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"
#include "Payloads.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program with its records (standard output) thrown away.
pid_t Spawn(const std::vector<std::string>& args) { return ::Spawn(args, "/dev/null", {}); }

// Reads what the FIFO has within `limit`; the byte count, 0 after the limit.
std::size_t ReadSome(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
  char buffer[1 << 16];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

int main() {
  TTempDir dir;
  const std::string fifo = dir / "printer";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
  // Read side open for the whole run, so the program's open finds a reader at once.
  TUniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  TUniqueFd keep(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // no end of file between runs
  const std::string program = VP_PROGRAM;

  std::vector<double> firstByte;
  for (int run = 0; run < 15; ++run) {
    const auto start = Clock::now();
    const pid_t pid = Spawn({program, "--port", fifo, "--job", "text"});
    if (ReadSome(reader.Get(), 10s) == 0) return 1;
    firstByte.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (Reap(pid) != 0) return 1;
    while (ReadSome(reader.Get(), 0ms) > 0) {
    }
  }
  std::fprintf(stderr, "cli_first_byte_ms runs:");
  for (double ms : firstByte) std::fprintf(stderr, " %.2f", ms);
  std::fprintf(stderr, "\n");

  // 100,000 cycles of the header alone (one line), read as they come.
  const std::size_t cycle = CycleHeader().size();
  constexpr std::size_t kCycles = 100000;
  const pid_t soak = Spawn({program, "--port", fifo, "--job", "batch", "--lines", "1", "--cycles",
                            std::to_string(kCycles), "--interval", "0"});
  std::size_t got = 0;
  double early = 0, late = 0;
  while (got < kCycles * cycle) {
    const std::size_t n = ReadSome(reader.Get(), 20s);
    if (n == 0) return 1;
    const std::size_t before = got;
    got += n;
    if (before < 10000 * cycle && got >= 10000 * cycle) early = ProcessMb(soak);
    if (before < 99000 * cycle && got >= 99000 * cycle) late = ProcessMb(soak);
  }
  if (Reap(soak) != 0) return 1;
  std::fprintf(stderr, "soak rss after 10,000 cycles %.2f MB, after 99,000 %.2f MB\n", early, late);

  // The wait: a one-line cycle every 4 seconds; the CPU from 0.5 s after one cycle to 3.5 s.
  const pid_t waiting = Spawn(
      {program, "--port", fifo, "--job", "batch", "--lines", "1", "--forever", "--interval", "4"});
  if (ReadSome(reader.Get(), 10s) == 0) return 1;
  std::this_thread::sleep_for(500ms);
  const double cpu0 = ProcessCpuNs(waiting);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double cpu = ProcessCpuNs(waiting) - cpu0;
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  const double total = ProcessCpuNs(waiting);
  ::kill(waiting, SIGTERM);
  std::fprintf(stderr, "soak wait: %.0f ns of CPU in %.0f ns, %.0f ns in all\n", cpu, wall, total);
  if (total <= 0) return 1;                      // no schedstat: the figure would mean nothing
  if (Reap(waiting) != 128 + SIGTERM) return 1;  // as a shell reports a run SIGTERM ended

  PrintFigure("cli_first_byte_ms", Median(firstByte), "ms");
  PrintFigure("soak_rss_growth_mb", late - early, "MB");
  PrintFigure("soak_wait_cpu_percent", 100 * cpu / wall, "%");
  return 0;
}
