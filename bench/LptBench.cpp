// A 100,000-line batch written to a file through the parallel port writer, against one raw
// write() of the same bytes: what the writer's buffering costs a big job.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Figures.h"
#include "LptWriter.h"
#include "Payloads.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100'000;
constexpr int kRuns = 21;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_lpt: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The batch as the parallel batch job sends it: the header, then every numbered line built
// just before it is written.
void WriteBatch(const std::string& path, const std::string& text) {
  TLptWriter writer;
  writer.Open(path);
  writer.Write(LptBatchHeader());
  std::string line;
  for (int i = 2; i <= kLines; ++i) {
    line.clear();
    AppendNumberedLine(line, i, text);
    writer.Write(line);
  }
  writer.Close();
}

std::string PreparedBatch(const std::string& text) {
  std::string bytes = LptBatchHeader();
  for (int i = 2; i <= kLines; ++i) AppendNumberedLine(bytes, i, text);
  return bytes;
}

// Seconds taken by the write() call alone; opening and closing stay outside the clock.
double RawWriteSeconds(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Fail("open " + path);
  const double seconds = SecondsOf([&] {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      Fail("write " + path);
    }
  });
  if (::close(fd) != 0) Fail("close " + path);
  return seconds;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

int main() {
  const fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string pattern = (base / "bench-lpt-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) Fail("mkdtemp " + pattern);
  const fs::path dir = pattern;
  const std::string batchPath = (dir / "batch.prn").string();
  const std::string rawPath = (dir / "raw.prn").string();

  const std::string text = DefaultPrintText();
  const std::string prepared = PreparedBatch(text);

  std::vector<double> batch, raw;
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
      }
    }
  } catch (const TIoError& e) {
    std::fprintf(stderr, "bench_lpt: %s\n", e.what());
    return 1;
  }
  if (ReadFile(batchPath) != prepared) {
    std::fprintf(stderr, "bench_lpt: the batch file differs from the prepared bytes\n");
    return 1;
  }
  fs::remove_all(dir);

  const double batchSeconds = Median(batch);
  const double rawSeconds = Median(raw);
  PrintFigure("lpt_file_batch_ms", batchSeconds * 1000, "ms");
  PrintFigure("lpt_file_raw_write_ms", rawSeconds * 1000, "ms");
  PrintFigure("lpt_file_batch_ratio", batchSeconds / rawSeconds, "x");
  return 0;
}
