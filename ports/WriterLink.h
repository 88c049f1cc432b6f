#pragma once

#include <optional>
#include <string>

#include "Link.h"
#include "LptWriter.h"

// A job's way to a printer device (lp, usblp), a FIFO, a file or a network printer, opened by
// name for the length of one job (TLptWriter says what each holds to). A byte is delivered once
// the device, the FIFO's reader or the printer's TCP stack took it.
class TWriterLink final : public TLink {
 public:
  // `mayCreate`: a missing name becomes a new file (never under /dev).
  TWriterLink(std::string path, bool mayCreate) : path_(std::move(path)), mayCreate_(mayCreate) {}

  void Begin(const TCancel* job) override;
  void Send(std::string_view bytes, bool entry) override;
  void SendLine(std::string_view prefix, const TShared& body, std::string_view suffix) override {
    // The batch writer's own path: a line costs little more than the kernel's copy.
    writer_->Write(prefix, body, suffix);
    writer_->EndEntry();
    ++entries_;
  }
  std::int64_t EntriesGone() override { return entries_; }
  void Deliver(const std::function<void(std::int64_t)>& progress = {}) override;
  TPrinterStatus End(std::string_view request,
                     const std::function<void(std::int64_t)>& progress = {}) override;
  void Withdraw() noexcept override;
  TDelivery Delivered() const override;
  TPrinterStatus Ask(std::string_view request, std::size_t answers, const TCancel* cancel) override;
  std::optional<std::string> TakeUnasked() override;
  std::string Reason(const TIoError& error) const override;

 private:
  // Keeps what `writer` heard unasked: a network printer's connection lasts one job.
  void KeepUnasked(TLptWriter& writer);
  std::string unasked_;
  std::string path_;
  bool mayCreate_;
  std::optional<TLptWriter> writer_;
  std::int64_t entries_ = 0;  // handed to the writer: a batch's line status follows them
  TDelivery delivered_;
};
