/*
 * Turns each burst into one line (port, direction, length, hex bytes, meaning), and Write prints a
 * batch after a count of bursts that were lost.
 */
#include "VerboseOut.h"

#include <string>

#include "PrinterStatus.h"

std::string TVerboseOut::Line(const TBurst& b) {
  std::string line = b.port + (b.way == TBurstWay::Sent ? ": sent " : ": received ");
  line += std::to_string(b.length) + (b.length == 1 ? " byte: " : " bytes: ") + HexBytes(b.bytes);
  // Only part of a long burst's bytes are kept; the ellipsis marks that more were counted than
  // shown.
  if (b.bytes.size() < b.length) line += " ...";
  if (!b.what.empty()) line += " (" + b.what + ")";
  return line;
}

void TVerboseOut::Write(std::uint64_t lost, const std::vector<TBurst>& bursts) {
  if (lost > 0)
    std::fprintf(out_, "%s: %llu bursts not shown\n", program_, (unsigned long long)lost);
  for (const TBurst& burst : bursts) std::fprintf(out_, "%s: %s\n", program_, Line(burst).c_str());
  std::fflush(out_);
}
