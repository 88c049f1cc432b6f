// Building both choosers' lists from the system's device database, as the window does after it
// is first shown and whenever a drop-down opens: a fresh udev context, every serial port and
// printer read, the lists made.

#include <cstdio>
#include <vector>

#include "Discovery.h"
#include "Figures.h"

namespace {

constexpr int kRuns = 21;

}  // namespace

int main() {
  std::vector<double> ms;
  std::size_t records = 0;
  std::size_t items = 0;
  for (int run = -1; run < kRuns; ++run) {  // run -1 warms up
    const double seconds = SecondsOf([&] {
      const std::unique_ptr<TDeviceSource> source = NewUdevSource();
      const std::vector<TDeviceRecord> found = source->Enumerate();
      const TChooserLists lists = BuildDeviceLists(found);
      records = found.size();
      items = lists.serial.size() + lists.parallel.size();
    });
    if (run >= 0) ms.push_back(seconds * 1000);
  }
  std::fprintf(stderr, "bench_discovery: %zu device records, %zu list items\n", records, items);
  PrintFigure("discovery_ms", Median(ms), "ms");
  return 0;
}
