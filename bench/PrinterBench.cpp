// The virtual printer:
//   escpos_decode_mb_s  MB/s decoding a 100,000-line serial batch held in memory (>= 200 wanted)
//   serial_line_use     the main program's serial link sending a batch to the paced printer at
//                       115200 baud for 3 s: bytes received / what the line carries (>= 0.98)
//   printer_rss_mb      resident memory of the headless printer after 999,999 lines (<= 60)
//   status_roundtrip_ms the main program's status request to the state it shows, against the
//                       printer over a pty at 115200 baud without pacing and over TCP, median
//                       (<= 5)
//   job_with_status_ratio  "&P LPT Print" with the default text to the printer over TCP, run as
//                       the window runs a single job (a thread of its own, told when it ends),
//                       over the same job without its status request, median of paired runs
//                       (<= 1.05)
//   golden_compare_ms   an 80 mm receipt 2,000 dots high held against its golden picture
//                       (pixels compared, the difference image made), median (<= 50)
//   page_mode_decode_mb_s  MB/s decoding the same batch sent in page mode, a page of 50 lines
//                       at a time, turned each page (>= 100)
//   pdf_write_ms        a receipt 2 m long (16,000 dots of lines, a code and an image) to a PDF
//                       file, median (<= 200)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "Comm.h"
#include "Decoder.h"
#include "Engine.h"
#include "Figures.h"
#include "FormState.h"
#include "Golden.h"
#include "Jobs.h"
#include "LineSpeed.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PdfWriter.h"
#include "PrinterAsk.h"
#include "Receipt.h"
#include "SerialLink.h"
#include "SingleJobs.h"
#include "TestSupport.h"
#include "WriterLink.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_printer: %s\n", what.c_str());
  std::exit(1);
}

// What a serial batch of n lines sends: the header, then "NO" + i + ":" + T + LF.
std::string Batch(int n) {
  std::string bytes = ComBatchHeader();
  const std::string text = DefaultPrintText();
  for (int i = 2; i <= n; ++i) AppendNumberedLine(bytes, i, text);
  return bytes;
}

class TCounter : public escpos::TSink {
 public:
  std::size_t lines = 0;
  void OnEvent(const escpos::TEvent& e) override { lines += e.kind == escpos::TEventKind::Line; }
};

void DecodeFigure() {
  const std::string batch = Batch(100000);
  std::vector<double> runs;
  std::size_t lines = 0;
  for (int run = 0; run < 7; ++run) {
    escpos::TDecoder decoder;
    TCounter sink;
    runs.push_back(SecondsOf([&] {
      decoder.Feed(batch, sink);
      decoder.EndJob(sink);
    }));
    lines = sink.lines;
  }
  std::fprintf(stderr, "decode: %zu bytes, %zu printed lines\n", batch.size(), lines);
  PrintFigure("escpos_decode_mb_s", double(batch.size()) / 1e6 / Median(runs), "MB/s");
}

void PageModeDecodeFigure() {
  // The batch's lines in pages of 50, each page in the next direction.
  const std::string plain = Batch(100000);
  std::string batch;
  batch.reserve(plain.size() + plain.size() / 20);
  int lines = 0, pages = 0;
  batch += "\x1bL";
  for (std::size_t at = 0; at < plain.size();) {
    const std::size_t end = std::min(plain.find('\n', at), plain.size() - 1) + 1;
    if (lines++ % 50 == 0) {
      if (lines > 1) batch += "\x0c\x1bL";
      batch += "\x1bT";
      batch.push_back(static_cast<char>(pages++ % 4));
    }
    batch.append(plain, at, end - at);
    at = end;
  }
  batch += "\x0c";
  std::vector<double> runs;
  std::size_t printed = 0;
  for (int run = 0; run < 7; ++run) {
    escpos::TDecoder decoder;
    struct : escpos::TSink {
      std::size_t pages = 0, items = 0;
      void OnEvent(const escpos::TEvent& e) override {
        if (e.kind != escpos::TEventKind::Page) return;
        ++pages;
        items += e.placed.size();
      }
    } sink;
    runs.push_back(SecondsOf([&] {
      decoder.Feed(batch, sink);
      decoder.EndJob(sink);
    }));
    printed = sink.items;
    if (sink.pages != static_cast<std::size_t>(pages)) Fail("page_mode_decode_mb_s: pages lost");
  }
  std::fprintf(stderr, "page mode: %zu bytes, %d pages, %zu items\n", batch.size(), pages, printed);
  PrintFigure("page_mode_decode_mb_s", double(batch.size()) / 1e6 / Median(runs), "MB/s");
}

