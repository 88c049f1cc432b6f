#include "SerialLink.h"

#include <cerrno>

#include "ErrorText.h"
#include "LinkPolicy.h"

void TSerialLink::Begin(const TCancel* job) {
  job_ = job;
  open_ = 0;
  last_ = {};
  queued_.clear();
  delivered_ = {};
  lookedAt_ = std::chrono::steady_clock::now();
}

void TSerialLink::Fail(TComm::TWire outcome) {
  switch (outcome) {
    case TComm::TWire::Cancelled:
      ThrowIoError(ECANCELED, "serial job");
    case TComm::TWire::Stalled:
      ThrowIoError(ETIMEDOUT, "serial job");
    case TComm::TWire::Closed:
    case TComm::TWire::OnWire:
      break;
  }
  if (open_ != 0 && comm_.Failed(open_))
    throw TIoError(ENODEV, "serial job", TIoError::TCause::DeviceGone);
  ThrowIoError(ENOTCONN, "serial job");
}

void TSerialLink::SendComData(std::string_view bytes, bool entry) {
  TComm::TSend sent;
  if (!comm_.Write(bytes.data(), bytes.size(), job_, &sent)) Fail(sent.outcome);
  if (sent.open != open_) {
    // The port was closed and opened again under the job: the close threw away what it held of
    // the job's bytes, and the stream counts anew.
    for (const TQueued& q : queued_) delivered_.unsent += q.size;
    queued_.clear();
    open_ = sent.open;
  }
  queued_.push_back({sent.end, bytes.size(), entry});
  last_ = sent;
}

void TSerialLink::Advance(std::uint64_t wire) {
  while (!queued_.empty() && queued_.front().end <= wire) {
    delivered_.bytes += queued_.front().size;
    if (queued_.front().entry) ++delivered_.entries;
    queued_.pop_front();
  }
}

std::int64_t TSerialLink::EntriesGone() {
  // Looked at every few milliseconds, so that a batch's line costs no lock.
  if (const auto now = std::chrono::steady_clock::now(); now - lookedAt_ >= kWireLook) {
    lookedAt_ = now;
    if (open_ != 0) Advance(comm_.OnWire(open_));
  }
  return delivered_.entries;
}

void TSerialLink::Deliver(const std::function<void(std::int64_t)>& progress) {
  if (open_ != 0) {
    const TComm::TWire outcome = comm_.WaitOnWire(last_, job_, [&](std::uint64_t wire) {
      Advance(wire);
      if (progress) progress(delivered_.entries);
    });
    if (outcome != TComm::TWire::OnWire) Fail(outcome);
    Advance(comm_.OnWire(open_));
    if (progress) progress(delivered_.entries);
  }
}

TPrinterStatus TSerialLink::End(std::string_view request,
                                const std::function<void(std::int64_t)>& progress) {
  Deliver(progress);
  if (request.empty()) return {};
  TPrinterStatus status = Ask(request, kStatusAnswerSize, job_);
  if (job_ != nullptr && job_->Cancelled()) ThrowIoError(ECANCELED, "serial job");
  // The port went meanwhile: nothing is known of this printer any more.
  if (open_ != 0 && !comm_.IsOpen(open_)) return {};
  return status;
}

void TSerialLink::Withdraw() noexcept {
  if (queued_.empty()) return;
  if (!comm_.IsOpen(open_)) {
    // A port that failed under the job took its queue with it: what was not seen on the wire
    // never reached the printer.
    Advance(comm_.OnWire(open_));
    for (const TQueued& q : queued_) delivered_.unsent += q.size;
    queued_.clear();
    return;
  }
  // What the port takes back is the tail of the job's bytes; the rest left the driver. The
  // stream's count is not read after this: it has passed the bytes taken back.
  std::uint64_t left = 0;
  for (const TQueued& q : queued_) left += q.size;
  const std::uint64_t back = std::min<std::uint64_t>(comm_.Withdraw(job_), left);
  const std::uint64_t out = left - back;
  delivered_.unsent += back;
  delivered_.bytes += out;
  std::uint64_t at = 0;
  for (const TQueued& q : queued_) {
    at += q.size;
    if (q.entry && at <= out) ++delivered_.entries;  // an entry cut by the withdrawal is not whole
  }
  queued_.clear();
}

TDelivery TSerialLink::Delivered() const { return delivered_; }

TPrinterStatus TSerialLink::Ask(std::string_view request, std::size_t answers,
                                const TCancel* cancel) {
  const auto asked = std::chrono::steady_clock::now();
  TPrinterStatus status = StatusFromAnswers(
      comm_.Ask(request, answers, kAnswerMargin, cancel, open_), TPrinterStatus::TLink::Serial);
  if (status.answered) status.roundTrip = std::chrono::steady_clock::now() - asked;
  return status;
}

std::string TSerialLink::Reason(const TIoError& error) const {
  return FailureReason(error, TPortKind::Serial);
}
