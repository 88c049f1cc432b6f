// A 100,000-line batch written to a file through the parallel port writer, against one raw
// write() of the same bytes: what the writer's buffering costs a big job.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Figures.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100'000;
constexpr int kRuns = 21;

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

}  // namespace

int main() {
  const TTempDir dir;
  const std::string batchPath = dir / "batch.prn";
  const std::string rawPath = dir / "raw.prn";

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
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "bench_lpt: %s\n", e.what());
    return 1;
  }
  if (ReadFile(batchPath) != prepared) {
    std::fprintf(stderr, "bench_lpt: the batch file differs from the prepared bytes\n");
    return 1;
  }

  const double batchSeconds = Median(batch);
  const double rawSeconds = Median(raw);
  PrintFigure("lpt_file_batch_ms", batchSeconds * 1000, "ms");
  PrintFigure("lpt_file_raw_write_ms", rawSeconds * 1000, "ms");
  PrintFigure("lpt_file_batch_ratio", batchSeconds / rawSeconds, "x");
  return 0;
}
