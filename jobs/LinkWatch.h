#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "LinkTap.h"

// One burst that crossed a link, as the monitor shows it.
struct TBurst {
  std::uint64_t number = 0;                    // 1, 2, ... since the watch began
  std::chrono::system_clock::time_point time;  // when the link saw it
  std::string port;
  TBurstWay way = TBurstWay::Sent;
  std::string bytes;       // the burst, or its first bytes (see TLinkWatch)
  std::size_t length = 0;  // the whole burst's size
  // What it is where we can tell: "status request 1 2 3 4", "status answer: paper out",
  // "automatic status: cover open"; empty for anything else.
  std::string what;
};

// What a status request, a drawer kick, an answer or automatic status in a burst says, for a
// person. The answers are the link's: it places each answer byte with its request (see
// AnswerMatch.h) and says so with the burst. Not thread-safe: the watch calls it under its lock.
class TBurstReader {
 public:
  std::string Describe(std::string_view port, TBurstWay way, std::string_view bytes,
                       std::string_view answers = {});

 private:
  // Per port: a request's first bytes at the end of the last burst sent.
  std::map<std::string, std::string, std::less<>> tails_;
};

// Watches every link while it lives (it is the link's watcher): keeps the last `keep` bursts
// for a view that takes them as they come. Adding costs a lock and a copy of at most
// `sentKept` bytes of a sent burst (received bursts are kept whole: a read is at most 4 KiB),
// so a job never waits for the view; a view that falls behind loses the oldest bursts and is
// told how many.
class TLinkWatch {
 public:
  static constexpr std::size_t kKeep = 10000;
  static constexpr std::size_t kSentKept = 256;

  explicit TLinkWatch(std::size_t keep = kKeep, std::size_t sentKept = kSentKept);
  // With its OnFirstNew call set before it watches: for links that may be busy already.
  explicit TLinkWatch(std::function<void()> wake, std::size_t keep = kKeep,
                      std::size_t sentKept = kSentKept);
  ~TLinkWatch();  // stops watching, once no link is in Add any more
  TLinkWatch(const TLinkWatch&) = delete;
  TLinkWatch& operator=(const TLinkWatch&) = delete;

  // `what`: what the link made of a received burst (the answers it placed).
  void Add(std::string_view port, TBurstWay way, std::string_view bytes, std::size_t length,
           std::string_view what = {});
  // The bursts that came since the last call, oldest first; `lost` (may be null) how many
  // fell out of the ring before they were taken.
  std::vector<TBurst> TakeNew(std::uint64_t* lost = nullptr);
  // Called on the adding thread when bursts came and none were waiting: a view posts itself one
  // refresh. It runs under the watch's lock, so it must only post or signal, not take bursts.
  void OnFirstNew(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::deque<TBurst> ring_;  // the bursts not taken yet
  std::uint64_t lost_ = 0;
  std::uint64_t count_ = 0;
  std::size_t keep_, sentKept_;
  TBurstReader reader_;
  std::function<void()> wake_;
  std::weak_ptr<const TLinkTap> tap_;  // ours: a link may still be in it after it was replaced
};

// A burst as one JSON record for --monitor.
std::string BurstJson(const TBurst& burst);
// "1B 40 0A" and "..@.": the monitor's two columns, each byte one printable character or '.'.
std::string BurstText(std::string_view bytes);
