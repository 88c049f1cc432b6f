// A 100,000-line batch written to a file through the parallel port writer, against one raw
// write() of the same bytes: what the writer's buffering costs a big job.
//   lpt_file_batch_ratio   the median of the ratios of paired runs, batch then raw write, one
//                          pair after the other: both sides of a pair meet the same machine load
//                          (<= 1.2 wanted)

#include <cstdio>
#include <filesystem>
#include <memory>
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

// The batch as the parallel batch job sends it: the header, then every numbered line handed
// over as its prefix and the shared text.
void WriteBatch(const std::string& path, const TLptWriter::TShared& text) {
  TLptWriter writer;
  writer.Open(path);
  writer.Write(LptBatchHeader());
  TLinePrefixRoom room;
  for (int i = 2; i <= kLines; ++i)
    writer.Write(NumberedLinePrefix(i, room), text, kNumberedLineEnd);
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

  const auto text = std::make_shared<const std::string>(DefaultPrintText());
  const std::string prepared = PreparedBatch(*text);

  std::vector<double> batch, raw, ratio;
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
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "bench_lpt: %s\n", e.what());
    return 1;
  }
  if (ReadFile(batchPath) != prepared) {
    std::fprintf(stderr, "bench_lpt: the batch file differs from the prepared bytes\n");
    return 1;
  }

  PrintFigure("lpt_file_batch_ms", Median(batch) * 1000, "ms");
  PrintFigure("lpt_file_raw_write_ms", Median(raw) * 1000, "ms");
  PrintFigure("lpt_file_batch_ratio", Median(ratio), "x");
  return 0;
}
