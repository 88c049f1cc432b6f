// XON/XOFF over a pseudo-terminal at 115200 baud. A printer stand-in on the master reads at once
// what arrives, as a UART takes the bits off the wire, and sends XOFF in the middle of a large
// block; the figures are the time from its XOFF to the last byte it then receives:
//   xonxoff_pause_ms      median of the rounds (<= 20 wanted)
//   xonxoff_pause_max_ms  the longest round

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ComPort.h"
#include "Comm.h"
#include "Figures.h"
#include "LineSettings.h"
#include "TestSupport.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr int kRounds = 20;
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kBeforeXoff = 8 * 1024;
constexpr int kQuietMs = 200;

// Reads what is there now, or within `ms`; 0 when nothing came.
std::size_t ReadSome(int fd, std::vector<char>& buffer, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return 0;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

int main() {
  try {
    TTestPty pty;
    TComm comm;
    TLineSettings line;
    line.Flow = TFlow::XonXoff;
    OpenForPrinter(comm, pty.Link(), 115200, &line);
    const std::string block(kBlock, 'x');
    std::vector<char> buffer(64 * 1024);
    std::vector<double> pauses;
    const TCancel never;  // the last round's block may still be leaving the queue
    for (int round = 0; round < kRounds; ++round) {
      if (!comm.Write(block.data(), block.size(), &never))
        throw TIoError(EIO, "the block was refused");
      std::size_t got = 0;
      while (got < kBeforeXoff) got += ReadSome(pty.Master(), buffer, 5000);
      const auto xoff = TClock::now();
      if (::write(pty.Master(), "\x13", 1) != 1) throw TIoError(errno, "cannot send XOFF");
      auto last = xoff;
      while (const std::size_t n = ReadSome(pty.Master(), buffer, kQuietMs)) {
        got += n;
        last = TClock::now();
      }
      pauses.push_back(std::chrono::duration<double, std::milli>(last - xoff).count());
      if (got >= kBlock) throw TIoError(EIO, "the line did not stop at XOFF");
      if (::write(pty.Master(), "\x11", 1) != 1) throw TIoError(errno, "cannot send XON");
      while (got < kBlock) {
        const std::size_t n = ReadSome(pty.Master(), buffer, 5000);
        if (n == 0) throw TIoError(EIO, "the line did not go on after XON");
        got += n;
      }
    }
    comm.Close();
    PrintFigure("xonxoff_pause_ms", Median(pauses), "ms");
    PrintFigure("xonxoff_pause_max_ms", *std::max_element(pauses.begin(), pauses.end()), "ms");
  } catch (const TIoError& e) {
    std::fprintf(stderr, "bench_flow: %s\n", e.what());
    return 1;
  }
  return 0;
}
