// The plan runner on real links: a printer on a pseudo-terminal that answers as told, a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "FormState.h"
#include "Junit.h"
#include "Plan.h"
#include "PlanRun.h"
#include "PrinterTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A printer at the master side of a pty: answers DLE EOT n with state(n, soaks, asked) (one
// of 1..4), where `soaks` counts the "soak\n" texts it read and `asked` the requests since the
// last; GS I 1 with its model 0x20, and "ping" with "ID41".
class TScriptedPrinter {
 public:
  using TState = std::function<unsigned char(int n, int soaks, int asked)>;
  TScriptedPrinter(const TTestPty& pty, TState state)
      : pty_(pty), state_(std::move(state)), thread_([this](std::stop_token s) { Run(s); }) {}

 private:
  void Run(const std::stop_token& stop) {
    static constexpr std::string_view kWords[] = {"\x10\x04", "\x1dI\x01", "ping", "soak\n"};
    std::string pending;
    char buffer[4096];
    int soaks = 0, asked = 0;
    while (!stop.stop_requested()) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t got = ::read(pty_.Master(), buffer, sizeof buffer);
      if (got <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::string reply;
      std::size_t i = 0;
      while (i < pending.size()) {
        const std::string_view rest = std::string_view(pending).substr(i);
        if (rest.starts_with("\x10\x04") && rest.size() >= 3) {
          reply += static_cast<char>(state_(rest[2], soaks, asked++));
          i += 3;
        } else if (rest.starts_with("\x1dI\x01")) {
          reply += '\x20';
          i += 3;
        } else if (rest.starts_with("ping")) {
          reply += "ID41";
          i += 4;
        } else if (rest.starts_with("soak\n")) {
          ++soaks;
          asked = 0;
          i += 5;
        } else if (std::any_of(std::begin(kWords), std::end(kWords),
                               [&](std::string_view w) { return w.starts_with(rest); })) {
          break;  // the start of one of them: the rest comes with the next read
        } else {
          ++i;
        }
      }
      pending.erase(0, i);
      if (!reply.empty()) [[maybe_unused]]
        const ssize_t n = ::write(pty_.Master(), reply.data(), reply.size());
    }
  }

  const TTestPty& pty_;
  TState state_;
  std::jthread thread_;
};

unsigned char Ready(int, int, int) { return 0x12; }

// Every report, kept.
class TReports final : public TPlanObserver {
 public:
  void StepEnded(const TStepReport& r) override {
    std::lock_guard lock(mutex_);
    all.push_back(r);
    if (r.depth == 0) AddCase(suite, r);
  }
  void StepStarted(std::size_t, const std::string& path, const TPlanStep&) override {
    started.store(true);
    std::lock_guard lock(mutex_);
    lastStarted = path;
  }
  std::vector<std::string> TopResults() const {
    std::vector<std::string> out;
    for (const auto& r : all)
      if (r.depth == 0) out.emplace_back(ResultName(r.result));
    return out;
  }
  const TStepReport* Find(const std::string& path) const {
    for (const auto& r : all)
      if (r.path == path) return &r;
    return nullptr;
  }
  std::vector<TStepReport> all;
  TJunitSuite suite;
  std::atomic<bool> started{false};
  std::string lastStarted;

 private:
  std::mutex mutex_;
};

class TAnswering final : public TPlanOperator {
 public:
  explicit TAnswering(TPromptAnswer a) : answer_(a) {}
  TPromptAnswer Prompt(const std::string& text, const TCancel&) override {
    asked = text;
    return answer_;
  }
  std::string asked;

 private:
  TPromptAnswer answer_;
};

class PlanRun : public ::testing::Test {
 protected:
  PlanRun() {
    form.SetPrintText("abc\r\n");
    form.SetComName(pty.Link());
  }
  ~PlanRun() override { CloseComPort(form); }

  TPlanTotals Run(const std::string& yaml, TPlanSetup setup = {}) {
    plan = ParsePlan(yaml, dir / "plan.yaml");
    setup.observer = &reports;
    return RunPlan(plan, form, TRunMode::Com, job, setup);
  }

  TTempDir dir;
  TTestPty pty;
  TFormState form;
  TJob job;
  TPlan plan;
  TReports reports;
};

