#include "PrinterAsk.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "FormState.h"
#include "LinkPolicy.h"
#include "LptWriter.h"
#include "Verdict.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> askPrinter{true};
std::atomic<bool> expectReady{false};

TRunMode Side(TPrinterStatus::TLink link) {
  return link == TPrinterStatus::TLink::Serial ? TRunMode::Com : TRunMode::Lpt;
}

// Whether the printer answered on this side before; notes that it did now.
TPrinterStatus Known(TPrinterStatus status) {
  if (status.link != TPrinterStatus::TLink::None)
    status.known = JobForm().PrinterAnswered(Side(status.link), status.answered);
  return status;
}

// Asks for the printer state alone (DLE EOT 1) through `ask` until the watch is over, telling
// the form each answer; a printer that stops answering ends it. `watch` (may be null) ends it at
// once, leaving the last answer as the printer's state and no note.
template <typename Ask>
std::string WatchDrawer(TPrinterStatus::TLink link, const TCancel* watch, Ask ask) {
  const auto over = [watch] { return watch != nullptr && watch->Cancelled(); };
  const auto start = Clock::now();
  TPrinterStatus status = JobForm().PrinterStatus();  // what is not asked again stays as it was
  status.link = link;
  status.note.clear();
  status.port = link == TPrinterStatus::TLink::Serial ? JobForm().ComName() : JobForm().LptName();
  bool answered = false;
  bool opened = false;
  std::mutex mutex;
  std::condition_variable_any look;  // nobody notifies it: a sleep that the switch ends
  while (!over()) {
    const std::string got = ask();
    const auto at = Clock::now();
    if (CountAnswers(got) == 0) break;  // a printer that does not answer
    answered = true;
    JobForm().PrinterAnswered(Side(link), true);
    unsigned char printer = 0;
    for (const char c : got) {
      if (CountAnswers(std::string_view(&c, 1)) == 1) printer = static_cast<unsigned char>(c);
    }
    status.answered = true;
    status.raw = got;
    status.offline = (printer >> 3) & 1;
    status.drawerHigh = (printer >> 2) & 1;
    if (*status.drawerHigh && !opened) {
      opened = true;
      const auto ms = std::chrono::duration_cast<milliseconds>(at - start).count();
      status.note = "drawer opened after " + std::to_string(ms) + " ms";
    }
    if (!over()) JobForm().SetPrinterStatus(status);
    if (at - start >= kDrawerWatch) break;
    std::unique_lock lock(mutex);
    if (watch != nullptr) {
      look.wait_for(lock, watch->Token(), kDrawerLook, [] { return false; });
    } else {
      look.wait_for(lock, kDrawerLook);
    }
  }
  if (over()) return {};
  if (!answered) {
    status = {};
    status.link = link;  // "no answer"
    status.known = JobForm().PrinterAnswered(Side(link));
    status.port = link == TPrinterStatus::TLink::Serial ? JobForm().ComName() : JobForm().LptName();
    JobForm().SetPrinterStatus(status);
  } else if (!opened) {
    status.note = "drawer stayed closed";
    JobForm().SetPrinterStatus(status);
  }
  return status.note;
}

TPrinterStatus AskSerial(std::uint64_t open, const TCancel* cancel) {
  const std::string got =
      JobForm().Comm1.Ask(kStatusRequest, kStatusAnswerSize, kAnswerMargin, cancel, open);
  TPrinterStatus status = Known(StatusFromAnswers(got, TPrinterStatus::TLink::Serial));
  status.port = JobForm().ComName();
  return status;
}

}  // namespace

void SetAskPolicy(TAskPolicy policy) {
  askPrinter.store(policy.ask);
  expectReady.store(policy.expectReady);
}

TAskPolicy AskPolicy() { return {askPrinter.load(), expectReady.load()}; }

TPrinterStatus AskComPrinter(std::uint64_t open) {
  if (!askPrinter.load()) return {};
  return AskSerial(open, CurrentCancel());
}

TPrinterStatus AskComPrinterNow(const TCancel* cancel) { return AskSerial(0, cancel); }

TPrinterStatus AskLptPrinter(TLptWriter& writer) {
  TPrinterStatus status;
  if (const std::optional<int> lines = writer.PortStatus()) {
    status = StatusFromPort(*lines);
  } else if (writer.IsNetwork()) {
    status = StatusFromAnswers(writer.Ask(kStatusRequest, kStatusAnswerSize, kAnswerMargin),
                               TPrinterStatus::TLink::Network);
  }
  status = Known(std::move(status));
  status.port = JobForm().LptName();
  return status;
}

void ShowPrinterStatus(const TPrinterStatus& status) {
  if (status.link != TPrinterStatus::TLink::None && !JobCancelled())
    JobForm().SetPrinterStatus(status);
}

bool ReportPrinterFailure(const TPrinterStatus& status, const std::string& text,
                          const std::string& subject) {
  const std::string why = PrinterFailure(status, expectReady.load());
  if (why.empty() || JobCancelled()) return false;
  JobForm().SetFailure(text, subject, why);
  return true;
}

void AskLptPrinterAtClose(TLptWriter& writer, bool always) {
  if (always || askPrinter.load()) writer.AskAtClose(kStatusRequest);
}

TPrinterStatus LptPrinterAnswer(const TLptWriter& writer) {
  TPrinterStatus status;
  if (const std::optional<int> lines = writer.PortStatusAtClose()) {
    status = StatusFromPort(*lines);
  } else if (const std::optional<std::string>& answer = writer.AnswerAtClose()) {
    status = StatusFromAnswers(*answer, TPrinterStatus::TLink::Network);
  }
  status = Known(std::move(status));
  status.port = JobForm().LptName();
  return status;
}

std::string WatchComDrawer(std::uint64_t open) {
  if (!askPrinter.load()) return {};
  // The kick is on the wire: the port is the next job's from here.
  const TCancel* watch = GoBackground();
  return WatchDrawer(TPrinterStatus::TLink::Serial, watch, [open, watch] {
    return JobForm().Comm1.Ask(kDrawerRequest, 1, kAnswerMargin, watch, open);
  });
}

std::string WatchLptDrawer(TLptWriter& writer) {
  if (!askPrinter.load()) return {};
  if (!writer.IsNetwork()) {
    ShowPrinterStatus(AskLptPrinter(writer));  // a port status tells nothing of drawers
    return {};
  }
  return WatchDrawer(TPrinterStatus::TLink::Network, CurrentCancel(),
                     [&] { return writer.Ask(kDrawerRequest, 1, kAnswerMargin); });
}
