// The cost of --metrics:
//   metrics_scrape_ms       one scrape of /metrics from a run soaking 64 loopback printers, from
//                           the connect to the last byte (median of 50)
//   metrics_overhead_ratio  a TCP batch with --metrics over the same batch without, each from
//                           the start of the process to its end (median of 15 each, alternated)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// GET /metrics on 127.0.0.1:port; the body's size, 0 when it failed.
std::size_t Scrape(int port) {
  const TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return 0;
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd.Get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return 0;
  std::string reply;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd.Get(), buffer, sizeof buffer)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  const std::size_t body = reply.find("\r\n\r\n");
  return reply.starts_with("HTTP/1.1 200") && body != std::string::npos ? reply.size() - body : 0;
}

// The port a run said it serves on, from its standard error; 0 when it did not say in time.
int MetricsPort(const std::string& err) {
  static const std::regex said("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    std::smatch m;
    const std::string text = ReadFile(err);
    if (std::regex_search(text, m, said)) return std::stoi(m[1]);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

int main() {
  TTempDir dir;
  const std::string program = VP_PROGRAM;

  // 64 printers, a cycle each, then every port waits while the series are scraped.
  TPrinterShelf shelf(64);
  std::vector<std::string> args = {program,     "--job",      "batch", "--lines",   "2",
                                   "--forever", "--interval", "30",    "--metrics", "127.0.0.1:0"};
  for (const std::string& name : shelf.Names()) args.insert(args.end(), {"--port", name});
  const std::string records = dir / "fleet.jsonl", err = dir / "fleet.err";
  const pid_t fleet = Spawn(args, records, err);
  const int port = MetricsPort(err);
  const auto firstCycles = Clock::now() + 20s;
  while (Clock::now() < firstCycles && ReadFile(records).find("\"cycle\":1") == std::string::npos)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);
  std::vector<double> scrapes;
  std::size_t size = 0;
  for (int i = 0; i < 50 && port != 0; ++i) {
    scrapes.push_back(1e3 * SecondsOf([&] { size = Scrape(port); }));
    if (size == 0) break;
  }
  ::kill(fleet, SIGTERM);
  const int status = Reap(fleet);
  std::fprintf(stderr, "metrics scrape: port %d, %zu bytes, exit %d\n", port, size, status);
  if (port == 0 || size == 0 || status != 128 + SIGTERM) return 1;

  // A batch of 200000 lines to one loopback printer, with and without the server.
  TPrinterShelf one(1);
  const std::vector<std::string> batch = {
      program, "--job", "batch", "--lines", "200000", "--port", one.Names().front()};
  std::vector<double> with, without;
  for (int run = 0; run < 15; ++run) {
    for (const bool metrics : {false, true}) {
      std::vector<std::string> a = batch;
      if (metrics) a.insert(a.end(), {"--metrics", "127.0.0.1:0"});
      int exit = -1;
      const double s =
          SecondsOf([&] { exit = Reap(Spawn(a, dir / "batch.jsonl", dir / "batch.err")); });
      if (exit != 0) {
        std::fprintf(stderr, "batch: exit %d: %s\n", exit, ReadFile(dir / "batch.err").c_str());
        return 1;
      }
      (metrics ? with : without).push_back(s);
    }
  }
  std::fprintf(stderr, "batch: %.1f ms with --metrics, %.1f ms without\n", 1e3 * Median(with),
               1e3 * Median(without));

  PrintFigure("metrics_scrape_ms", Median(scrapes), "ms");
  PrintFigure("metrics_overhead_ratio", Median(with) / Median(without), "x");
  return 0;
}