TEST_F(PlanRun, APlanOfEveryPrinterStepPasses) {
  TScriptedPrinter printer(pty, Ready);
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  const TPlanTotals t = Run(R"(steps:
  - send: {text: "hello\n"}
  - batch: {lines: 2}
  - expect: {state: ready}
  - ask: {hex: "1D 49 01", bytes: 1, name: printer model}
  - send: {text: ping}
  - expect: {received: {regex: "ID[0-9]+"}}
  - wait: 10ms
)");
  EXPECT_EQ(reports.TopResults(), (std::vector<std::string>(7, "pass")));
  EXPECT_TRUE(t.Passed());
  EXPECT_EQ(t.passed, 7);
  ASSERT_NE(reports.Find("4"), nullptr);
  EXPECT_EQ(reports.Find("4")->reason, "printer model: 20");
}

// A printer that never answers a status request: the bytes went out, but nothing says it printed,
// and the plan's totals say so (the command line's exit status 3, as a job's).
TEST_F(PlanRun, AStepToAPrinterThatNeverAnsweredIsUnconfirmed) {
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  const TPlanTotals t = Run("steps:\n  - send: {text: a}\n");
  EXPECT_EQ(reports.TopResults(), (std::vector<std::string>{"pass"}));
  ASSERT_NE(reports.Find("1"), nullptr);
  EXPECT_EQ(reports.Find("1")->reason, kUnconfirmed);
  EXPECT_TRUE(t.unconfirmed);
}

// A printer that chatters all through an expect on a regular expression: the expect fails,
// having searched no more than the link keeps (std::regex recurses a level per byte for this
// pattern: 64 KiB of it overflows a thread's stack).
TEST_F(PlanRun, AnExpectOnAChatteringPrinterFails) {
  TScriptedPrinter printer(pty, Ready);  // answers each look at once
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  // Chatter all through the expect: the link keeps a few KiB of it at each look, the expect
  // gathers them.
  std::jthread chatter([&](std::stop_token stop) {
    const std::string noise(2048, 'a');
    while (!stop.stop_requested()) {
      if (::write(pty.Master(), noise.data(), noise.size()) <= 0) break;
      std::this_thread::sleep_for(5ms);
    }
  });
  const TPlanTotals t = Run(R"(steps:
  - wait: 100ms
  - expect: {received: {regex: "a(a|b)*X"}, within: 2s}
)");
  EXPECT_EQ(reports.TopResults(), (std::vector<std::string>{"pass", "fail"}));
  EXPECT_FALSE(t.Passed());
}

// A printer that cannot print fails the step that sends to it, and an expect that is not met
// in time fails; each stops the plan unless it says continue: true.
TEST_F(PlanRun, AFailingStepStopsThePlanUnlessItContinues) {
  const struct {
    const char* name;
    std::string yaml;
    std::vector<std::string> results;
    std::string reason;  // of the first step
  } cases[] = {
      {"expect stops",
       "steps:\n  - expect: {state: paper out, within: 200ms}\n  - send: {text: a}\n",
       {"fail", "skip"},
       "the printer said ready"},
      {"expect continues",
       "steps:\n  - expect: {state: paper out, within: 200ms, continue: true}\n"
       "  - send: {text: a}\n",
       {"fail", "pass"},
       "the printer said ready"},
      {"send to a printer out of paper",
       "steps:\n  - send: {text: a}\n  - kick: {}\n",
       {"fail", "skip"},
       "Paper out"},
  };
  std::atomic<bool> paperOut{false};
  TScriptedPrinter printer(pty, [&](int n, int, int) -> unsigned char {
    if (!paperOut) return 0x12;
    return n == 1 ? 0x1A : n == 2 ? 0x32 : n == 4 ? 0x72 : 0x12;
  });
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paperOut = std::string(c.name).find("paper") != std::string::npos;
    reports.all.clear();
    const TPlanTotals t = Run(c.yaml);
    EXPECT_EQ(reports.TopResults(), c.results);
    EXPECT_FALSE(t.Passed());
    ASSERT_FALSE(reports.all.empty());
    EXPECT_NE(reports.all[0].reason.find(c.reason), std::string::npos) << reports.all[0].reason;
  }
}

