#include "PrinterAsk.h"

#include <thread>

#include "FormState.h"
#include "LptWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool Cancelled() {
  const TJob* job = CurrentJob();
  return job != nullptr && job->Cancelled();
}

// Asks for the printer state alone (DLE EOT 1) through `ask` until the drawer reads open or the
// watch is over; tells the form each answer.
template <typename Ask>
std::string WatchDrawer(TPrinterStatus::TLink link, Ask ask) {
  const auto start = Clock::now();
  TPrinterStatus status = Form1->PrinterStatus();  // what is not asked again stays as it was
  status.link = link;
  status.note.clear();
  bool answered = false;
  while (!Cancelled()) {
    const std::string got = ask(kStatusWait);
    const auto at = Clock::now();
    if (CountAnswers(got) == 0) break;  // a printer that does not answer
    answered = true;
    unsigned char printer = 0;
    for (const char c : got) {
      if (CountAnswers(std::string_view(&c, 1)) == 1) printer = static_cast<unsigned char>(c);
    }
    status.answered = true;
    status.raw = got;
    status.offline = (printer >> 3) & 1;
    status.drawerHigh = (printer >> 2) & 1;
    if (*status.drawerHigh) {
      const auto ms = std::chrono::duration_cast<milliseconds>(at - start).count();
      status.note = "drawer opened after " + std::to_string(ms) + " ms";
      break;
    }
    if (at - start >= kDrawerWatch) {
      status.note = "drawer stayed closed";
      break;
    }
    std::this_thread::sleep_for(kDrawerLook);
  }
  if (!answered) {
    status = {};
    status.link = link;  // "no answer"
  }
  status.port = link == TPrinterStatus::TLink::Serial ? Form1->ComName() : Form1->LptName();
  if (!Cancelled()) Form1->SetPrinterStatus(status);
  return status.note;
}

}  // namespace

TPrinterStatus AskComPrinter() {
  const std::string got = Form1->Comm1.Ask(
      kStatusRequest, [](std::string_view in) { return CountAnswers(in) >= kStatusAnswerSize; },
      kStatusWait, CurrentCancel());
  TPrinterStatus status = StatusFromAnswers(got, TPrinterStatus::TLink::Serial);
  status.port = Form1->ComName();
  return status;
}

TPrinterStatus AskLptPrinter(TLptWriter& writer) {
  TPrinterStatus status;
  if (const std::optional<int> lines = writer.PortStatus()) {
    status = StatusFromPort(*lines);
  } else if (writer.IsNetwork()) {
    status = StatusFromAnswers(writer.Ask(kStatusRequest, kStatusAnswerSize, kStatusWait),
                               TPrinterStatus::TLink::Network);
  }
  status.port = Form1->LptName();
  return status;
}

void ShowPrinterStatus(const TPrinterStatus& status) {
  if (status.link != TPrinterStatus::TLink::None) Form1->SetPrinterStatus(status);
}

void AskLptPrinterAtClose(TLptWriter& writer) { writer.AskAtClose(kStatusRequest); }

TPrinterStatus LptPrinterAnswer(const TLptWriter& writer) {
  TPrinterStatus status;
  if (const std::optional<int> lines = writer.PortStatusAtClose()) {
    status = StatusFromPort(*lines);
  } else if (const std::optional<std::string>& answer = writer.AnswerAtClose()) {
    status = StatusFromAnswers(*answer, TPrinterStatus::TLink::Network);
  }
  status.port = Form1->LptName();
  return status;
}

std::string WatchComDrawer() {
  // The kick goes out behind whatever was queued before it: the watch starts once it is out,
  // which three seconds of queue allow for.
  const auto until = Clock::now() + milliseconds(3500);
  while (Form1->Comm1.Unsent() > 0 && Clock::now() < until && !Cancelled())
    std::this_thread::sleep_for(milliseconds(5));
  return WatchDrawer(TPrinterStatus::TLink::Serial, [](milliseconds wait) {
    return Form1->Comm1.Ask(
        kDrawerRequest, [](std::string_view in) { return CountAnswers(in) >= 1; }, wait,
        CurrentCancel());
  });
}

std::string WatchLptDrawer(TLptWriter& writer) {
  if (!writer.IsNetwork()) {
    ShowPrinterStatus(AskLptPrinter(writer));  // a port status tells nothing of drawers
    return {};
  }
  return WatchDrawer(TPrinterStatus::TLink::Network,
                     [&](milliseconds wait) { return writer.Ask(kDrawerRequest, 1, wait); });
}
