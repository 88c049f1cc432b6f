#include "LinkTap.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

std::atomic<bool> tapped{false};
// Held shared for as long as a link is in the watcher, so that the watcher is never taken away
// (and gone) in the middle of a burst.
std::shared_mutex tapMutex;
std::shared_ptr<const TLinkTap> tap;  // under tapMutex

}  // namespace

void SetLinkTap(std::shared_ptr<const TLinkTap> newTap) {
  std::unique_lock lock(tapMutex);
  tap = std::move(newTap);
  tapped.store(tap != nullptr, std::memory_order_release);
}

bool LinkTapped() { return tapped.load(std::memory_order_acquire); }

void TapLink(std::string_view port, TBurstWay way, std::string_view bytes) {
  if (!LinkTapped() || bytes.empty()) return;
  std::shared_lock lock(tapMutex);
  if (tap) (*tap)(port, way, bytes, bytes.size());
}

void TapLink(std::string_view port, TBurstWay way, const iovec* iov, int count,
             std::size_t length) {
  if (!LinkTapped() || length == 0) return;
  std::shared_lock lock(tapMutex);
  if (!tap) return;
  if (count > 0 && iov[0].iov_len >= length) {
    (*tap)(port, way, {static_cast<const char*>(iov[0].iov_base), length}, length);
    return;
  }
  // A batch's lines come as many pieces: the first of them, joined.
  const std::size_t piece = std::min(length, kTapPiece);
  std::string burst;
  burst.reserve(piece);
  for (int i = 0; i < count && burst.size() < piece; ++i)
    burst.append(static_cast<const char*>(iov[i].iov_base),
                 std::min(iov[i].iov_len, piece - burst.size()));
  (*tap)(port, way, burst, length);
}
