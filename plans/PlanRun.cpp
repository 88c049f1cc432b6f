// The plan runner: one function per step kind, each returning whether the step passed and why
// not. Steps that send are the port's ordinary jobs (Jobs.h); their records decide.
#include "PlanRun.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "AnswerMatch.h"
#include "JobContext.h"
#include "Jobs.h"
#include "PrinterAsk.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The most failing rounds a repeat spells out; the rest it counts.
constexpr std::int64_t kRoundsTold = 20;
// The most a receipt step draws: far past the tallest receipt drawn, and a soak that sends for
// hours before its receipt step keeps no more.
constexpr std::size_t kKeptMax = 16 << 20;
// What an expect on `received` keeps of the bytes heard and not yet matched: as much as the link
// keeps for it. std::regex searches by recursion, a level per byte for some patterns, and takes
// long over much text, so a printer that chatters must not hand it more than this.
constexpr std::size_t kHeardKept = TAnswerMatch::kUnaskedKept;

struct TOutcome {
  bool pass = false;
  std::string reason;
};

TOutcome Pass(std::string note = {}) { return {true, std::move(note)}; }
TOutcome Fail(std::string reason) { return {false, std::move(reason)}; }

// A switch that trips at `until`, or as soon as the job is cancelled: an expect's waits (each
// ask of the printer) end on it, so a failing expect reports within a moment of its `within`.
class TDeadline {
 public:
  TDeadline(const TCancel& job, Clock::time_point until)
      : onJob_(job.Token(), [this] { cancel_.Cancel(); }),
        timer_([this, until](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          if (!wake.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested())
            cancel_.Cancel();
        }) {}
  const TCancel& Cancel() const { return cancel_; }

 private:
  TCancel cancel_;
  std::stop_callback<std::function<void()>> onJob_;
  std::jthread timer_;  // last: stopped and joined first
};

// Sleeps for `pause`; false when `cancel` tripped first.
bool Sleep(const TCancel& cancel, Clock::duration pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, cancel.Token(), pause, [] { return false; });
  return !cancel.Cancelled();
}

bool HasReceipt(const std::vector<TPlanStep>& steps) {
  for (const TPlanStep& s : steps) {
    if (s.kind == TStepKind::Receipt || (s.kind == TStepKind::Repeat && HasReceipt(s.steps)))
      return true;
  }
  return false;
}

// The plan's link, keeping a copy of every byte its jobs send for the next receipt step. The
// printer's answers and the runner's own asks are no part of the receipt.
class TKeepingLink final : public TLink {
 public:
  TKeepingLink(TLink& link, std::string& kept) : link_(link), kept_(kept) {}
  void Begin(const TCancel* job) override { link_.Begin(job); }
  void Send(std::string_view bytes, bool entry) override {
    Keep(bytes);
    link_.Send(bytes, entry);
  }
  void SendLine(std::string_view prefix, const TShared& body, std::string_view suffix) override {
    Keep(prefix);
    Keep(*body);
    Keep(suffix);
    link_.SendLine(prefix, body, suffix);
  }
  bool Takes() const override { return link_.Takes(); }
  std::int64_t EntriesGone() override { return link_.EntriesGone(); }
  void Deliver(const std::function<void(std::int64_t)>& progress) override {
    link_.Deliver(progress);
  }
  TPrinterStatus End(std::string_view request,
                     const std::function<void(std::int64_t)>& progress) override {
    return link_.End(request, progress);
  }
  void Withdraw() noexcept override { link_.Withdraw(); }
  TDelivery Delivered() const override { return link_.Delivered(); }
  TPrinterStatus Ask(std::string_view request, std::size_t answers,
                     const TCancel* cancel) override {
    return link_.Ask(request, answers, cancel);
  }
  std::optional<std::string> TakeUnasked() override { return link_.TakeUnasked(); }
  std::string Reason(const TIoError& error) const override { return link_.Reason(error); }

 private:
  void Keep(std::string_view bytes) {
    if (kept_.size() + bytes.size() <= kKeptMax) {
      kept_.append(bytes);
    } else {
      kept_.resize(kKeptMax + 1);  // over: the receipt step says so
    }
  }
  TLink& link_;
  std::string& kept_;
};

class TRunner {
 public:
  TRunner(const TPlan& plan, TFormState& form, TRunMode side, TJob& job, const TPlanSetup& setup)
      : plan_(plan),
        form_(form),
        side_(side),
        job_(job),
        setup_(setup),
        port_(MakeLink(form, side)) {
    if (HasReceipt(plan.steps)) keeping_.emplace(*port_, sent_);
    link_ = keeping_ ? &*keeping_ : port_.get();
  }