void PdfWriteFigure() {
  int argc = 1;
  char name[] = "bench_printer";
  char* argv[] = {name, nullptr};
  TGuiForReceipts gui(argc, argv);
  escpos::TDecoder decoder;
  TReceiptCollector items;
  struct TSink : escpos::TSink {
    TReceiptCollector* to;
    void OnEvent(const escpos::TEvent& e) override { to->OnEvent(TEndpointKind::File, e); }
  } sink;
  sink.to = &items;
  // A QR code and a 256 x 64 image at the top, then lines to 2 m at 203 dpi, then a cut.
  static const char kQr[] =
      "\x1c.\x1d(k\x1b\x00"
      "1P0https://example.com/r/42\x1d(k\x03\x00"
      "1Q0";
  std::string bytes(kQr, sizeof kQr - 1);
  bytes += std::string("\x1dv0\x00\x20\x00\x40\x00", 8) + std::string(32 * 64, '\x55');
  for (int i = 0; i < 540; ++i)
    bytes += "Item " + std::to_string(i) +
             "\x1b$\xf0\x01"
             "12,50\n";
  bytes += "\x1dV\x01";
  decoder.Feed(bytes, sink);
  decoder.EndJob(sink);
  TPdfPages pages;
  int height = 0;
  for (const TRollItem& item : items.items) {
    height += item.height;
    pages.Add(item);
  }
  if (height < 16000) {
    Fail("the receipt for pdf_write_ms is " + std::to_string(height) + " dots, not 2 m");
  }
  TTempDir dir;
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    std::string error;
    const auto start = TClock::now();
    if (!WritePdf(dir / "receipt.pdf", pages, 576, 203, error)) Fail("pdf_write_ms: " + error);
    runs.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
  }
  PrintFigure("pdf_write_ms", Median(runs), "ms");
}

// Counts what reaches the printer, from the first read on; that read's bytes were carried by
// the line before it and count on neither side.
class TByteClock : public TListener {
 public:
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> firstRead{0};
  std::atomic<std::int64_t> firstNs{0};
  std::atomic<int> baud{0}, bits{0};
  void OnEvent(TEndpointKind, const escpos::TEvent&) override {}
  void OnJob(TEndpointKind, bool) override {}
  void OnBytes(TEndpointKind, std::size_t count) override {
    if (bytes.fetch_add(count) == 0) {
      firstRead = count;
      firstNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch())
              .count();
    }
  }
  void OnLineSpeed(const TLineSpeed& line) override {
    baud = line.baud;
    bits = line.bitsPerChar;
  }
};

