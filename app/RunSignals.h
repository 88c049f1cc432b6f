#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "UniqueFd.h"

// Ctrl-C, SIGTERM and SIGHUP blocked in this thread, and so in every thread it starts after,
// for as long as this lives: the kernel hands a process's signal to any thread that does not
// block it, and there its default action would end the run with no totals and the ports not
// put back. So this comes before the first thread of a run.
class TBlockedSignals {
 public:
  TBlockedSignals() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~TBlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  TBlockedSignals(const TBlockedSignals&) = delete;
  TBlockedSignals& operator=(const TBlockedSignals&) = delete;
  const sigset_t& Set() const { return set_; }

 private:
  sigset_t set_{}, old_{};
};

// Catches the blocked signals on a thread of its own. The first asks the run to stop after the
// line being sent, and if it has not ended `grace` later, `late` cuts it: a run ends within a
// second of the signal whatever the printer does. The next signal cuts at once.
class TSignalWatch {
 public:
  TSignalWatch(const TBlockedSignals& blocked, std::function<void(int count, int signo)> onSignal,
               std::function<void()> late, std::chrono::milliseconds grace)
      : onSignal_(std::move(onSignal)), late_(std::move(late)), grace_(grace) {
    signals_ = TUniqueFd(::signalfd(-1, &blocked.Set(), SFD_CLOEXEC));
    quit_ = TUniqueFd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Watch(); });
  }
  ~TSignalWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(quit_.Get(), &one, sizeof one);
    thread_.join();
  }
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  void Watch() {
    int count = 0;
    std::optional<std::chrono::steady_clock::time_point> cutAt;
    for (;;) {
      int timeout = -1;
      if (cutAt) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*cutAt - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {quit_.Get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0 && cutAt) {
        cutAt.reset();
        late_();
        continue;
      }
      signalfd_siginfo info{};
      if (::read(signals_.Get(), &info, sizeof info) != sizeof info) continue;
      ++count;
      if (count == 1) cutAt = std::chrono::steady_clock::now() + grace_;
      if (count > 1) cutAt.reset();
      onSignal_(count, static_cast<int>(info.ssi_signo));
    }
  }
  std::function<void(int, int)> onSignal_;
  std::function<void()> late_;
  std::chrono::milliseconds grace_;
  TUniqueFd signals_, quit_;
  std::thread thread_;
};
