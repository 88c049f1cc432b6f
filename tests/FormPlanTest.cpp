// The plan window: a plan run as the port's single job, on the virtual printer and on a bare pty
// or a file, its prompts answered through the dialog, its list, report and JUnit file read back.

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "FormFixture.h"
#include "PlanWindow.h"
#include "VirtualPrinterProcess.h"

namespace {

class PlanWindowTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    savedSave_ = TPlanWindow::ChooseSaveFile;
    QTest::keyClick(form.get(), Qt::Key_P, Qt::ControlModifier);
    window = form->PlanWindow;
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  void TearDown() override {
    FormTest::TearDown();
    TPlanWindow::ChooseSaveFile = savedSave_;
  }

  // `text` as a plan file in the temp folder, opened in the window.
  void Load(const std::string& text) {
    const std::string path = dir_ / "plan.yaml";
    std::ofstream(path) << text;
    QString error;
    ASSERT_TRUE(window->LoadPlan(QString::fromStdString(path), &error)) << error.toStdString();
  }
  QTreeWidgetItem* Step(int number) { return window->Steps->topLevelItem(number - 1); }
  std::string MarkOf(int number) {
    return Step(number)->text(TPlanWindow::MarkColumn).toStdString();
  }
  std::vector<std::string> Marks() {
    std::vector<std::string> marks;
    for (int i = 1; i <= window->Steps->topLevelItemCount(); ++i) marks.push_back(MarkOf(i));
    return marks;
  }
  bool Ended() {
    return QTest::qWaitFor([&] { return !window->Running(); }, 60'000);
  }
  QDialog* Prompt() {
    const bool shown = QTest::qWaitFor(
        [&] { return window->PromptDialog() && window->PromptDialog()->isVisible(); }, 30'000);
    return shown ? window->PromptDialog() : nullptr;
  }
  std::vector<std::string> ReportLines() {
    std::vector<std::string> lines;
    std::istringstream in(window->Report->toPlainText().toStdString());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Saved() {
    const std::string path = dir_ / "report.xml";
    TPlanWindow::ChooseSaveFile = [path](QWidget*) { return QString::fromStdString(path); };
    QTest::mouseClick(window->SaveButton, Qt::LeftButton);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TPlanWindow* window = nullptr;

 private:
  std::function<QString(QWidget*)> savedSave_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(PlanWindowTest, APromptIsAnsweredThroughTheDialogAndTheListTheReportAndJunitSayHowItWent) {
  TVirtualPrinter printer({});
  ASSERT_TRUE(printer.Started());
  form->ComboBox1->setEditText(QString::fromStdString(printer.Link()));
  ASSERT_TRUE(WaitForOpen());
  ASSERT_EQ(Status(), printer.Link() + " 9600,n,8,1 is open");
  Load(R"(name: Cover check
timeout: 20s
steps:
  - send: {text: "Plan check\n"}
  - expect: {state: ready}
  - prompt: "Open the cover, then press OK"
  - send: {hex: "1B 40"}
    name: reset
)");
  ASSERT_EQ(window->Steps->topLevelItemCount(), 4);
  EXPECT_EQ(Step(4)->text(TPlanWindow::NameColumn), "reset");
  EXPECT_EQ(window->Port(), TJobPort::Com);
  EXPECT_TRUE(window->PortChooser->currentText().endsWith(QString::fromStdString(printer.Link())));

  const struct {
    const char* button;
    std::vector<std::string> marks;
    const char* verdict;
    const char* junitCounts;
  } cases[] = {
      {"PlanPromptOk",
       {"pass", "pass", "pass", "pass"},
       "Plan passed: 4 passed, 0 failed",
       R"(tests="4" failures="0" errors="0" skipped="0")"},
      {"PlanPromptFail",
       {"pass", "pass", "FAIL", "skip"},
       "Plan failed: 2 passed, 1 failed",
       R"(tests="4" failures="1" errors="0" skipped="1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_TRUE(window->Start());
    QDialog* prompt = Prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->findChild<QLabel*>("PlanPromptText")->text(),
              "Open the cover, then press OK");
    // The steps before it passed, and it runs.
    EXPECT_EQ(MarkOf(2), "pass");
    EXPECT_EQ(MarkOf(3), "running");
    EXPECT_TRUE(Has(window->CurrentLabel->text().toStdString(), "Step 3 of 4"));
    // Modal to the plan window alone: a window-modal dialog blocks its window's parents too,
    // and the main window must stay usable.
    EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
    EXPECT_EQ(prompt->parentWidget(), window);
    EXPECT_EQ(window->parentWidget(), nullptr);
    QTest::mouseClick(prompt->findChild<QPushButton*>(c.button), Qt::LeftButton);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(window->PromptDialog(), nullptr);
    EXPECT_EQ(Marks(), c.marks);
    EXPECT_TRUE(Has(window->ResultLabel->text().toStdString(), c.verdict))
        << window->ResultLabel->text().toStdString();
    // A line per step, in order, then the totals.
    const std::vector<std::string> lines = ReportLines();
    ASSERT_EQ(lines.size(), 6u) << window->Report->toPlainText().toStdString();
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(lines[static_cast<std::size_t>(i)].rfind(std::to_string(i) + " ", 0), 0u);
      EXPECT_TRUE(Has(lines[static_cast<std::size_t>(i)], ": " + c.marks[i - 1]));
    }
    // A screen reader reads each row's result in words.
    const QString said = Step(3)->data(TPlanWindow::NameColumn, Qt::AccessibleTextRole).toString();
    EXPECT_TRUE(said.startsWith(QStringLiteral("Step 3, prompt")) &&
                said.contains(c.marks[2] == "pass" ? QStringLiteral(": passed")
                                                   : QStringLiteral(": failed")))
        << said.toStdString();
    const std::string junit = Saved();
    EXPECT_TRUE(Has(junit, c.junitCounts)) << junit;
    EXPECT_TRUE(Has(junit, "name=\"" + printer.Link() + "\"")) << junit;
  }
  EXPECT_TRUE(Has(ReportLines()[3], "the operator said it failed"));
  // The port is the main window's again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !JobRunning(); }, 10'000));
  EXPECT_TRUE(Has(Status(), "plan failed")) << Status();
}

TEST_F(PlanWindowTest, CancelSkipsTheRestAndFreesThePortThatRefusedTheMainWindowsJobs) {
  const struct {
    TJobPort port;
    const char* middle;   // the step that is under way when the plan is cancelled
    bool fromMainWindow;  // Esc there, else in the plan window
  } cases[] = {
      {TJobPort::Com, "wait: 60s", false},
      {TJobPort::Lpt, "prompt: \"Nobody answers\"", true},
  };
  UsePty();
  const std::string file = UseFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle);
    Load(std::string("steps:\n  - send: {text: \"one\\n\"}\n  - ") + c.middle +
         "\n  - send: {text: \"two\\n\"}\n  - send: {text: \"three\\n\"}\n");
    window->SetPort(c.port);
    ASSERT_TRUE(window->Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return MarkOf(2) == "running"; }, 30'000));
    if (c.fromMainWindow) {
      ASSERT_NE(Prompt(), nullptr);
    }

    // The port is the plan's: the main window's jobs there are refused, the other port's not.
    QAbstractButton* kick = Button(c.port == TJobPort::Com ? "Button1" : "Button2");
    QAbstractButton* otherKick = Button(c.port == TJobPort::Com ? "Button2" : "Button1");
    EXPECT_FALSE(kick->isEnabled());
    EXPECT_TRUE(otherKick->isEnabled());
    errors.clear();
    EXPECT_FALSE(form->SendHex(c.port, "41 42"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains("runs a job already")) << errors[0].toStdString();
    EXPECT_FALSE(window->Start());

    if (c.fromMainWindow) {
      form->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
      QTest::keyClick(form.get(), Qt::Key_Escape);
    } else {
      QTest::keyClick(window, Qt::Key_Escape);
    }
    ASSERT_TRUE(Ended());
    EXPECT_EQ(window->PromptDialog(), nullptr);
    EXPECT_EQ(Marks(), (std::vector<std::string>{"pass", "FAIL", "skip", "skip"}));
    EXPECT_TRUE(Step(2)->text(TPlanWindow::DetailsColumn).contains("cancelled"));
    EXPECT_TRUE(Has(ReportLines().back(), "Cancelled: 1 passed, 1 failed, 2 skipped"))
        << ReportLines().back();
    EXPECT_TRUE(window->isVisible());  // Esc during a run cancels, it does not close
    if (c.port == TJobPort::Lpt) {
      // What the plan sent before the cancel, never the rest.
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\n");
    }

    // Free again: a job of the main window goes out there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !JobRunning(); }, 10'000));
    EXPECT_TRUE(kick->isEnabled());
    errors.clear();
    EXPECT_TRUE(form->SendHex(c.port, "41 42"));
    WaitForJobs();
    EXPECT_TRUE(errors.empty());
  }
  const std::string serial = pty.Read(64, 2s);
  EXPECT_TRUE(Has(serial, "one\n")) << serial;
  EXPECT_TRUE(Has(serial, "AB")) << serial;
  EXPECT_FALSE(Has(serial, "two")) << serial;
}

TEST_F(PlanWindowTest, ARepeatsStepsAreMarkedByTheirLastRoundAndItsFailuresReported) {
  // On a file, which cannot tell the printer's state: the expect fails every round.
  UseFile();
  Load(R"(name: File
steps:
  - send: {text: "x"}
  - repeat:
      count: 3
      steps:
        - send: {text: "r"}
        - expect: {state: ready}
          continue: true
        - send: {text: "s"}
  - send: {text: "y"}
)");
  ASSERT_EQ(Step(2)->childCount(), 3);
  // Every send leaves its record where every job's goes; the plan leaves none of its own, which
  // would count the sends' bytes and failures twice.
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> records;  // job, ok
  form->SetRecordSink([&](const TJobRecord& record) {
    std::lock_guard lock(mutex);
    records.emplace_back(record.job, record.ok);
  });
  window->SetPort(TJobPort::Lpt);
  ASSERT_TRUE(window->Start());
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !JobRunning(); }, 10'000));
  {
    std::lock_guard lock(mutex);
    const std::pair<std::string, bool> sent{"text", true};
    EXPECT_EQ(std::count(records.begin(), records.end(), sent), 7);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.first != "text"; }),
              0);
  }
  EXPECT_EQ(Marks(), (std::vector<std::string>{"pass", "FAIL", "skip"}));
  const auto child = [&](int n) { return Step(2)->child(n - 1); };
  EXPECT_EQ(child(1)->text(TPlanWindow::MarkColumn), "pass");
  EXPECT_EQ(child(2)->text(TPlanWindow::MarkColumn), "FAIL");
  EXPECT_EQ(child(3)->text(TPlanWindow::MarkColumn), "pass");
  EXPECT_TRUE(child(2)->text(TPlanWindow::DetailsColumn).startsWith("round 3: "));
  EXPECT_TRUE(child(2)->text(TPlanWindow::DetailsColumn).contains(QString::fromUtf8(kCannotTell)));
  EXPECT_TRUE(Step(2)->text(TPlanWindow::DetailsColumn).contains("3 of 3 rounds failed"));
  // Each round's failure a line, then the repeat's with its rounds under it.
  const std::vector<std::string> lines = ReportLines();
  std::vector<std::string> failed;
  for (const std::string& line : lines) {
    if (line.rfind("2.", 0) == 0) failed.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"2.1/2", "2.2/2", "2.3/2"}));
  EXPECT_TRUE(Has(Saved(), R"(tests="3" failures="1" errors="0" skipped="1")"));

  // A bad plan says where, and the one listed stays.
  const std::string bad = dir_ / "bad.yaml";
  std::ofstream(bad) << "steps:\n  - send: {text: \"x\"}\n  - wait: 3\n";
  QString error;
  EXPECT_FALSE(window->LoadPlan(QString::fromStdString(bad), &error));
  EXPECT_TRUE(error.contains("bad.yaml:3:")) << error.toStdString();
  EXPECT_EQ(window->Steps->topLevelItemCount(), 3);
  EXPECT_EQ(Step(2)->childCount(), 3);
  EXPECT_TRUE(window->StartButton->isEnabled());
}

TEST_F(PlanWindowTest, APlanWaitingForTheSerialPortIsCancelledBeforeItsFirstStep) {
  // The serial port's open is held on its thread: the plan waits for it, as any job does.
  TOpenHold hold(pty.Link());
  Load("steps:\n  - send: {text: \"one\\n\"}\n");
  form->ComboBox1->setEditText(QString::fromStdString(pty.Link()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hold.held == 1; }, 10'000));
  ASSERT_TRUE(window->Start());
  EXPECT_FALSE(form->SendHex(TJobPort::Com, "41"));  // the port is the plan's already
  QTest::mouseClick(window->CancelButton, Qt::LeftButton);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Marks(), (std::vector<std::string>{""}));
  EXPECT_EQ(window->ResultLabel->text(), "Cancelled before the first step");
  EXPECT_TRUE(window->StartButton->isEnabled());
  hold.Release();
  ASSERT_TRUE(WaitForOpen());
  EXPECT_FALSE(Has(pty.Read(64, 1s), "one"));  // nothing of it goes once the port is there
}

}  // namespace
