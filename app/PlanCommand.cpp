/*
 * Runs a test plan from the command line on one or more ports at once and reports each step as a
 * JSON line, then each port's totals, plus an optional JUnit report. RunPlanCommand reads the plan
 * first, then builds a TPortRun with a form of its own for each port and opens the log. It starts
 * Qt's offscreen GUI only when some step draws a receipt. Each port then runs on its own thread
 * through RunPort, whose body runs the plan with a TPlanOut observer writing to the one shared
 * log. A signal watch cancels every port's job. After the threads join, a port that never opened
 * gets made-up step records, and the exit status is built from the signal, the failures and the
 * log writes.
 */
#include "PlanCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CodeSet.h"
#include "CommandRun.h"
#include "ErrorText.h"
#include "JobLog.h"
#include "JsonText.h"
#include "Junit.h"
#include "LinkPolicy.h"
#include "Plan.h"
#include "PortRun.h"
#include "Receipt.h"
#include "RunSignals.h"
#include "UniqueFd.h"

namespace {

// Nanoseconds to milliseconds with three decimals: 1,250,000 ns gives "1.250".
void AppendMs(std::string& out, std::chrono::nanoseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(took.count()) / 1e6);
  out += text;
}

// A plan's totals for one port: {"kind":"totals","time":...,"port":...,"plan":...,"steps":N,
// "passed":P,"failed":F,"skipped":S,"ms":...,"stopped":false}.
std::string PlanTotalsJson(const std::string& port, const TPlan& plan, const TPlanTotals& t) {
  // "steps" counts the plan's top-level steps, not passed + failed + skipped; "stopped" comes from
  // the totals' cancelled flag.
  std::string out = "{\"kind\":\"totals\",\"time\":\"" +
                    WallClockText(std::chrono::system_clock::now()) + "\",\"port\":";
  text::AppendJsonString(out, port);
  out += ",\"plan\":";
  text::AppendJsonString(out, plan.name);
  out += ",\"steps\":" + std::to_string(plan.steps.size()) +
         ",\"passed\":" + std::to_string(t.passed) + ",\"failed\":" + std::to_string(t.failed) +
         ",\"skipped\":" + std::to_string(t.skipped) + ",\"ms\":";
  AppendMs(out, t.took);
  out += std::string(",\"stopped\":") + (t.cancelled ? "true" : "false") + "}";
  return out;
}

// One port's steps: each to the log as it ends, the top-level ones into the port's JUnit suite.
class TPlanOut final : public TPlanObserver {
 public:
  // The log and the flag belong to RunPlanCommand, which keeps them until every port's thread has
  // joined. The flag is shared by all ports, so any port's failed write marks the whole run.
  TPlanOut(TJobLog& log, std::string port, std::atomic<bool>& failed)
      : log_(log), port_(std::move(port)), failed_(failed) {}
  void StepEnded(const TStepReport& report) override {
    if (!log_.Write(StepJson(port_, report))) failed_.store(true);
    // Only top-level steps become JUnit cases; the steps inside a repeat appear only in the log.
    if (report.depth == 0) AddCase(suite, report);
  }
  TJunitSuite suite;

 private:
  TJobLog& log_;
  std::string port_;
  std::atomic<bool>& failed_;
};

// --operator: the prompt on the terminal, its answer a line: empty or "ok" for OK, anything else
// fails the step. One port asks at a time.
class TTerminalOperator final : public TPlanOperator {
 public:
  TTerminalOperator() {
    // The controlling terminal is opened directly, so prompts still work when stdin is redirected.
    // If there is none, a duplicate of stdin is used only when stdin is itself a terminal;
    // otherwise fd_ stays empty and every prompt answers NoOperator.
    fd_ = TUniqueFd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd_ && ::isatty(STDIN_FILENO) == 1) fd_ = TUniqueFd(::dup(STDIN_FILENO));
  }
  TPromptAnswer Prompt(const std::string& text, const TCancel& cancel) override {
    // The lock is held through the whole exchange, so ports that prompt together wait for each
    // other's answers.
    std::lock_guard lock(mutex_);
    if (!fd_ || cancel.Cancelled()) return TPromptAnswer::NoOperator;
    const std::string ask = text + " [Enter: OK, f Enter: fail] ";
    if (::write(fd_.Get(), ask.data(), ask.size()) < 0) return TPromptAnswer::NoOperator;
    std::string line;
    for (;;) {
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {cancel.Fd(), POLLIN, 0}};
      // With a cancel descriptor, poll blocks until the terminal or the cancel fd has input.
      // Without one, it wakes every 100 ms so that Cancelled() is still checked.
      const int n = ::poll(fds, cancel.Fd() >= 0 ? 2 : 1, cancel.Fd() >= 0 ? -1 : 100);
      if (cancel.Cancelled()) return TPromptAnswer::NoOperator;
      if (n < 0 && errno != EINTR) return TPromptAnswer::NoOperator;
      // A time-out, an EINTR or an event without input loops back to poll.
      if (n <= 0 || (fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
      char c = 0;
      const ssize_t got = ::read(fd_.Get(), &c, 1);
      if (got <= 0) return TPromptAnswer::NoOperator;  // the terminal went away
      if (c == '\n') break;
      // Carriage returns are dropped, so a terminal sending "ok\r\n" still answers "ok". Anything
      // past 256 characters is read but discarded until the newline.
      if (c != '\r' && line.size() < 256) line.push_back(c);
    }
    // An empty line, "ok" or "OK" passes; "f" or any other text fails the step.
    return line.empty() || line == "ok" || line == "OK" ? TPromptAnswer::Ok : TPromptAnswer::Fail;
  }

 private:
  std::mutex mutex_;
  TUniqueFd fd_;
};

