/*
 * Turns what a printer answers into what the form and a job's record show. StatusRequest and
 * ReportPrinterFailure apply the form's ask policy. Known and ShowPrinterStatus fill in the port
 * and whether the side's printer answered before, then publish the status; both leave links that
 * cannot answer (TLink::None) alone. WatchDrawer polls the printer after a drawer kick under the
 * job's background switch, publishes each answer through ShowPrinterStatus and returns the note
 * for the status line.
 */
#include "PrinterAsk.h"

#include <condition_variable>
#include <mutex>

#include "LinkPolicy.h"
#include "Verdict.h"

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
}  // namespace

std::string_view StatusRequest(const TJobContext& job) {
  return job.form.AskPolicy().ask ? kStatusRequest : std::string_view();
}

TPrinterStatus Known(TJobContext& job, TPrinterStatus status) {
  // Only a link that can answer gets a port and the side's answered history; a None status comes
  // back as it was.
  if (status.link != TPrinterStatus::TLink::None) {
    status.known = job.form.PrinterAnswered(job.side, status.answered);
    status.port = job.Port();
  }
  return status;
}

void ShowPrinterStatus(TJobContext& job, const TPrinterStatus& status) {
  if (status.link == TPrinterStatus::TLink::None || job.job.Cancelled()) return;
  if (job.record != nullptr) {
    // The record says what the printer said, "no answer" too.
    job.record->PrinterState(status.Word());
    // A printer that neither answered now nor ever before on this side makes the job unconfirmed
    // rather than failed.
    if (!status.answered && !status.known) job.record->Unconfirmed();
  }
  job.form.SetPrinterStatus(status);
}

bool ReportPrinterFailure(TJobContext& job, const TPrinterStatus& status, const std::string& text) {
  const std::string why = PrinterFailure(status, job.form.AskPolicy().expectReady);
  // Empty means the answer does not fail the job; a cancelled job reports nothing and also returns
  // false.
  if (why.empty() || job.job.Cancelled()) return false;
  job.Failure(text, why);
  return true;
}

std::string WatchDrawer(TJobContext& job) {
  if (!job.form.AskPolicy().ask) return {};
  // The kick is delivered: the port is the next job's from here.
  const TCancel& watch = job.job.GoBackground();
  // Turns true once the background switch is tripped; every show below checks it, so a superseded
  // watch publishes nothing more.
  const auto over = [&watch] { return watch.Cancelled(); };
  const auto start = Clock::now();
  TPrinterStatus status = job.form.PrinterStatus();  // what is not asked again stays as it was
  status.note.clear();
  bool answered = false;
  bool opened = false;
  std::mutex mutex;
  std::condition_variable_any look;  // nobody notifies it: a sleep that the switch ends
  while (!over()) {
    const TPrinterStatus got = job.link.Ask(kDrawerRequest, 1, &watch);
    const auto at = Clock::now();
    if (got.link == TPrinterStatus::TLink::None) return {};  // the link cannot ask
    if (got.link == TPrinterStatus::TLink::Parallel) {
      // A port status tells nothing of drawers.
      if (!over()) ShowPrinterStatus(job, Known(job, got));
      return {};
    }
    status.link = got.link;
    // A round without any answer ends the watch: before any answer the form is told "no answer",
    // after one what was already seen stands.
    if (CountAnswers(got.raw) == 0) break;  // a printer that does not answer
    answered = true;
    job.form.PrinterAnswered(job.side, true);
    unsigned char printer = 0;
    // The last byte of the reply that counts as one answer is taken as the printer's state byte.
    for (const char c : got.raw) {
      if (CountAnswers(std::string_view(&c, 1)) == 1) printer = static_cast<unsigned char>(c);
    }
    status.port = job.Port();
    status.known = true;
    status.answered = true;
    status.raw = got.raw;
    status.offline = (printer >> 3) & 1;
    status.drawerHigh = (printer >> 2) & 1;
    // Only the first open is noted, so a drawer that opens and shuts again keeps "drawer opened
    // after ... ms" while later rounds show it closed. Example: an answer arriving 180 ms after
    // start gives "drawer opened after 180 ms".
    if (*status.drawerHigh && !opened) {
      opened = true;
      const auto ms = std::chrono::duration_cast<milliseconds>(at - start).count();
      status.note = "drawer opened after " + std::to_string(ms) + " ms";
    }
    if (!over()) ShowPrinterStatus(job, status);
    // Checked after the show, so the round that passes kDrawerWatch is still shown; with 1000 ms
    // and 50 ms pauses that is at most about 21 rounds, fewer as each ask takes time.
    if (at - start >= kDrawerWatch) break;
    std::unique_lock lock(mutex);
    // Ends after kDrawerLook, or at once when the switch trips through the stop token; the
    // predicate never holds.
    look.wait_for(lock, watch.Token(), kDrawerLook, [] { return false; });
  }
  // A tripped watch returns no note and leaves the last shown state standing.
  if (over()) return {};
  if (!answered) {
    TPrinterStatus none;
    none.link = status.link;  // "no answer"
    ShowPrinterStatus(job, Known(job, none));
    return {};
  }
  if (!opened) {
    status.note = "drawer stayed closed";
    ShowPrinterStatus(job, status);
  }
  return status.note;
}
