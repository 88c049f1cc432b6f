// The command line's own bytes and a shelf of printers:
//   file_send_ratio          a 10 MB file into a FIFO through --job file, against cat into the
//                            same FIFO: from the first byte at the reader to the last (median of
//                            15)
//   file_send_total_ratio    the same from the start of the process, which the program's start
//                            (its libraries) makes longer; cli_first_byte_ms measures that
//   fleet_rss_mb             the peak memory of one run soaking 64 loopback printers at once,
//                            serving its series (--metrics)
//   fleet_wait_cpu_percent   the CPU that run uses while its 64 ports wait between cycles

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TSendTimes {
  double total = 0;  // seconds from the start of the process to the last byte
  double data = 0;   // seconds from the first byte to the last
};

// Starts `args`, reads the FIFO until `size` bytes came; the times.
TSendTimes TimeSend(const std::vector<std::string>& args, const std::string& out, int reader,
                    std::size_t size) {
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  const pid_t pid = Spawn(args, out, {});
  std::size_t got = 0;
  Clock::time_point first{};
  while (got < size) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::read(reader, buffer.data(), buffer.size());
    if (n <= 0) continue;
    if (got == 0) first = Clock::now();
    got += static_cast<std::size_t>(n);
  }
  const auto last = Clock::now();
  if (Reap(pid) != 0 || got != size) throw std::runtime_error("send failed");
  return {std::chrono::duration<double>(last - start).count(),
          std::chrono::duration<double>(last - first).count()};
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

int main() {
  TTempDir dir;
  const std::string program = VP_PROGRAM;

  // 10 MB of every byte value.
  const std::string file = dir / "ten.bin";
  constexpr std::size_t kSize = 10 * 1000 * 1000;
  {
    std::string bytes(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const std::string fifo = dir / "printer";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
  TUniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  TUniqueFd keep(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // no end of file between runs
  std::vector<double> dataRatio, totalRatio;
  for (int run = 0; run < 15; ++run) {
    const TSendTimes ours = TimeSend({program, "--port", fifo, "--job", "file", "--file", file},
                                     dir / "records", reader.Get(), kSize);
    const TSendTimes cat = TimeSend({"/bin/cat", file}, fifo, reader.Get(), kSize);
    std::fprintf(stderr, "file send: ours %.2f ms (data %.2f), cat %.2f ms (data %.2f)\n",
                 ours.total * 1e3, ours.data * 1e3, cat.total * 1e3, cat.data * 1e3);
    dataRatio.push_back(ours.data / cat.data);
    totalRatio.push_back(ours.total / cat.total);
  }

  // 64 printers, a two-line batch each cycle; the cycles 30 s apart, so that the run soon only
  // waits.
  TPrinterShelf shelf(64);
  // With --metrics: the lab's soaks serve their series.
  std::vector<std::string> args = {program,     "--job",      "batch", "--lines",   "2",
                                   "--forever", "--interval", "30",    "--metrics", "127.0.0.1:0"};
  for (const std::string& name : shelf.Names()) args.insert(args.end(), {"--port", name});
  const std::string records = dir / "fleet.jsonl";
  const pid_t fleet = Spawn(args, records, {});
  const bool firstCycles = [&] {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      if (CountOf(ReadFile(records), "\"ok\":true") >= 64) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }();
  std::this_thread::sleep_for(500ms);
  const double cpu0 = ProcessCpuNs(fleet);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(5s);
  const double cpu = ProcessCpuNs(fleet) - cpu0;
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  const double peak = ProcessMb(fleet, "VmHWM:");
  ::kill(fleet, SIGTERM);
  const int status = Reap(fleet);
  std::fprintf(stderr, "fleet: first cycles %s, exit %d, %zu cycles ok, peak %.1f MB\n",
               firstCycles ? "done" : "not done", status, CountOf(ReadFile(records), "\"ok\":true"),
               peak);
  if (!firstCycles || status != 128 + SIGTERM || cpu0 <= 0) return 1;

  PrintFigure("file_send_ratio", Median(dataRatio), "x");
  PrintFigure("file_send_total_ratio", Median(totalRatio), "x");
  PrintFigure("fleet_rss_mb", peak, "MB");
  PrintFigure("fleet_wait_cpu_percent", 100 * cpu / wall, "%");
  return 0;
}