// Status 2 is the exit for a plan that cannot run at all; nothing has been sent when it is
// returned.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  return 2;
}

// Searches recursively, because a receipt step may sit inside a repeat's steps.
bool HasReceipt(const std::vector<TPlanStep>& steps) {
  for (const TPlanStep& s : steps)
    if (s.kind == TStepKind::Receipt || HasReceipt(s.steps)) return true;
  return false;
}

}  // namespace

// A report without a step still yields a record, with an empty name and "?" as its kind. "rounds"
// appears only for a repeat that ran, not for one that was skipped.
std::string StepJson(const std::string& port, const TStepReport& report) {
  std::string out = "{\"kind\":\"step\",\"time\":\"" +
                    WallClockText(std::chrono::system_clock::now()) + "\",\"port\":";
  text::AppendJsonString(out, port);
  out += ",\"number\":" + std::to_string(report.number) + ",\"path\":";
  text::AppendJsonString(out, report.path);
  out += ",\"name\":";
  text::AppendJsonString(out, report.step != nullptr ? report.step->name : std::string());
  out += ",\"step\":\"";
  out += report.step != nullptr ? KindName(report.step->kind) : std::string_view("?");
  out += "\",\"result\":\"";
  out += ResultName(report.result);
  out += "\",\"ms\":";
  AppendMs(out, report.took);
  if (!report.reason.empty()) {
    out += ",\"reason\":";
    text::AppendJsonString(out, report.reason);
  }
  if (report.step != nullptr && report.step->kind == TStepKind::Repeat &&
      report.result != TStepResult::Skip) {
    out += ",\"rounds\":" + std::to_string(report.rounds) +
           ",\"failedRounds\":" + std::to_string(report.failedRounds);
  }
  out += "}";
  return out;
}

