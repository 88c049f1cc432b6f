#include "VerboseOut.h"

#include <string>

#include "PrinterStatus.h"

TVerboseOut::TVerboseOut(const char* program, std::FILE* out) : program_(program), out_(out) {
  watch_.OnFirstNew([this] {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    wake_.notify_one();
  });
  thread_ = std::thread([this] { Run(); });
}

TVerboseOut::~TVerboseOut() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::string TVerboseOut::Line(const TBurst& b) {
  std::string line = b.port + (b.way == TBurstWay::Sent ? ": sent " : ": received ");
  line += std::to_string(b.length) + (b.length == 1 ? " byte: " : " bytes: ") + HexBytes(b.bytes);
  if (b.bytes.size() < b.length) line += " ...";
  if (!b.what.empty()) line += " (" + b.what + ")";
  return line;
}

void TVerboseOut::Run() {
  for (bool last = false; !last;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return pending_ || stop_; });
      last = stop_;
      pending_ = false;
    }
    std::uint64_t lost = 0;
    const std::vector<TBurst> bursts = watch_.TakeNew(&lost);
    if (lost > 0)
      std::fprintf(out_, "%s: %llu bursts not shown\n", program_, (unsigned long long)lost);
    for (const TBurst& burst : bursts)
      std::fprintf(out_, "%s: %s\n", program_, Line(burst).c_str());
    std::fflush(out_);
  }
}