void LineUseFigure() {
  TTempDir dir;
  TEngineOptions options;
  options.serialLink = dir / "printer";
  TByteClock clock;
  TPrinterStates states;
  TEngine engine(options, clock, states);
  std::jthread serve([&] { engine.Run(); });

  TComm comm;
  OpenForPrinter(comm, options.serialLink, 115200);
  // The main program's batch, queued ahead so the line never waits for it.
  const std::string text = DefaultPrintText();
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    std::string line;
    for (int i = 2; !stop; ++i) {
      line.clear();
      AppendNumberedLine(line, i, text);
      while (!stop && !comm.Write(line.data(), line.size())) std::this_thread::sleep_for(5ms);
    }
  });
  while (clock.firstNs == 0) std::this_thread::sleep_for(1ms);
  const auto first = TClock::time_point(std::chrono::nanoseconds(clock.firstNs.load()));
  std::this_thread::sleep_until(first + 3s);
  const std::uint64_t received = clock.bytes - clock.firstRead;
  const double seconds = std::chrono::duration<double>(TClock::now() - first).count();
  // The line as it was while measured: closing the port puts back the settings it found.
  const int baud = clock.baud.load(), bits = clock.bits.load();
  stop = true;
  sender.join();
  comm.Close();
  engine.Stop();
  const double carries = 115200.0 / bits;
  std::fprintf(stderr, "line: %d baud, %d bits a byte, %llu bytes in %.3f s\n", baud, bits,
               static_cast<unsigned long long>(received), seconds);
  PrintFigure("serial_line_use", double(received) / (carries * seconds), "x");
}

long RssKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

