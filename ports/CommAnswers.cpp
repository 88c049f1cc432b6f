// Asking the printer on the serial port: a request queued behind the bytes ahead of it, its
// answer matched in the order the requests went out (AnswerMatch.h).
#include <algorithm>

#include "CommImpl.h"
#include "LinkPolicy.h"
#include "PrinterStatus.h"

std::string TComm::Ask(std::string_view request, std::size_t answers,
                       std::chrono::milliseconds margin, const TCancel* job, std::uint64_t open) {
  if (request.empty() || answers == 0) return {};
  TBlock block;
  block.bytes.assign(request.begin(), request.end());
  block.owner = job != nullptr ? job->Id() : 0;
  std::unique_lock lock(impl_->mutex);
  TImpl::TSession* s = impl_->Current(open);
  // A cancelled job asks nothing; a job whose port was closed asks no other printer.
  if (s == nullptr || (job != nullptr && job->Cancelled())) return {};
  open = impl_->opens;
  const std::uint64_t owner = block.owner;
  const std::uint64_t id = s->answers.Add(request, answers, s->accepted, owner);
  const std::uint64_t end = TImpl::Queue(*s, std::move(block));
  // Only this call finishes its request, but a close may end the session.
  const auto answered = [&](TImpl::TSession& now) { return now.answers.Done(id); };
  // The request reaches the wire behind what was queued before it, then the printer has the
  // bytes still on their way to it (a pseudo-terminal's reader) and the margin to answer.
  const TWire out = [&] {
    const TImpl::TWireWaiter waiting(*impl_);
    return impl_->WaitWire(lock, open, job, [&](TImpl::TSession& now) {
      return TImpl::OnWire(now) >= end || answered(now);
    });
  }();
  if (out == TWire::OnWire) {
    TImpl::TSession& now = *impl_->Current(open);
    auto until =
        Clock::now() + margin +
        LineTime(static_cast<std::uint64_t>(
                     now.lineless ? TImpl::PtyBacklog(now, Clock::now()) * now.frameBits / 10 : 0),
                 now.baud);
    // A printer that holds the line (XOFF, its buffer full) reads nothing meanwhile: the wait's
    // clock stands still while it does, within the device time-out.
    const auto latest = Clock::now() + DeviceTimeout();
    const std::stop_token stop = job != nullptr ? job->Token() : std::stop_token();
    auto looked = Clock::now();
    while (Clock::now() < until && !stop.stop_requested()) {
      const bool done =
          impl_->changed.wait_until(lock, stop, std::min(until, Clock::now() + kWireLook), [&] {
            TImpl::TSession* then = impl_->Current(open);
            return then == nullptr || answered(*then);
          });
      TImpl::TSession* then = impl_->Current(open);
      if (done || then == nullptr) break;
      const auto now = Clock::now();
      if (TImpl::Held(*then)) until = std::min(latest, until + (now - looked));
      looked = now;
    }
  }
  std::string got;
  // A request still queued stays late, to take its answer once it goes out; a job's withdrawal
  // forgets it.
  if (TImpl::TSession* then = impl_->Current(open)) got = then->answers.Finish(id, Clock::now());
  lock.unlock();
  if (out == TWire::Cancelled || out == TWire::Stalled) Withdraw(job);
  return job != nullptr && job->Cancelled() ? std::string() : got;
}

std::string TComm::TakeUnasked() {
  std::lock_guard lock(impl_->mutex);
  TImpl::TSession* s = impl_->Current(0);
  return s != nullptr ? s->answers.TakeUnasked() : std::string();
}
