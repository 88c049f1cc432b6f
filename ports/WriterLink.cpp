#include "WriterLink.h"

#include <sys/stat.h>

#include <cerrno>

#include "ErrorText.h"
#include "SocketPrinter.h"

void TWriterLink::Begin(const TCancel* job) {
  writer_.reset();
  entries_ = 0;
  delivered_ = {};
  writer_.emplace(job);
  writer_->Open(path_, mayCreate_);
}

void TWriterLink::Send(std::string_view bytes, bool entry) {
  writer_->Write(bytes);
  if (entry) {
    writer_->EndEntry();
    ++entries_;
  }
}

namespace {
TPrinterStatus Timed(TPrinterStatus status, const TLptWriter& writer) {
  if (status.answered) status.roundTrip = writer.AnswerTook();
  return status;
}

// The status a closed writer's answer makes: the device's lines, or the network printer's.
TPrinterStatus AnswerAtClose(const TLptWriter& writer) {
  if (const std::optional<int> lines = writer.PortStatusAtClose()) return StatusFromPort(*lines);
  if (const std::optional<std::string>& answer = writer.AnswerAtClose())
    return Timed(StatusFromAnswers(*answer, TPrinterStatus::TLink::Network), writer);
  return {};
}
}  // namespace

void TWriterLink::Deliver(const std::function<void(std::int64_t)>& progress) {
  if (!writer_) return;
  writer_->Drain();
  if (progress) progress(writer_->Delivered().entries);
}

TPrinterStatus TWriterLink::End(std::string_view request,
                                const std::function<void(std::int64_t)>& progress) {
  if (!writer_) return {};
  if (!request.empty()) writer_->AskAtClose(request);
  writer_->Close();
  KeepUnasked(*writer_);
  delivered_ = writer_->Delivered();
  if (progress) progress(delivered_.entries);
  return request.empty() ? TPrinterStatus{} : AnswerAtClose(*writer_);
}

void TWriterLink::Withdraw() noexcept {
  if (!writer_) return;
  writer_->Abandon();
  KeepUnasked(*writer_);
  delivered_ = writer_->Delivered();
}

TDelivery TWriterLink::Delivered() const {
  return writer_ && writer_->IsOpen() ? writer_->Delivered() : delivered_;
}

TPrinterStatus TWriterLink::Ask(std::string_view request, std::size_t answers,
                                const TCancel* cancel) {
  if (writer_ && writer_->IsOpen()) {
    // A job holds the printer: ask on its connection, or read the device's lines.
    if (const std::optional<int> lines = writer_->PortStatus()) return StatusFromPort(*lines);
    if (!writer_->IsNetwork()) return {};
    const std::string got = writer_->Ask(request, answers, kAnswerMargin);
    KeepUnasked(*writer_);
    return Timed(StatusFromAnswers(got, TPrinterStatus::TLink::Network), *writer_);
  }
  // Asked with no job: a file or FIFO cannot answer, and opening one to ask would empty the
  // file or take the FIFO's reader for a job; a file still to be made is not made by asking.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 ? S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) : mayCreate_)
    return {};
  TLptWriter writer(cancel);
  writer.Open(path_, /*mayCreate=*/false);
  writer.AskAtClose(request);
  writer.Close();
  KeepUnasked(writer);
  return AnswerAtClose(writer);
}

void TWriterLink::KeepUnasked(TLptWriter& writer) {
  unasked_ += writer.TakeUnasked();
  if (unasked_.size() > TAnswerMatch::kUnaskedKept)
    unasked_.erase(0, unasked_.size() - TAnswerMatch::kUnaskedKept);
}

std::optional<std::string> TWriterLink::TakeUnasked() {
  // Only a network printer talks back on this link.
  bool network = false;
  try {
    network = ParseSocketName(path_).has_value();
  } catch (const TIoError&) {
  }
  if (!network) return std::nullopt;
  if (writer_ && writer_->IsOpen()) KeepUnasked(*writer_);
  return std::exchange(unasked_, {});
}

std::string TWriterLink::Reason(const TIoError& error) const {
  return FailureReason(error, TPortKind::Printer);
}