// 50 rounds, the printer out of paper for one status request in the middle: that round fails
// at its send, its expect is skipped, the others pass, and the report says which.
TEST_F(PlanRun, ARepeatCountsItsFailedRoundsAndJunitShowsThem) {
  // The status request right behind the 26th "soak\n": round 26's send.
  TScriptedPrinter printer(pty, [](int n, int soaks, int asked) -> unsigned char {
    if (soaks != 26 || asked >= 4) return 0x12;
    return n == 1 ? 0x1A : n == 2 ? 0x32 : n == 4 ? 0x72 : 0x12;
  });
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  const TPlanTotals t = Run(R"(steps:
  - repeat:
      count: 50
      steps:
        - send: {text: "soak\n"}
        - expect: {state: ready, within: 5s}
  - send: {text: after}
)");
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.skipped, 1);
  const TStepReport* repeat = reports.Find("1");
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->rounds, 50);
  EXPECT_EQ(repeat->failedRounds, 1);
  EXPECT_EQ(repeat->reason, "1 of 50 rounds failed");
  ASSERT_NE(reports.Find("1.26/1"), nullptr);
  EXPECT_EQ(reports.Find("1.26/1")->result, TStepResult::Fail);
  EXPECT_EQ(reports.Find("1.26/2")->result, TStepResult::Skip);
  EXPECT_EQ(reports.Find("1.27/2")->result, TStepResult::Pass);
  EXPECT_EQ(reports.all.size(), 50u * 2 + 2);

  const std::string xml = JunitXml({reports.suite});
  EXPECT_NE(xml.find("<testsuite name=\"\" tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"1\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("round 26: 1.26/1 send text: "), std::string::npos) << xml;
}

TEST_F(PlanRun, APromptNeedsAnOperator) {
  const struct {
    const char* name;
    std::optional<TPromptAnswer> answer;  // none: no operator
    std::string result, reason;
  } cases[] = {
      {"nobody", std::nullopt, "fail", std::string(kNeedsOperator)},
      {"nobody there", TPromptAnswer::NoOperator, "fail", std::string(kNeedsOperator)},
      {"fail", TPromptAnswer::Fail, "fail", "the operator said it failed"},
      {"ok", TPromptAnswer::Ok, "pass", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.all.clear();
    std::optional<TAnswering> person;
    TPlanSetup setup;
    if (c.answer) setup.operatorAt = &person.emplace(*c.answer);
    Run("steps:\n  - prompt: Open the cover\n", setup);
    ASSERT_EQ(reports.all.size(), 1u);
    EXPECT_EQ(ResultName(reports.all[0].result), c.result);
    EXPECT_EQ(reports.all[0].reason, c.reason);
    if (person) {
      EXPECT_EQ(person->asked, "Open the cover");
    }
  }
}

// A file takes the bytes but cannot tell the printer's state: what asks the printer fails,
// saying so, and the receipt step without a checker says it has none.
TEST_F(PlanRun, AFileCannotTellThePrintersState) {
  const std::string file = dir / "out.bin";
  form.SetLptName(file);
  plan = ParsePlan(R"(steps:
  - send: {text: "a\n"}
  - expect: {state: ready, continue: true}
  - expect: {drawer: open, continue: true}
  - expect: {received: {hex: "31"}, continue: true}
  - ask: {hex: "1D 49 01", continue: true}
)",
                   dir / "plan.yaml");
  TPlanSetup setup;
  setup.observer = &reports;
  const TPlanTotals t = RunPlan(plan, form, TRunMode::Lpt, job, setup);
  EXPECT_EQ(t.passed, 1);
  EXPECT_EQ(t.failed, 4);
  EXPECT_EQ(ReadFile(file), "a\n");
  for (std::size_t i = 1; i < reports.all.size(); ++i)
    EXPECT_EQ(reports.all[i].reason, kCannotTell) << reports.all[i].path;
}

// A cancel ends the step under way at once and skips the rest.
TEST_F(PlanRun, ACancelStopsThePlanAtOnce) {
  TScriptedPrinter printer(pty, Ready);
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  std::jthread canceller([&] {
    Eventually([&] { return reports.started.load(); });
    std::this_thread::sleep_for(50ms);
    form.CancelJob(job);
  });
  const auto start = std::chrono::steady_clock::now();
  const TPlanTotals t = Run("steps:\n  - wait: 1h\n  - send: {text: a}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(t.cancelled);
  EXPECT_EQ(reports.TopResults(), (std::vector<std::string>{"fail", "skip"}));
  EXPECT_EQ(reports.all[0].reason, "cancelled");
}

}  // namespace
