// The writer's printer device (lp, usblp), named as it is or as "LPTn": its port lines, and the
// wait until it has taken the last write.
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <charconv>
#include <cstdint>

#include "LinkPolicy.h"
#include "LptWriter.h"
#include "WriterParts.h"

namespace {
std::atomic<TLptWriter::TPortStatusReader> portStatusReader{nullptr};
}  // namespace

// Plain ASCII, so no locale applies.
std::optional<std::string> LptDevice(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = name[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != "LPT"[i]) return std::nullopt;
  }
  const std::string_view digits = name.substr(3);
  if (digits.front() < '1' || digits.front() > '9') return std::nullopt;  // no sign, no 0 prefix
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return "/dev/lp" + std::to_string(n - 1);
}
std::string LptDevicePath(std::string_view name) {
  if (auto device = LptDevice(name)) return *device;
  return std::string(name);
}
std::optional<int> TLptWriter::PortStatus() {
  if (!IsOpen() || kind_ != TKind::Device) return std::nullopt;
  int lines = 0;
  const TPortStatusReader read = portStatusReader.load();
  // A device that is no printer port (ENOTTY, EINVAL) has no status to give.
  if ((read != nullptr ? read(fd_.Get(), &lines) : ::ioctl(fd_.Get(), LPGETSTATUS, &lines)) != 0)
    return std::nullopt;
  return lines;
}
void TLptWriter::SetPortStatusReader(TPortStatusReader reader) { portStatusReader.store(reader); }
// Waits until the device has taken the last write, so that closing it drops nothing.
void TLptWriter::WaitDrained() {
  const short revents =
      WaitForFd(fd_.Get(), POLLOUT, progressAt_ + DeviceTimeout(), path_, cancel_);
  if (revents & POLLOUT) return;
  if (revents == 0) Throw(ETIMEDOUT, "drain " + path_);
  Throw(EIO, "drain " + path_);
}