void RssFigure() {
  TTempDir dir;
  const std::string fifo = dir / "lp";
  const std::string events = dir / "events.json";
  std::vector<std::string> args = {VP_PRINTER, "--headless", "--fifo", fifo, "--events", events};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, VP_PRINTER, nullptr, nullptr, argv.data(), environ) != 0) {
    Fail("cannot start the printer");
  }
  struct stat st {};
  for (int i = 0; i < 1000 && ::stat(fifo.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  {
    // The parallel batch as the main program writes it, a line at a time.
    std::ofstream out(fifo, std::ios::binary);
    std::string line = LptBatchHeader();
    out << line;
    const std::string text = DefaultPrintText();
    for (int i = 2; i <= 999999; ++i) {
      line.clear();
      AppendNumberedLine(line, i, text);
      out << line;
    }
  }
  // Done once the job's end is logged.
  const auto end = TClock::now() + 600s;
  for (;;) {
    std::ifstream in(events, std::ios::ate | std::ios::binary);
    const auto size = static_cast<long long>(in.tellg());
    std::string tail(64, '\0');
    if (size > 64) {
      in.seekg(size - 64);
      in.read(tail.data(), 64);
      if (tail.find("job-end") != std::string::npos) break;
    }
    if (TClock::now() > end) Fail("the printer did not finish the batch");
    std::this_thread::sleep_for(50ms);
  }
  const long rss = RssKb(pid, "VmRSS:");
  std::fprintf(stderr, "printer: VmRSS %ld kB, VmHWM %ld kB\n", rss, RssKb(pid, "VmHWM:"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  PrintFigure("printer_rss_mb", double(rss) / 1024.0, "MB");
}

// ---- status_roundtrip_ms and job_with_status_ratio ----

constexpr int kStatusRuns = 401;

double MsSince(TClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// A single job on its own thread, as the window runs it: from the start to the call that tells
// the window it ended.
double SingleJobMs(TSingleJobs& jobs, std::function<void(TJobContext&)> job) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  const auto start = TClock::now();
  jobs.Start(TJobPort::Lpt, std::move(job), [&] {
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_one();
  });
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return done; });
  return MsSince(start);
}

void StatusFigures() {
  TTempDir dir;
  TEngineOptions options;
  options.serialLink = dir / "printer";
  options.pacing = false;
  options.tcp = "127.0.0.1:0";
  TByteClock clock;
  TPrinterStates states;
  TEngine engine(options, clock, states);
  std::jthread serve([&] { engine.Run(); });

  TFormState form;
  form.SetPrintText(DefaultPrintText());
  TSingleJobs jobs(form);
  const std::string network = "socket://" + engine.TcpAddress();
  form.SetLptName(network);
  if (!OpenComPort(form, options.serialLink, 115200)) Fail("cannot open the printer's serial link");

  std::vector<double> serial, tcp, ratio, withMs, withoutMs;
  TSerialLink serialLink(form.Comm1);
  for (int run = 0; run < kStatusRuns; ++run) {
    auto start = TClock::now();
    if (!serialLink.Ask(kStatusRequest, kStatusAnswerSize, nullptr).answered)
      Fail("the printer did not answer on its serial link");
    serial.push_back(MsSince(start));

    start = TClock::now();
    TWriterLink networkLink(network, false);
    networkLink.Begin(nullptr);
    start = TClock::now();  // the connection is the job's, not the request's
    if (!networkLink.Ask(kStatusRequest, kStatusAnswerSize, nullptr).answered)
      Fail("the printer did not answer over TCP");
    tcp.push_back(MsSince(start));
    networkLink.End({});

    // One pair: the job as the window runs it, then the same job without asking.
    const double with = SingleJobMs(jobs, SendTextJob);
    if (form.Status() != network + " data send") Fail("the job failed: " + form.Status());
    const double without = SingleJobMs(jobs, [](TJobContext& job) {
      TLptWriter plain(&job.job.Cancel());
      plain.Open(job.form.LptName());
      plain.Write(TextJob(job.form.PrintText()));
      plain.Close();
      job.Status(job.form.LptName() + " data send");
    });
    withMs.push_back(with);
    withoutMs.push_back(without);
    ratio.push_back(with / without);
  }
  CloseComPort(form);
  engine.Stop();
  std::fprintf(stderr,
               "status: serial %.3f ms, TCP %.3f ms; text job %.3f ms with, %.3f ms without "
               "(medians)\n",
               Median(serial), Median(tcp), Median(withMs), Median(withoutMs));
  std::vector<double> all = serial;
  all.insert(all.end(), tcp.begin(), tcp.end());
  PrintFigure("status_roundtrip_ms", Median(all), "ms");
  PrintFigure("job_with_status_ratio", Median(ratio), "x");
}

void GoldenCompareFigure() {
  int argc = 1;
  char name[] = "bench_printer";
  char* argv[] = {name, nullptr};
  TGuiForReceipts gui(argc, argv);
  // Lines of text, one of them changed in the golden picture, to 2,000 dots.
  const auto receipt = [](const std::string& changed) {
    escpos::TDecoderOptions options;
    options.model = escpos::TModel::International;
    escpos::TDecoder decoder(options);
    TReceiptCollector items;
    struct TSink : escpos::TSink {
      TReceiptCollector* to;
      void OnEvent(const escpos::TEvent& e) override { to->OnEvent(TEndpointKind::File, e); }
    } sink;
    sink.to = &items;
    // Counted: the NUL bytes (GS ! 0, ESC a 0) are part of the receipt.
    std::string bytes = std::string(
        "\x1b"
        "a\x01\x1d!\x11VANTREL DEMO\n\x1d!\x00\x1b"
        "a\x00",
        25);
    for (int i = 0; i < 80; ++i) {
      bytes += (i == 40 ? changed : "Item " + std::to_string(i)) +
               "\x1b$\xf0\x01"
               "12,50\n";
    }
    decoder.Feed(bytes, sink);
    decoder.EndJob(sink);
    return DrawReceipt(items.items, 576);
  };
  const QImage drawn = receipt("Item 40"), golden = receipt("Item 41");
  if (drawn.height() < 2000) Fail("the receipt for golden_compare_ms is too short");
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) {
    const auto start = TClock::now();
    const TComparison c = CompareReceipts(drawn, golden);
    runs.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
    if (c.differingPercent <= 0) Fail("golden_compare_ms: no difference found");
  }
  PrintFigure("golden_compare_ms", Median(runs), "ms");
}

}  // namespace

int main() {
  try {
    DecodeFigure();
    PageModeDecodeFigure();
    GoldenCompareFigure();
    PdfWriteFigure();
    LineUseFigure();
    StatusFigures();
    RssFigure();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