int RunPlanCommand(const TRunOptions& given, const std::string& text) {
  // The whole plan is read, and every file it names, before any port opens.
  std::optional<TPlan> read;
  // A parse error or a missing file named by the plan ends here with status 2, before any port is
  // touched.
  try {
    read = ReadPlanFile(given.PlanPath);
  } catch (const TPlanError& e) {
    return UsageError(e.what());
  }
  const TPlan& plan = *read;
  TRunOptions o = given;
  // Ports given on the command line win; only when there are none does the plan's `port:` apply.
  if (o.Ports.isEmpty()) {
    if (plan.port.empty())
      return UsageError("--plan " + given.PlanPath + ": no --port, and the plan names no port:");
    o.Ports = {QString::fromStdString(plan.port)};
  }
  // Options given on the command line override the plan's baud and line settings.
  if (!o.BaudGiven && plan.baud) o.Baud = *plan.baud;
  if (!o.Line && plan.line) o.Line = plan.line;

  std::vector<std::unique_ptr<TPortRun>> runs;
  for (const QString& typed : o.Ports) {
    auto p = std::make_unique<TPortRun>();
    QString name = typed;
    // The "file:" prefix is matched in any case and then stripped: "FILE:/tmp/out" gives the path
    // "/tmp/out", which is always run as Lpt with creation allowed. port keeps the typed text,
    // prefix included.
    p->fileAsked = name.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive);
    if (p->fileAsked) name = name.mid(5);
    if (name.isEmpty()) return UsageError("file: needs a path");
    p->port = ToCodeSet(typed);
    p->path = QFile::encodeName(name).toStdString();
    p->serial = !p->fileAsked && IsSerialPortName(p->path);
    p->mode = p->serial ? TRunMode::Com : TRunMode::Lpt;
    p->form.SetPrintText(text);
    p->form.SetLineCount(o.Lines);
    p->form.SetLineSettings(o.Line);
    if (p->serial) {
      p->form.SetComName(p->port);
    } else {
      p->form.SetLptName(p->port, p->path);
      p->form.SetLptMayCreate(p->fileAsked);
    }
    p->form.SetAskPolicy({!o.NoStatus, o.ExpectReady});
    runs.push_back(std::move(p));
  }

  std::unique_ptr<TJobLog> log;
  // "-" is the default log target when no path is given.
  const std::string logPath = o.LogPath.empty() ? "-" : o.LogPath;
  try {
    log = std::make_unique<TJobLog>(logPath);
  } catch (const TIoError& e) {
    return UsageError("cannot open the log '" + logPath + "': " + FileReason(e.Errno()));
  }
  ::signal(SIGPIPE, SIG_IGN);  // a log reader gone: the write says so

  // Drawing a receipt needs Qt's GUI, without a display.
  std::optional<TGuiForReceipts> gui;
  if (HasReceipt(plan.steps)) {
    // An existing QT_QPA_PLATFORM is left alone. argc and argv are static because the application
    // object needs them to stay valid for its whole life.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "vantrel-print-demo";
    static char* argv[] = {name, nullptr};
    gui.emplace(argc, argv);
  }

  std::atomic<bool> logFailed{false};
  std::optional<TTerminalOperator> terminal;
  if (o.Operator) terminal.emplace();
  std::vector<std::unique_ptr<TPlanOut>> outs;
  std::vector<TPlanTotals> totals(runs.size());
  std::vector<std::string> openFailures(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    TPortRun& p = *runs[i];
    // Every port gets its own observer and JUnit suite; all of them share the log and logFailed.
    outs.push_back(std::make_unique<TPlanOut>(*log, p.port, logFailed));
    outs.back()->suite.name = p.port;
    outs.back()->suite.plan = plan.name;
    // A port that does not open says why in the one record it makes.
    p.form.SetRecordSink([&failure = openFailures[i]](const TJobRecord& record) {
      if (!record.ok && failure.empty()) failure = record.failure + ": " + record.reason;
    });
    // Each body writes only its own totals[i], and those are read only after the threads are
    // joined.
    p.body = [&, i](TPortRun& run) {
      TPlanSetup setup;
      setup.observer = outs[i].get();
      setup.operatorAt = terminal ? &*terminal : nullptr;
      setup.receipt = CheckReceipt;
      totals[i] = RunPlan(plan, run.form, run.mode, run.job, setup);
    };
  }

  const TBlockedSignals blocked;
  std::atomic<int> signal{0};
  std::atomic<bool> cut{false};
  {
    // A plan stops at the first signal: the step under way is cut, the rest skipped.
    const auto cutNow = [&] {
      cut.store(true);
      for (auto& p : runs) p->form.CancelJob(p->job);
    };
    TSignalWatch watch(
        blocked,
        [&](int count, int signo) {
          // The first signal's number is kept for the exit status. Every signal, the first
          // included, cuts all ports' jobs.
          if (count == 1) signal.store(signo);
          cutNow();
        },
        cutNow, kSignalGrace);
    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (auto& p : runs) {
      threads.emplace_back(
          [&o, &signal, &cut, run = p.get()] { RunPort(*run, o, std::nullopt, signal, cut); });
    }
    // The threads are joined inside this block, so the signal watch outlives every port's run.
    for (std::thread& t : threads) t.join();
  }

  bool anyFailed = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    TPortRun& p = *runs[i];
    p.form.SetRecordSink(nullptr);
    TPlanTotals& t = totals[i];
    // A port that never opened has a failure text and no counted steps. For a plan of 4 steps,
    // step 1 fails with that text, steps 2 to 4 are skipped, and the totals become 1 failed and 3
    // skipped.
    if (!openFailures[i].empty() && t.passed + t.failed + t.skipped == 0) {
      // The port never opened: the first step fails for that reason, a report counts it as a
      // failure, and the rest are skipped.
      for (std::size_t s = 0; s < plan.steps.size(); ++s) {
        TStepReport r;
        r.number = s + 1;
        r.path = std::to_string(s + 1);
        r.step = &plan.steps[s];
        r.result = s == 0 ? TStepResult::Fail : TStepResult::Skip;
        r.reason = s == 0 ? openFailures[i] : "the plan stopped at step 1";
        outs[i]->StepEnded(r);
      }
      t.failed = 1;
      t.skipped = static_cast<std::int64_t>(plan.steps.size()) - 1;
    }
    // A signal marks every port's totals as stopped, even the ports that had already finished.
    t.cancelled = t.cancelled || signal.load() != 0;
    anyFailed = anyFailed || !t.Passed();
    if (!log->Write(PlanTotalsJson(p.port, plan, t))) logFailed.store(true);
  }
  // The JUnit report is written after a signal too, with whatever steps were recorded.
  if (!o.JunitPath.empty()) {
    std::vector<TJunitSuite> suites;
    for (auto& out : outs) suites.push_back(out->suite);
    if (!WriteJunit(o.JunitPath, suites)) {
      std::fprintf(stderr, "%s: cannot write the JUnit report '%s': %s\n",
                   program_invocation_short_name, o.JunitPath.c_str(), FileReason(errno).c_str());
      logFailed.store(true);
    }
  }
  if (logFailed.load())
    std::fprintf(stderr, "%s: the log could not be written whole\n", program_invocation_short_name);
  // A signal decides the status ahead of any failure: SIGINT (2) gives 130.
  if (signal.load() != 0) return 128 + signal.load();
  return anyFailed || logFailed.load() ? 1 : 0;
}
