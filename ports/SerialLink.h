#pragma once

#include <cstdint>
#include <deque>

#include "Comm.h"
#include "Link.h"

// A job's way to the printer on a serial port, a terminal or a pseudo-terminal alike: the port
// (TComm) is the operator's and stays open between jobs; this link is one job's use of it. A
// byte is delivered once it is on the wire (Comm.h). Jobs on one port may have links of their
// own at once: the port keeps each job's bytes apart.
class TSerialLink final : public TLink {
 public:
  explicit TSerialLink(TComm& comm) : comm_(comm) {}

  void Begin(const TCancel* job) override;
  void Send(std::string_view bytes, bool entry) override { SendComData(bytes, entry); }
  // Queues the job's bytes on the port, waiting for room while its queue is full.
  void SendComData(std::string_view bytes, bool entry);
  bool Takes() const override { return comm_.IsOpen(); }
  std::int64_t EntriesGone() override;
  void Deliver(const std::function<void(std::int64_t)>& progress = {}) override;
  TPrinterStatus End(std::string_view request,
                     const std::function<void(std::int64_t)>& progress = {}) override;
  void Withdraw() noexcept override;
  TDelivery Delivered() const override;
  TPrinterStatus Ask(std::string_view request, std::size_t answers, const TCancel* cancel) override;
  std::optional<std::string> TakeUnasked() override { return comm_.TakeUnasked(); }
  std::string Reason(const TIoError& error) const override;

 private:
  // One Send: where it ends in the port's stream of bytes, its size, whether it ends an entry.
  struct TQueued {
    std::uint64_t end;
    std::size_t size;
    bool entry;
  };
  void Advance(std::uint64_t wire);  // what the stream's count on the wire says has gone
  [[noreturn]] void Fail(TComm::TWire outcome);

  TComm& comm_;
  const TCancel* job_ = nullptr;
  std::uint64_t open_ = 0;  // the port's open the job's bytes went to; 0: none yet
  TComm::TSend last_;
  std::deque<TQueued> queued_;  // sent and not yet seen on the wire
  TDelivery delivered_;
  std::chrono::steady_clock::time_point lookedAt_{};
};
