#include "Batches.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "ErrorText.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

// What one batch reuses for every line. The loops count in 64 bits, so that N = 2^31 - 1 ends;
// an entry number itself always fits 32 bits.
struct TLineBuffers {
  TLineBuffers(TFormState& f, const TJob& job) : form(f), status(f, job) {}
  TFormState& form;
  TFormState::TText text;
  std::uint64_t textVersion = 0;
  TFormState::TLineCache status;

  const TFormState::TText& Text() {
    form.ReadPrintText(text, textVersion);
    return text;
  }
  void Report(std::int64_t i, std::string_view middle, std::string_view tail = {}) {
    form.ReadPrintText(text, textVersion);
    form.SetLineStatus(static_cast<std::int32_t>(i), middle, text, tail, &status);
  }
};

// A serial port that is not open: closed by the operator, or its device gone.
bool PortClosed(const TIoError& e) {
  return e.Errno() == ENOTCONN || e.Cause() == TIoError::TCause::DeviceGone;
}

}  // namespace

std::string FailureWithUnsent(const TJobContext& job, const TIoError& error, std::uint64_t unsent) {
  std::string reason = job.link.Reason(error);
  if (unsent > 0)
    reason += ". " + UnsentReason(unsent, error.Errno() == ETIMEDOUT   ? "the printer took nothing"
                                          : error.Errno() == ECANCELED ? "the job was cancelled"
                                                                       : "the job failed");
  return reason;
}

TBatchProgress SendBatch(TJobContext& job, std::string_view header, std::string_view sentMark) {
  TLink& link = job.link;
  TLineBuffers b(job.form, job.job);
  TBatchProgress progress;
  progress.asked = 1;
  std::int64_t shown = 0;  // the last line whose status said it left
  const auto show = [&](std::int64_t gone) {
    if (gone <= shown) return;
    shown = gone;
    if (gone > 1) b.Report(gone, sentMark);
  };
  bool notQueued = false;
  // A serial port closed under the batch: the line is said to have failed, and the next tried.
  const auto lineFailed = [&](std::int64_t i, const TIoError& e) {
    if (!job.Serial() || !PortClosed(e)) throw;
    b.Report(i, ":", "data error");
    if (!notQueued && job.record != nullptr)  // the first of a batch is enough for the record
      job.record->Failure("NO" + std::to_string(i) + ":" + *b.Text() + "data error", link.Reason(e),
                          e.Errno());
    notQueued = true;
  };
  try {
    link.Begin(&job.job.Cancel());
    try {
      link.Send(header, true);
    } catch (const TIoError& e) {
      lineFailed(1, e);
    }
    const std::int32_t n = job.lines.value_or(job.form.LineCount());
    progress.asked = std::max<std::int64_t>(n, 1);
    TLinePrefix prefix(2);
    for (std::int64_t i = 2; i <= n; ++i, prefix.Next()) {
      if (job.job.Stopping()) {
        if (job.job.Cancelled()) ThrowIoError(ECANCELED, "batch");
        break;  // stopped after a line: what was sent goes out whole
      }
      if (notQueued && !link.Takes()) {  // the port is still closed: no throw a line
        b.Report(i, ":", "data error");
        continue;
      }
      // T is handed to the link as it is shared, never copied per line.
      try {
        link.SendLine(prefix.Prefix(), b.Text(), TLinePrefix::kEnd);
      } catch (const TIoError& e) {
        lineFailed(i, e);
        continue;
      }
      show(link.EntriesGone());
    }
    const TPrinterStatus printer =
        link.End(notQueued ? std::string_view() : StatusRequest(job), show);
    progress.printer = Known(job, printer);
  } catch (const TIoError& e) {
    progress.failed = true;
    link.Withdraw();
    const TDelivery delivered = job.NoteDelivered();
    progress.done = delivered.entries;
    progress.unsent = delivered.unsent;
    if (job.job.Cancelled()) return progress;
    // The port closed under the batch: its lines say so already, and the close said why.
    if (notQueued && job.Serial() && PortClosed(e)) return progress;
    const std::string text =
        job.Serial() ? "NO" + std::to_string(std::min(progress.done + 1, progress.asked)) + ":" +
                           *b.Text() + "data error"
                     : job.Port() + " data error";
    job.Failure(text, FailureWithUnsent(job, e, delivered.unsent), e.Errno());
    return progress;
  }
  const TDelivery delivered = job.NoteDelivered();
  progress.done = delivered.entries;
  progress.unsent = delivered.unsent;
  progress.failed = notQueued;
  return progress;
}
