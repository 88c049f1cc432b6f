#include "LinkTap.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> tapped{false};
std::mutex tapMutex;
std::shared_ptr<const TLinkTap> tap;  // under tapMutex

// A link holds the watcher for the length of its call, so that its owner can tell when no link
// is in it any more (the watcher's use count).
std::shared_ptr<const TLinkTap> CurrentTap() {
  std::lock_guard lock(tapMutex);
  return tap;
}

}  // namespace

void SetLinkTap(std::shared_ptr<const TLinkTap> newTap) {
  std::lock_guard lock(tapMutex);
  tap = std::move(newTap);
  tapped.store(tap != nullptr, std::memory_order_release);
}

bool LinkTapped() { return tapped.load(std::memory_order_acquire); }

void TapLink(std::string_view port, TBurstWay way, std::string_view bytes, std::string_view what) {
  if (!LinkTapped() || bytes.empty()) return;
  if (const auto t = CurrentTap()) (*t)(port, way, bytes, bytes.size(), what);
}

void TapLink(std::string_view port, TBurstWay way, const iovec* iov, int count,
             std::size_t length) {
  if (!LinkTapped() || length == 0) return;
  const auto t = CurrentTap();
  if (!t) return;
  if (count > 0 && iov[0].iov_len >= length) {
    (*t)(port, way, {static_cast<const char*>(iov[0].iov_base), length}, length, {});
    return;
  }
  // A batch's lines come as many pieces: the first of them, joined.
  const std::size_t piece = std::min(length, kTapPiece);
  std::string burst;
  burst.reserve(piece);
  for (int i = 0; i < count && burst.size() < piece; ++i)
    burst.append(static_cast<const char*>(iov[i].iov_base),
                 std::min(iov[i].iov_len, piece - burst.size()));
  (*t)(port, way, burst, length, {});
}
