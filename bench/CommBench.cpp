// The serial link against a pseudo-terminal whose master a reader thread drains (a pty ignores
// the baud rate, so this measures the link's own cost):
//   serial_pty_throughput_ratio  bytes/s of 10 MB of numbered lines through TComm::Write, over
//                                bytes/s of plain write() calls of the same lines (>= 0.9 wanted)
//   serial_send_to_wire_us       median time from Write returning on an idle port to the first
//                                byte being readable at the master (<= 200 us wanted)
//   lost_answer_recovery_asks    after one status request the printer missed, how many further
//                                asks until a printer that answers reads "ready" again (1 wanted)

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ComPort.h"
#include "Comm.h"
#include "Figures.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PrinterStatus.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 10'000'000;
constexpr int kRuns = 9;
constexpr int kLatencySamples = 2000;
constexpr std::int32_t kBaud = 4'000'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_comm: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The memo's default text, and the numbered lines a batch sends: "NO" + i + ":" + T + LF.
std::vector<std::string> NumberedLines() {
  const std::string text = DefaultPrintText();
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (int i = 2; bytes < kTotalBytes; ++i) {
    lines.push_back(NumberedLine(i, text));
    bytes += lines.back().size();
  }
  return lines;
}

std::size_t SizeOf(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  return bytes;
}

// Seconds from the first send until the reader has every byte.
template <typename Send>
double DrainSeconds(const TTestPty& pty, std::size_t total, Send&& send) {
  std::atomic<bool> started{false};
  TClock::time_point done;
  std::jthread reader([&] {
    std::vector<char> buffer(64 * 1024);
    std::size_t got = 0;
    started = true;
    while (got < total) {
      const ssize_t n = ::read(pty.Master(), buffer.data(), buffer.size());
      if (n < 0 && errno != EINTR) Fail("read master");
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    done = TClock::now();
  });
  while (!started) std::this_thread::yield();
  const auto start = TClock::now();
  send();
  reader.join();
  return std::chrono::duration<double>(done - start).count();
}

double PlainWriteSeconds(const std::vector<std::string>& lines) {
  TTestPty pty;
  // Raw, as the link sets its port: no line-end translation on the way.
  termios raw{};
  if (::tcgetattr(pty.Slave(), &raw) != 0) Fail("tcgetattr");
  cfmakeraw(&raw);
  if (::tcsetattr(pty.Slave(), TCSANOW, &raw) != 0) Fail("tcsetattr");
  return DrainSeconds(pty, SizeOf(lines), [&] {
    for (const auto& line : lines) {
      for (std::size_t off = 0; off < line.size();) {
        const ssize_t n = ::write(pty.Slave(), line.data() + off, line.size() - off);
        if (n < 0 && errno != EINTR) Fail("write slave");
        if (n > 0) off += static_cast<std::size_t>(n);
      }
    }
  });
}

double CommWriteSeconds(const std::vector<std::string>& lines) {
  TTestPty pty;
  TComm comm;
  OpenForPrinter(comm, pty.Link(), kBaud);
  // A full queue makes Write wait for room, as the program's sends do.
  const TCancel wait;
  return DrainSeconds(pty, SizeOf(lines), [&] {
    for (const auto& line : lines) {
      if (!comm.Write(line.data(), line.size(), &wait)) Fail("Write refused");
    }
  });
}

double SendToWireMicroseconds(const std::string& line) {
  TTestPty pty;
  TComm comm;
  OpenForPrinter(comm, pty.Link(), kBaud);
  std::vector<TClock::time_point> readable(kLatencySamples);
  std::atomic<int> received{0};
  std::jthread reader([&] {
    std::vector<char> buffer(line.size());
    for (int i = 0; i < kLatencySamples; ++i) {
      pollfd p{pty.Master(), POLLIN, 0};
      while (::poll(&p, 1, -1) != 1) {
      }
      readable[static_cast<std::size_t>(i)] = TClock::now();
      for (std::size_t got = 0; got < line.size();) {
        const ssize_t n = ::read(pty.Master(), buffer.data(), line.size() - got);
        if (n < 0 && errno != EINTR) Fail("read master");
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      received = i + 1;
      received.notify_one();
    }
  });
  std::vector<double> micros;
  for (int i = 0; i < kLatencySamples; ++i) {
    std::this_thread::sleep_for(1ms);  // the port goes idle between lines
    if (!comm.Write(line.data(), line.size())) Fail("Write refused");
    const auto returned = TClock::now();
    for (int r = received; r <= i; r = received) received.wait(r);
    const auto us =
        std::chrono::duration<double, std::micro>(readable[static_cast<std::size_t>(i)] - returned)
            .count();
    micros.push_back(us < 0 ? 0 : us);  // the byte was there before Write returned
  }
  return Median(micros);
}

// A printer that misses the first ask whole, then answers every request at once.
int LostAnswerRecoveryAsks() {
  TLockFolder locks;
  TTestPty pty;
  std::atomic<int> requests{0};
  TAnsweringPrinter printer(pty, [&](int) -> std::optional<unsigned char> {
    if (requests.fetch_add(1) < static_cast<int>(kStatusAnswerSize)) return std::nullopt;
    return 0x12;
  });
  TComm comm;
  OpenForPrinter(comm, pty.Link(), 115200);
  comm.Ask(kStatusRequest, kStatusAnswerSize, kAnswerMargin, nullptr);
  constexpr int kMost = 10;
  for (int asks = 1; asks <= kMost; ++asks) {
    const std::string got = comm.Ask(kStatusRequest, kStatusAnswerSize, kAnswerMargin, nullptr);
    if (StatusFromAnswers(got, TPrinterStatus::TLink::Serial).Word() == "ready") return asks;
  }
  return kMost + 1;
}

}  // namespace

int main() {
  const std::vector<std::string> lines = NumberedLines();
  try {
    std::vector<double> plain;
    std::vector<double> comm;
    for (int run = 0; run < kRuns; ++run) {
      plain.push_back(PlainWriteSeconds(lines));
      comm.push_back(CommWriteSeconds(lines));
    }
    PrintFigure("serial_pty_throughput_ratio", Median(plain) / Median(comm), "x");
    PrintFigure("serial_send_to_wire_us", SendToWireMicroseconds(lines.front()), "us");
    PrintFigure("lost_answer_recovery_asks", LostAnswerRecoveryAsks(), "asks");
  } catch (const TIoError& e) {
    std::fprintf(stderr, "bench_comm: %s\n", e.what());
    return 1;
  }
  return 0;
}
