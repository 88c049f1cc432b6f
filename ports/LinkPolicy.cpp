/*
 * Keeps the process-wide device time-out in a relaxed atomic, which any thread reads or sets
 * without a lock, and computes serial line time.
 */
#include "LinkPolicy.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<std::chrono::milliseconds::rep> deviceTimeoutMs{10'000};
}  // namespace

std::chrono::milliseconds DeviceTimeout() {
  return std::chrono::milliseconds{deviceTimeoutMs.load(std::memory_order_relaxed)};
}

void SetDeviceTimeout(std::chrono::milliseconds timeout) {
  deviceTimeoutMs.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::microseconds LineTime(std::uint64_t bytes, std::int32_t baud) {
  // A baud of zero or below counts as 1, so the division is never by zero.
  const auto rate = static_cast<std::uint64_t>(std::max<std::int32_t>(baud, 1));
  return std::chrono::microseconds{bytes * 10 * 1'000'000 / rate};
}
