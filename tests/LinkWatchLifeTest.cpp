// A link watch that comes and goes while the links are busy, as the window's monitor does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "LinkTap.h"
#include "LinkWatch.h"

namespace {

using namespace std::chrono_literals;

TEST(LinkWatchLifeTest, AWatchGoesWhileLinksAddAndNoLinkReachesItAfter) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> links;
  for (int i = 0; i < 3; ++i) {
    links.emplace_back([&stop] {
      while (!stop) TapLink("COM1", TBurstWay::Received, "\x12");
    });
  }
  std::atomic<int> wakes{0};
  std::size_t taken = 0;
  for (int round = 0; round < 200; ++round) {
    // On the heap, so that a call that reached a gone watch is a use after free.
    auto watch = std::make_unique<TLinkWatch>([&wakes] { ++wakes; });
    std::this_thread::sleep_for(200us);
    taken += watch->TakeNew().size();
  }
  stop = true;
  links.clear();
  EXPECT_GT(taken, 0u);
  EXPECT_GT(wakes.load(), 0);
  EXPECT_FALSE(LinkTapped());
}

}  // namespace
