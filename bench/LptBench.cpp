// A 100,000-line batch through the parallel port writer, against one raw write() or send() of
// the same bytes: what the writer costs a big job.
//   lpt_file_batch_ratio   the median of the ratios of paired runs, batch then raw write, one
//                          pair after the other: both sides of a pair meet the same machine load
//                          (<= 1.2 wanted)
//   tcp_batch_ratio        the same batch to a network printer (socket://, a listener on
//                          loopback that reads and drops), against one raw send() of the same
//                          bytes on a connection made beforehand; both until the listener has
//                          read the last byte and closed. Median of paired runs (<= 1.5 wanted)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Figures.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100'000;
constexpr int kRuns = 21;

// The batch as the parallel batch job sends it: the header, then every numbered line handed
// over as its prefix and the shared text, each marked as an entry.
void WriteBatch(const std::string& path, const TLptWriter::TShared& text) {
  TLptWriter writer;
  writer.Open(path);
  writer.Write(LptBatchHeader());
  writer.EndEntry();
  TLinePrefix prefix(2);
  for (int i = 2; i <= kLines; ++i, prefix.Next()) {
    writer.Write(prefix.Prefix(), text, TLinePrefix::kEnd);
    writer.EndEntry();
  }
  writer.Close();
}

std::string PreparedBatch(const std::string& text) {
  std::string bytes = LptBatchHeader();
  for (int i = 2; i <= kLines; ++i) AppendNumberedLine(bytes, i, text);
  return bytes;
}

// A network printer on 127.0.0.1 that reads every connection to its end and drops the bytes.
class TSinkPrinter {
 public:
  TSinkPrinter() {
    thread_ = std::thread([this] {
      std::vector<char> sink(1 << 20);
      for (;;) {
        TUniqueFd conn(::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;  // the listener was shut down
        while (::read(conn.Get(), sink.data(), sink.size()) > 0) {
        }
      }
    });
  }
  ~TSinkPrinter() {
    ::shutdown(listener_.fd.Get(), SHUT_RDWR);  // ends the accept
    thread_.join();
  }
  TSinkPrinter(const TSinkPrinter&) = delete;
  TSinkPrinter& operator=(const TSinkPrinter&) = delete;

  std::string Name() const { return listener_.name; }

  // Seconds from the first byte of one send() of `bytes`, on a connection made beforehand, until
  // the printer has read them all and closed.
  double RawSendSeconds(const std::string& bytes) const {
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto* to = reinterpret_cast<const sockaddr*>(&listener_.address);
    if (!fd || ::connect(fd.Get(), to, sizeof listener_.address) != 0)
      throw std::system_error(errno, std::generic_category(), "connect");
    return SecondsOf([&] {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd.Get(), SHUT_WR);
      char byte;
      while (::read(fd.Get(), &byte, 1) > 0) {
      }
    });
  }

 private:
  TLoopbackListener listener_{4};
  std::thread thread_;
};

}  // namespace

int main() {
  const TTempDir dir;
  const std::string batchPath = dir / "batch.prn";
  const std::string rawPath = dir / "raw.prn";

  const auto text = std::make_shared<const std::string>(DefaultPrintText());
  const std::string prepared = PreparedBatch(*text);

  std::vector<double> batch, raw, ratio, tcpBatch, tcpRaw, tcpRatio;
  try {
    // Each run starts from a missing file, so neither side pays for cutting the last one.
    for (int run = -1; run < kRuns; ++run) {  // run -1 warms up
      fs::remove(batchPath);
      const double b = SecondsOf([&] { WriteBatch(batchPath, text); });
      fs::remove(rawPath);
      const double r = RawWriteSeconds(rawPath, prepared);
      if (run >= 0) {
        batch.push_back(b);
        raw.push_back(r);
        ratio.push_back(b / r);
      }
    }
    if (ReadFile(batchPath) != prepared) {
      std::fprintf(stderr, "bench_lpt: the batch file differs from the prepared bytes\n");
      return 1;
    }
    fs::remove(batchPath);
    fs::remove(rawPath);

    const TSinkPrinter printer;
    for (int run = -1; run < kRuns; ++run) {
      const double b = SecondsOf([&] { WriteBatch(printer.Name(), text); });
      const double r = printer.RawSendSeconds(prepared);
      if (run >= 0) {
        tcpBatch.push_back(b);
        tcpRaw.push_back(r);
        tcpRatio.push_back(b / r);
      }
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "bench_lpt: %s\n", e.what());
    return 1;
  }

  PrintFigure("lpt_file_batch_ms", Median(batch) * 1000, "ms");
  PrintFigure("lpt_file_raw_write_ms", Median(raw) * 1000, "ms");
  PrintFigure("lpt_file_batch_ratio", Median(ratio), "x");
  PrintFigure("tcp_batch_ms", Median(tcpBatch) * 1000, "ms");
  PrintFigure("tcp_raw_send_ms", Median(tcpRaw) * 1000, "ms");
  PrintFigure("tcp_batch_ratio", Median(tcpRatio), "x");
  return 0;
}
