#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "FormState.h"
#include "Plan.h"

// Running a plan (Plan.h) on one port, as a job of that port: the command line runs one per
// --port, each on its own thread with its own form; the window runs one on the port it names.
//
// Each step that sends is a job of its own (Jobs.h: RawJob, BatchJob, OpenBoxJob) on the
// port's link, so it passes exactly when that job's record is ok: the printer has the bytes as
// its link defines it, and where the link can answer, the printer did not say it cannot print.
// Its record goes to the form's record sink as every job's does. The runner never asks which
// link it holds: an expect on a link that cannot answer (a file, a FIFO) fails with "this port
// cannot tell the printer's state".
//
// A step that fails stops the plan, unless it says `continue: true`; the steps after it are
// skipped. A cancel of the job (the window's Cancel, a signal) ends the step under way at once
// (it fails, "cancelled") and skips the rest.

enum class TStepResult { Pass, Fail, Skip };
std::string_view ResultName(TStepResult result);  // "pass", "fail", "skip"

// What one step came to, told as it ends.
struct TStepReport {
  std::size_t number = 0;  // the top-level step it is, or is in: 1-based
  // Where it is: "12" for top-level step 12, "12.3/4" for step 4 of round 3 of the repeat that
  // is step 12 ("12.3/4.2/1" inside a repeat within it).
  std::string path;
  int depth = 0;                    // 0: a top-level step
  const TPlanStep* step = nullptr;  // the plan's step (lives as long as the plan)
  TStepResult result = TStepResult::Pass;
  std::chrono::nanoseconds took{};
  // Why it failed or was skipped; for a step that passed, what it found where there is
  // something to say ("printer model: 20", "drawer open after 180 ms"), else empty.
  std::string reason;
  // A repeat's rounds: those run, those with a failed step, and what failed in them ("round 3:
  // 12.3/2 expect state: ready: paper out"), the first few only: a repeat of a million rounds
  // keeps counts, not results.
  std::int64_t rounds = 0;
  std::int64_t failedRounds = 0;
  std::string failures;
};

// Hears a run's steps, on the run's thread: the command line writes JSON lines, the window
// marks its list. Called for the steps inside repeats too (depth > 0), every round.
class TPlanObserver {
 public:
  virtual ~TPlanObserver() = default;
  virtual void StepStarted(std::size_t number, const std::string& path, const TPlanStep& step) {
    (void)number, (void)path, (void)step;
  }
  virtual void StepEnded(const TStepReport& report) = 0;
};

// The person at the bench, for `prompt` steps.
enum class TPromptAnswer {
  Ok,          // done as asked
  Fail,        // the operator says it failed
  NoOperator,  // nobody to ask: the step fails without waiting
};
class TPlanOperator {
 public:
  virtual ~TPlanOperator() = default;
  // Shows `text` and waits for the answer; returns NoOperator at once once `cancel` trips (the
  // runner then reports the step cancelled).
  virtual TPromptAnswer Prompt(const std::string& text, const TCancel& cancel) = 0;
};

// Draws `sent` (the bytes the plan sent since the last receipt step, or its start) as the
// virtual printer would, and compares the picture with the golden one within `tolerance`
// percent. Drawing needs printer/ (Qt): whoever runs the plan provides it.
struct TReceiptVerdict {
  bool pass = false;
  std::string reason;  // why not, or what it found
};
using TReceiptChecker = std::function<TReceiptVerdict(std::string_view sent,
                                                      const std::string& golden, double tolerance)>;

// What a run is given beyond the port's job: who hears it, who answers prompts (null: nobody,
// every prompt fails "needs an operator ..."), who checks receipts (empty: every receipt step
// fails, saying no checker is there), and how often an expect asks the printer.
struct TPlanSetup {
  TPlanObserver* observer = nullptr;
  TPlanOperator* operatorAt = nullptr;
  TReceiptChecker receipt;
  std::chrono::milliseconds look{50};
};

// The top-level steps' results, as JUnit counts them.
struct TPlanTotals {
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::chrono::nanoseconds took{};
  bool cancelled = false;
  // A step sent to a printer that has not answered a status request once in the run: its bytes
  // went out, but nothing says it printed (as a job's "confirmed":false).
  bool unconfirmed = false;
  bool Passed() const { return failed == 0 && skipped == 0 && !cancelled; }
};

// The reason a prompt fails with when nobody can answer it.
inline constexpr std::string_view kNeedsOperator =
    "needs an operator (run it in the window, or with --operator)";
// What a send step that passed says when the printer never answered a status request.
inline constexpr std::string_view kUnconfirmed =
    "unconfirmed: the printer has not answered a status request";
// The reason an expect fails with on a link that cannot answer.
inline constexpr std::string_view kCannotTell = "this port cannot tell the printer's state";

// Runs `plan` on `side` of `form` (its serial port open already, or its device named), as the
// job `job`: one step after the other on this thread, each told to the observer as it starts
// and ends. Returns once the plan ended, failed or was cancelled.
TPlanTotals RunPlan(const TPlan& plan, TFormState& form, TRunMode side, TJob& job,
                    const TPlanSetup& setup);