  TPlanTotals Run() {
    TPlanTotals totals;
    const auto start = Clock::now();
    bool stopped = false;
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      const TPlanStep& step = plan_.steps[i];
      const std::string path = std::to_string(i + 1);
      if (stopped || job_.Cancelled()) {
        Skip(i + 1, path, 0, step, job_.Cancelled() ? "cancelled" : stopReason_);
        ++totals.skipped;
        continue;
      }
      if (!RunStep(i + 1, path, 0, step)) {
        ++totals.failed;
        if (!step.keepGoing) {
          stopped = true;
          stopReason_ = "the plan stopped at step " + path;
        }
      } else {
        ++totals.passed;
      }
    }
    totals.cancelled = job_.Cancelled();
    totals.unconfirmed = unconfirmed_;
    totals.took = Clock::now() - start;
    return totals;
  }

 private:
  const TPlan& plan_;
  TFormState& form_;
  TRunMode side_;
  TJob& job_;
  const TPlanSetup& setup_;
  // One link for the whole plan: it keeps what the printer sent unasked from one step to the
  // next (a network printer's connection lasts one job).
  std::unique_ptr<TLink> port_;
  std::string sent_;  // sent since the last receipt step, where the plan has one
  std::optional<TKeepingLink> keeping_;
  TLink* link_ = nullptr;
  std::string heard_;  // sent by the printer unasked, not yet matched by an expect
  std::string stopReason_;
  bool unconfirmed_ = false;  // a step's job was not confirmed by the printer
  std::string lastReason_;    // the reason of the step told last, for a repeat's failures
  // A repeat's report, filled by RunStep for the repeat it runs.
  std::int64_t rounds_ = 0, failedRounds_ = 0;
  std::string failures_;

  std::string Port() const { return side_ == TRunMode::Com ? form_.ComName() : form_.LptName(); }

  void Tell(std::size_t number, const std::string& path, int depth, const TPlanStep& step,
            TStepResult result, Clock::duration took, std::string reason) {
    lastReason_ = reason;
    if (setup_.observer == nullptr) return;
    TStepReport report;
    report.number = number;
    report.path = path;
    report.depth = depth;
    report.step = &step;
    report.result = result;
    report.took = took;
    report.reason = std::move(reason);
    if (step.kind == TStepKind::Repeat && result != TStepResult::Skip) {
      report.rounds = rounds_;
      report.failedRounds = failedRounds_;
      report.failures = failures_;
    }
    setup_.observer->StepEnded(report);
  }

  void Skip(std::size_t number, const std::string& path, int depth, const TPlanStep& step,
            const std::string& why) {
    if (setup_.observer != nullptr) setup_.observer->StepStarted(number, path, step);
    rounds_ = failedRounds_ = 0;
    failures_.clear();
    Tell(number, path, depth, step, TStepResult::Skip, {}, why);
  }

  // Runs one step and tells it; true when it passed.
  bool RunStep(std::size_t number, const std::string& path, int depth, const TPlanStep& step) {
    if (setup_.observer != nullptr) setup_.observer->StepStarted(number, path, step);
    const auto start = Clock::now();
    TOutcome out;
    switch (step.kind) {
      case TStepKind::Send:
        out = Send(step);
        break;
      case TStepKind::Batch:
        out = Batch(step);
        break;
      case TStepKind::Kick:
        out = Kick();
        break;
      case TStepKind::Expect:
        out = Expect(step);
        break;
      case TStepKind::Ask:
        out = Ask(step);
        break;
      case TStepKind::Prompt:
        out = Prompt(step);
        break;
      case TStepKind::Wait:
        out = Wait(step);
        break;
      case TStepKind::Repeat:
        out = Repeat(number, path, depth, step);
        break;
      case TStepKind::Receipt:
        out = Receipt(step);
        break;
    }
    // Whatever a step was doing when the job was cancelled, it did not pass.
    if (job_.Cancelled() && out.pass) out = Fail("cancelled");
    if (job_.Cancelled() && out.reason.empty()) out.reason = "cancelled";
    Tell(number, path, depth, step, out.pass ? TStepResult::Pass : TStepResult::Fail,
         Clock::now() - start, out.reason);
    return out.pass;
  }

  // Runs one of the port's jobs on the plan's link, as `job` (the plan's own by default); its
  // record says whether it passed.
  template <typename TBody>
  TOutcome Job(TBody&& body, TJob* as = nullptr) {
    TJob& job = as != nullptr ? *as : job_;
    TJobRecord record;
    {
      TJobRecorder recorder(form_, job, Port(), {});
      TJobContext context{form_, side_, *link_, job, &recorder};
      body(context);
      record = recorder.Finished();
    }
    if (record.ok && !record.confirmed) {
      unconfirmed_ = true;
      return Pass(std::string(kUnconfirmed));
    }
    if (record.ok) return Pass();
    if (record.stopped || job_.Cancelled()) return Fail("cancelled");
    return Fail(record.reason.empty() ? record.failure : record.failure + ": " + record.reason);
  }

  TOutcome Send(const TPlanStep& step) {
    // The step's bytes are sent from where the plan holds them, uncopied.
    static const std::shared_ptr<const void> held = std::make_shared<int>(0);
    TRawBytes raw;
    raw.job = step.source;
    raw.label = step.label;
    raw.keep = held;
    raw.mapped = step.bytes;
    return Job([&](TJobContext& job) { RawJob(job, raw); });
  }

  TOutcome Batch(const TPlanStep& step) {
    // The form's batch, of the step's count of lines where it names one.
    return Job([&](TJobContext& job) {
      job.lines = step.lines;
      BatchJob(job);
    });
  }

  TOutcome Kick() {
    TJob kick;
    const std::stop_callback follow(job_.Cancel().Token(), [&] { form_.CancelJob(kick); });
    kick.OnBackground([&] { form_.EndBackground(kick); });
    return Job([&](TJobContext& job) { OpenBoxJob(job); }, &kick);
  }

  // The printer's state, asked now; none when the link cannot ask.
  std::optional<TPrinterStatus> AskState(const TCancel& cancel) {
    const TPrinterStatus got = link_->Ask(kStatusRequest, kStatusAnswerSize, &cancel);
    if (got.link == TPrinterStatus::TLink::None) return std::nullopt;
    if (!cancel.Cancelled()) {
      // The indicator shows what the plan sees.
      TJobContext context{form_, side_, *link_, job_, nullptr};
      ShowPrinterStatus(context, Known(context, got));
    }
    return got;
  }

  // Takes what the printer sent unasked into heard_; false when the link cannot hear it.
  bool Hear() {
    const std::optional<std::string> got = link_->TakeUnasked();
    if (!got) return false;
    heard_ += *got;
    if (heard_.size() > kHeardKept) heard_.erase(0, heard_.size() - kHeardKept);
    return true;
  }

  // Whether heard_ holds what the step expects; what matched is taken from it.
  bool Matched(const TPlanStep& step) {
    std::size_t end = std::string::npos;
    if (step.pattern) {
      std::smatch m;
      if (std::regex_search(heard_, m, *step.pattern))
        end = static_cast<std::size_t>(m.position(0) + m.length(0));
    } else if (const std::size_t at = heard_.find(step.receivedBytes); at != std::string::npos) {
      end = at + step.receivedBytes.size();
    }
    if (end == std::string::npos) return false;
    heard_.erase(0, end);
    return true;
  }

  // Met as soon as the printer shows it: asked every setup_.look until `within` has passed.
  TOutcome Expect(const TPlanStep& step) {
    const auto start = Clock::now();
    const TDeadline deadline(job_.Cancel(), start + step.within);
    const TCancel& over = deadline.Cancel();
    std::string last = "the printer did not answer";
    while (true) {
      if (step.expect == TExpectWhat::Received) {
        if (!Hear()) return Fail(std::string(kCannotTell));
        if (Matched(step)) return Pass();
        last = heard_.empty() ? "the printer sent nothing"
                              : "the printer sent " + HexBytes(heard_.substr(0, 64));
        // A network printer is heard only on a connection: the ask opens one.
        if (!AskState(over) && !Hear()) return Fail(std::string(kCannotTell));
        if (Matched(step)) return Pass();
      } else {
        const std::optional<TPrinterStatus> got = AskState(over);
        if (!got) return Fail(std::string(kCannotTell));
        if (over.Cancelled()) break;
        if (got->answered) {
          if (step.expect == TExpectWhat::State) {
            if (got->Word() == step.state) return Pass();
            last = "the printer said " + got->Word();
          } else if (got->drawerHigh.has_value()) {
            if (*got->drawerHigh == step.drawerOpen) return Pass();
            last = std::string("the drawer was ") + (*got->drawerHigh ? "open" : "closed");
          }
        } else if (step.expect == TExpectWhat::State && step.state == "no answer") {
          return Pass();
        } else {
          last = "the printer did not answer";
        }
      }
      if (!Sleep(over, setup_.look)) break;
    }
    if (job_.Cancelled()) return Fail("cancelled");
    return Fail("not within " + std::to_string(step.within.count()) + " ms: " + last);
  }

  // Sends the request, then waits for its answer among the bytes the printer sends unasked.
  TOutcome Ask(const TPlanStep& step) {
    if (!Hear()) return Fail(std::string(kCannotTell));
    heard_.clear();  // what came before the request is no answer to it
    const TDeadline deadline(job_.Cancel(), Clock::now() + step.within);
    const TCancel& over = deadline.Cancel();
    try {
      link_->Begin(&over);
      link_->Send(step.request, false);
      // Asked behind it: a network printer is heard only while its connection lasts.
      link_->End(kStatusRequest);
    } catch (const TIoError& e) {
      link_->Withdraw();
      if (job_.Cancelled()) return Fail("cancelled");
      return Fail(over.Cancelled() ? "not within " + std::to_string(step.within.count()) + " ms"
                                   : link_->Reason(e));
    }
    while (true) {
      Hear();
      if (heard_.size() >= step.answerSize) {
        const std::string answer = heard_.substr(0, step.answerSize);
        heard_.erase(0, step.answerSize);
        return Pass(step.name + ": " + HexBytes(answer));
      }
      if (!Sleep(over, setup_.look)) break;
    }
    if (job_.Cancelled()) return Fail("cancelled");
    return Fail("not within " + std::to_string(step.within.count()) +
                " ms: " + std::to_string(heard_.size()) + " of " + std::to_string(step.answerSize) +
                " bytes came");
  }

  TOutcome Prompt(const TPlanStep& step) {
    if (setup_.operatorAt == nullptr) return Fail(std::string(kNeedsOperator));
    switch (setup_.operatorAt->Prompt(step.prompt, job_.Cancel())) {
      case TPromptAnswer::Ok:
        return Pass();
      case TPromptAnswer::Fail:
        return Fail("the operator said it failed");
      case TPromptAnswer::NoOperator:
        break;
    }
    return Fail(job_.Cancelled() ? "cancelled" : std::string(kNeedsOperator));
  }

  TOutcome Wait(const TPlanStep& step) {
    return Sleep(job_.Cancel(), step.wait) ? Pass() : Fail("cancelled");
  }

  // The rounds of a repeat: a failing step ends its round (the round's later steps skip) unless
  // it says `continue: true`; the repeat goes on with the next round, and fails when any did.
  TOutcome Repeat(std::size_t number, const std::string& path, int depth, const TPlanStep& step) {
    const auto until = step.forTime ? Clock::now() + *step.forTime : Clock::time_point::max();
    std::int64_t rounds = 0, failed = 0;
    std::string failures;
    while (!job_.Cancelled() && (step.forTime ? Clock::now() < until : rounds < step.count)) {
      ++rounds;
      const std::string prefix = path + "." + std::to_string(rounds) + "/";
      bool roundFailed = false;
      std::string stop;
      for (std::size_t i = 0; i < step.steps.size(); ++i) {
        const TPlanStep& inner = step.steps[i];
        const std::string at = prefix + std::to_string(i + 1);
        if (!stop.empty() || job_.Cancelled()) {
          Skip(number, at, depth + 1, inner, job_.Cancelled() ? "cancelled" : stop);
          continue;
        }
        if (!RunStep(number, at, depth + 1, inner)) {
          roundFailed = true;
          if (failed < kRoundsTold) {
            failures += "round " + std::to_string(rounds) + ": " + at + " " + inner.name + ": " +
                        lastReason_ + "\n";
          }
          if (!inner.keepGoing) stop = "the round stopped at " + at;
        }
      }
      if (roundFailed) ++failed;
    }
    if (failed > kRoundsTold)
      failures += "and " + std::to_string(failed - kRoundsTold) + " more failed rounds\n";
    rounds_ = rounds;
    failedRounds_ = failed;
    failures_ = std::move(failures);
    const std::string totals = std::to_string(failed) + " of " + std::to_string(rounds) +
                               (rounds == 1 ? " round failed" : " rounds failed");
    if (job_.Cancelled())
      return Fail("cancelled after " + std::to_string(rounds) + " rounds; " + totals);
    return failed == 0 ? Pass(totals) : Fail(totals);
  }

  TOutcome Receipt(const TPlanStep& step) {
    std::string sent = std::exchange(sent_, {});
    if (sent.size() > kKeptMax)
      return Fail("too much to draw: over 16 MiB sent since the last receipt step");
    if (!setup_.receipt) return Fail("no receipt check here: it draws with the virtual printer");
    const TReceiptVerdict verdict = setup_.receipt(sent, step.golden, step.tolerance);
    return verdict.pass ? Pass(verdict.reason) : Fail(verdict.reason);
  }
};

}  // namespace

std::string_view ResultName(TStepResult result) {
  switch (result) {
    case TStepResult::Pass:
      return "pass";
    case TStepResult::Fail:
      return "fail";
    case TStepResult::Skip:
      return "skip";
  }
  return "?";
}

TPlanTotals RunPlan(const TPlan& plan, TFormState& form, TRunMode side, TJob& job,
                    const TPlanSetup& setup) {
  TRunner runner(plan, form, side, job, setup);
  return runner.Run();
}
