#include "Batches.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>

#include "ComPort.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobRecord.h"
#include "LinkPolicy.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrinterAsk.h"

namespace {

bool Stopping(const TJob* job) { return job != nullptr && job->Stopping(); }

// A serial block that could not be queued, for the record: the first of a batch is enough.
void NoteNotQueued(std::int64_t i, bool& noted) {
  if (noted) return;
  noted = true;
  NoteFailure("NO" + std::to_string(i) + ":" + JobForm().PrintText() + "data error",
              FailureReason(JobForm().Comm1.IsOpen() ? ECANCELED : ENOTCONN, TPortKind::Serial));
}

// What one batch reuses for every line. The loops count in 64 bits, so that N = 2^31 - 1 ends;
// an entry number itself always fits 32 bits.
struct TLineBuffers {
  TFormState& form = JobForm();
  TFormState::TText text;
  std::uint64_t textVersion = 0;
  std::string line;
  TFormState::TLineCache status{form};

  const std::string& Line(std::int64_t i) {
    form.ReadPrintText(text, textVersion);
    line.clear();
    AppendNumberedLine(line, static_cast<std::int32_t>(i), *text);
    return line;
  }
  void Report(std::int64_t i, std::string_view middle, std::string_view tail = {}) {
    form.ReadPrintText(text, textVersion);
    form.SetLineStatus(static_cast<std::int32_t>(i), middle, text, tail, &status);
  }
};

}  // namespace

TLptWriter::TDelivery NoteDelivered(const TLptWriter& writer) {
  const TLptWriter::TDelivery delivered = writer.Delivered();
  NoteSent(delivered.entries, delivered.bytes);
  NoteUnsent(delivered.unsent);
  return delivered;
}

std::string LptFailureReason(const TIoError& error, std::uint64_t unsent) {
  std::string reason = FailureReason(error, TPortKind::Printer);
  if (unsent > 0)
    reason += ". " + UnsentReason(unsent, error.Errno() == ETIMEDOUT   ? "the printer took nothing"
                                          : error.Errno() == ECANCELED ? "the job was cancelled"
                                                                       : "the job failed");
  return reason;
}

TBatchProgress SendComBatch(std::string_view header, std::string_view sentMark) {
  const TJob* job = CurrentJob();
  TLineBuffers b;
  TBatchProgress progress;
  // Lines queued and not yet on the wire, in order: where each ends in the port's stream.
  struct TQueued {
    std::uint64_t end;
    std::int64_t line;
    std::size_t size;
  };
  std::deque<TQueued> queued;
  std::uint64_t bytes = 0;
  bool noted = false;
  const auto onWire = [&](std::uint64_t wire) {
    while (!queued.empty() && queued.front().end <= wire) {
      progress.done = queued.front().line;
      bytes += queued.front().size;
      if (progress.done > 1) b.Report(progress.done, sentMark);
      queued.pop_front();
    }
  };
  TComm::TSend sent;
  TComm::TSend last;
  auto lookedAt = std::chrono::steady_clock::now();
  TComm::TWire outcome = TComm::TWire::OnWire;
  // Queues entry i; false when the batch cannot go on.
  const auto send = [&](std::int64_t i, std::string_view bytes) {
    if (SendComData(bytes, &sent)) {
      queued.push_back({sent.end, i, bytes.size()});
      last = sent;
      progress.open = sent.open;
      // What left the driver meanwhile, looked at every few milliseconds: a line costs no lock.
      if (const auto now = std::chrono::steady_clock::now(); now - lookedAt >= kWireLook) {
        lookedAt = now;
        onWire(b.form.Comm1.OnWire(sent.open));
      }
      return true;
    }
    if (sent.outcome != TComm::TWire::Closed) {
      outcome = sent.outcome;
      return false;
    }
    b.Report(i, ":", "data error");
    NoteNotQueued(i, noted);
    return true;
  };
  bool going = send(1, header);
  const std::int32_t n = JobForm().LineCount();
  progress.asked = std::max<std::int64_t>(n, 1);
  for (std::int64_t i = 2; going && i <= n && !Stopping(job); ++i) going = send(i, b.Line(i));
  if (outcome == TComm::TWire::OnWire && last.open != 0) {
    outcome = WaitComData(last, &progress.unsent, onWire);
    // After a withdrawal the stream's count has passed the bytes taken back: only a batch that
    // went out whole reads it again.
    if (outcome == TComm::TWire::OnWire) onWire(JobForm().Comm1.OnWire(last.open));
  } else if (outcome != TComm::TWire::OnWire) {
    progress.unsent = WithdrawComData();
  }
  // A port that failed under the batch threw its queue away: lines never seen on the wire did
  // not reach the printer.
  if (outcome == TComm::TWire::Closed || noted) {
    std::uint64_t notOnWire = 0;
    for (const TQueued& q : queued) notOnWire += q.size;
    progress.unsent = std::max<std::uint64_t>(progress.unsent, notOnWire);
  }
  NoteSent(progress.done, bytes);
  NoteUnsent(progress.unsent);
  // A cancel reports itself; a port closed under the batch dropped its lines (the close says
  // how many); a printer that took nothing failed it.
  progress.failed = outcome == TComm::TWire::Closed;
  // Lines already reported as not queued (the port closed under the batch) keep their report.
  if (outcome == TComm::TWire::Stalled || (outcome == TComm::TWire::Closed && !noted)) {
    progress.failed = true;
    const std::int64_t at = std::min(progress.done + 1, progress.asked);
    std::string reason = ComFailureReason(outcome);
    if (progress.unsent > 0)
      reason += ". " + UnsentReason(progress.unsent, "the printer took nothing");
    JobForm().SetFailure("NO" + std::to_string(at) + ":" + JobForm().PrintText() + "data error",
                         JobForm().ComName(), reason);
  }
  progress.failed = progress.failed || noted;
  return progress;
}

TLptBatchProgress WriteLptBatch(std::string_view header) {
  const TJob* job = CurrentJob();
  TLptBatchProgress progress;
  progress.asked = 1;
  TLptWriter writer(CurrentCancel());
  try {
    writer.Open(JobForm().LptPath(), JobForm().LptMayCreate());
    writer.Write(header);
    writer.EndEntry();
    progress.done = 1;
    TLineBuffers b;
    TLinePrefix prefix(2);
    const std::int32_t n = JobForm().LineCount();
    progress.asked = std::max<std::int64_t>(n, 1);
    for (std::int64_t i = 2; i <= n; ++i, prefix.Next()) {
      if (Stopping(job)) {
        if (JobCancelled(job)) ThrowIoError(ECANCELED, "batch");
        break;  // stopped after a line: what was written goes out whole
      }
      // T is handed to the writer as it is shared, never copied per line.
      b.form.ReadPrintText(b.text, b.textVersion);
      writer.Write(prefix.Prefix(), b.text, TLinePrefix::kEnd);
      writer.EndEntry();
      progress.done = i;
      b.Report(i, ":SEND");
    }
    AskLptPrinterAtClose(writer);
    writer.Close();
    progress.printer = LptPrinterAnswer(writer);
    ShowPrinterStatus(progress.printer);
  } catch (const TIoError& e) {
    progress.failed = true;
    const TLptWriter::TDelivery delivered = NoteDelivered(writer);
    progress.unsent = delivered.unsent;
    if (JobCancelled(job)) return progress;
    const std::string d = JobForm().LptName();
    JobForm().SetFailure(d + " data error", JobForm().LptPath(),
                         LptFailureReason(e, delivered.unsent));
    return progress;
  }
  NoteDelivered(writer);
  return progress;
}
