/*
 * A window that opens a YAML test plan, lists its steps as a tree, and runs the plan as a job on
 * the main window's serial or parallel port while showing progress, operator prompts and a report
 * that can be saved as JUnit. A TPlanSession is shared by the window and the plan's thread. Its
 * observer calls buffer events under a mutex and queue at most one look at a time to the window.
 * Drain takes those events in order, marks tree rows found through Chain and ItemAt, adds report
 * lines and feeds suite_. Prompt blocks the plan's thread until the dialog's Answer or a cancel.
 * RunEnded does the last drain once the job is over.
 */
#include "PlanWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QMessageBox>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "ErrorText.h"
#include "JobContext.h"
#include "PlanCommand.h"
#include "Unit1.h"

namespace {

// The list and the report look for news at most this often.
constexpr qint64 kDrainMs = 40;
// The failures inside repeats that get a report line each; the rest only count in their
// repeat's line (a soak of a million rounds would otherwise fill the report).
constexpr int kInnerTold = 100;
// The report keeps this many lines, dropping the oldest.
constexpr int kReportLines = 20'000;

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// "12.3/4.2/1" -> the step's place in the list, {12, 4, 1}, and the rounds, {3, 2}.
std::vector<int> Chain(const std::string& path, std::vector<std::int64_t>* rounds = nullptr) {
  std::vector<int> chain;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    const std::size_t dot = part.find('.');
    chain.push_back(std::atoi(part.substr(0, dot).c_str()));
    if (dot != std::string::npos && rounds != nullptr)
      rounds->push_back(std::atoll(part.c_str() + dot + 1));
    at = end + 1;
  }
  return chain;
}

// "FAIL" is in capitals so it stands out; Mark matches these exact words to pick colour and spoken
// text.
QString ResultWord(TStepResult result) {
  switch (result) {
    case TStepResult::Pass:
      return QStringLiteral("pass");
    case TStepResult::Fail:
      return QStringLiteral("FAIL");
    case TStepResult::Skip:
      return QStringLiteral("skip");
  }
  return {};
}

// What a screen reader says of a result: words, not a mark.
QString ResultSaid(TStepResult result) {
  switch (result) {
    case TStepResult::Pass:
      return QStringLiteral("passed");
    case TStepResult::Fail:
      return QStringLiteral("failed");
    case TStepResult::Skip:
      return QStringLiteral("skipped");
  }
  return {};
}

// Below 10 s the time is shown in whole milliseconds, as "9999 ms"; from 10 s up it is shown in
// seconds with one decimal, so 12,345 ms gives "12.3 s".
QString Took(std::chrono::nanoseconds took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (ms < 10'000) return QStringLiteral("%1 ms").arg(ms);
  return QStringLiteral("%1 s").arg(static_cast<double>(ms) / 1000.0, 0, 'f', 1);
}

QString Totals(const TPlanTotals& t) {
  QString text = QStringLiteral("%1 passed, %2 failed, %3 skipped in %4")
                     .arg(t.passed)
                     .arg(t.failed)
                     .arg(t.skipped)
                     .arg(Took(t.took));
  // Passed, but nothing says the printer printed what it was sent.
  if (t.unconfirmed) text += QStringLiteral("; unconfirmed: the printer never answered");
  return text;
}

}  // namespace

// What the plan's thread tells the window, and the operator's answers the other way. Shared by
// the window and the job that runs the plan: whichever ends last frees it, and the plan with it.
class TPlanSession : public TPlanObserver,
                     public TPlanOperator,
                     public std::enable_shared_from_this<TPlanSession> {
 public:
  // order is one counter across every kind of event, so Take can merge events_, inner_ and
  // current_ back into the order they happened.
  struct TEvent {
    std::uint64_t order = 0;
    bool started = false;  // the step starts; else it ended, as `report` says
    std::string path;
    const TPlanStep* step = nullptr;
    TStepReport report;
    bool reported = false;  // a line in the report
  };

  // The window is held as a QPointer, so posted calls that arrive after the window is gone do
  // nothing.
  TPlanSession(std::shared_ptr<const TPlan> plan, TPlanWindow* window)
      : Plan(std::move(plan)), window_(window) {}

  const std::shared_ptr<const TPlan> Plan;
  // Set before the plan runs, read on its thread: the port's name and where the top-level
  // steps' results go for the series (empty: nowhere).
  std::string PortName;
  TForm1::TPlanStepSink StepSink;

  // Only the newest start is kept; a start overtaken by another before the window looks is never
  // shown.
  void StepStarted(std::size_t, const std::string& path, const TPlanStep& step) override {
    std::lock_guard lock(mutex_);
    current_ = TEvent{++order_, true, path, &step, {}, false};
    PostLocked();
  }

  void StepEnded(const TStepReport& report) override {
    // The series sink is called before the lock is taken, on the plan's thread.
    if (report.depth == 0 && StepSink) StepSink(PortName, Plan->name, ResultName(report.result));
    std::lock_guard lock(mutex_);
    TEvent event{++order_, false, report.path, report.step, report, false};
    // Top-level results are always reported. Failures inside repeats are reported up to
    // kInnerTold. Everything else lands in inner_, keyed by the chain without rounds, so a later
    // round of the same step replaces the earlier one.
    if (report.depth == 0) {
      event.reported = true;
      events_.push_back(std::move(event));
    } else if (report.result == TStepResult::Fail && innerTold_ < kInnerTold) {
      ++innerTold_;
      event.reported = true;
      events_.push_back(std::move(event));
    } else {
      // Only its mark: the newest result of each step inside a repeat.
      std::vector<int> chain = Chain(report.path);
      inner_[std::move(chain)] = std::move(event);
    }
    PostLocked();
  }

  // Each prompt gets a new number, so answers to an older dialog are ignored.
  TPromptAnswer Prompt(const std::string& text, const TCancel& cancel) override {
    std::unique_lock lock(mutex_);
    answer_.reset();
    const std::uint64_t number = ++prompts_;
    Post([number, text = Text(text)](TPlanWindow& window) { window.ShowPrompt(number, text); });
    // The lock is released while waiting, so Answer can take it. wait returns false when the
    // cancel token stops before an answer arrives; the dialog is then closed and the step gets
    // NoOperator.
    const bool answered = wake_.wait(lock, cancel.Token(), [&] { return answer_.has_value(); });
    if (!answered) {
      Post([number](TPlanWindow& window) { window.EndPrompt(number); });
      return TPromptAnswer::NoOperator;
    }
    return *answer_;
  }

  // On the window's thread: the operator's answer to prompt `number`.
  void Answer(std::uint64_t number, TPromptAnswer answer) {
    std::lock_guard lock(mutex_);
    // A stale prompt number or a second answer to the same prompt is dropped.
    if (number != prompts_ || answer_) return;
    answer_ = answer;
    wake_.notify_all();
  }

  // The plan ended: its totals.
  void Finish(const TPlanTotals& totals) {
    std::lock_guard lock(mutex_);
    totals_ = totals;
    PostLocked();
  }

  // On the window's thread: what came since the last call, in the order it happened, and the
  // totals once the plan ended (once).
  std::vector<TEvent> Take(std::optional<TPlanTotals>* totals) {
    // Clearing posted_ lets the next event queue a new look. The totals are handed over only once.
    std::lock_guard lock(mutex_);
    posted_ = false;
    std::vector<TEvent> out = std::exchange(events_, {});
    for (auto& [chain, event] : inner_) out.push_back(std::move(event));
    inner_.clear();
    if (current_) out.push_back(std::move(*std::exchange(current_, std::nullopt)));
    std::sort(out.begin(), out.end(),
              [](const TEvent& a, const TEvent& b) { return a.order < b.order; });
    *totals = std::exchange(totals_, std::nullopt);
    return out;
  }

 private:
  // Runs `call` on the window's thread, if the window is still there.
  template <typename TCall>
  void Post(TCall call) {
    // Capturing shared_from_this keeps the session alive until the queued call runs, which needs
    // the session to be owned by a shared_ptr. The queued call on qApp runs on the GUI thread.
    QMetaObject::invokeMethod(
        qApp,
        [self = shared_from_this(), call = std::move(call)] {
          if (TPlanWindow* window = self->window_.data()) call(*window);
        },
        Qt::QueuedConnection);
  }
  // One look queued at a time: it takes everything told until it runs.
  void PostLocked() {
    // If a look is already queued, it will take this event too, so no second one is queued.
    if (std::exchange(posted_, true)) return;
    Post([](TPlanWindow& window) { window.ScheduleDrain(); });
  }

  const QPointer<TPlanWindow> window_;  // read on the window's thread only
  std::mutex mutex_;
  std::uint64_t order_ = 0;
  std::vector<TEvent> events_;
  std::map<std::vector<int>, TEvent> inner_;
  std::optional<TEvent> current_;
  int innerTold_ = 0;
  bool posted_ = false;
  std::optional<TPlanTotals> totals_;
  std::condition_variable_any wake_;
  std::uint64_t prompts_ = 0;
  std::optional<TPromptAnswer> answer_;
};

// A replaceable chooser; an empty result means the user cancelled, and OpenClick then does
// nothing.
std::function<QString(QWidget*)> TPlanWindow::ChoosePlanFile = [](QWidget* parent) {
  return QFileDialog::getOpenFileName(parent, QStringLiteral("Open a test plan"), QString(),
                                      QStringLiteral("Test plans (*.yaml *.yml);;All files (*)"));
};

std::function<QString(QWidget*)> TPlanWindow::ChooseSaveFile = [](QWidget* parent) {
  return QFileDialog::getSaveFileName(parent, QStringLiteral("Save the JUnit report"),
                                      QStringLiteral("plan-report.xml"),
                                      QStringLiteral("JUnit XML (*.xml);;All files (*)"));
};

// A window of its own, not the main window's child: the prompt, modal to it, leaves the main
// window usable.
TPlanWindow::TPlanWindow(TForm1& form) : QWidget(nullptr, Qt::Window), form_(form) {
  setObjectName(QStringLiteral("PlanWindow"));
  setWindowTitle(QStringLiteral("Test plan"));
  // The shortcut is added in parentheses to both the tooltip and the accessible description.
  const auto tip = [](QWidget* widget, const QString& text, const QKeySequence& keys = {}) {
    QString said = text;
    if (!keys.isEmpty()) said += QStringLiteral(" (%1)").arg(keys.toString());
    widget->setToolTip(said);
    widget->setAccessibleDescription(said);
  };

  OpenButton = new QPushButton(QStringLiteral("&Open plan..."), this);
  OpenButton->setObjectName(QStringLiteral("PlanOpen"));
  OpenButton->setAccessibleName(QStringLiteral("Open a test plan"));
  tip(OpenButton, QStringLiteral("Reads a plan file (YAML) and lists its steps"),
      QKeySequence(QKeySequence::Open));
  PlanLabel = new QLabel(QStringLiteral("No plan open"), this);
  PlanLabel->setObjectName(QStringLiteral("PlanName"));
  PlanLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* portLabel = new QLabel(QStringLiteral("&Runs on"), this);
  PortChooser = new QComboBox(this);
  PortChooser->setObjectName(QStringLiteral("PlanPort"));
  PortChooser->setAccessibleName(QStringLiteral("Port the plan runs on"));
  tip(PortChooser,
      QStringLiteral("The main window's serial port or parallel device; its other jobs there "
                     "wait for the plan's end"));
  portLabel->setBuddy(PortChooser);
  // Item 0 must be Com and item 1 Lpt: SetPort and ShowPorts use these indices, and Port reads the
  // enum back from the item data.
  PortChooser->addItem(QString(), QVariant::fromValue(static_cast<int>(TJobPort::Com)));
  PortChooser->addItem(QString(), QVariant::fromValue(static_cast<int>(TJobPort::Lpt)));
  PortChooser->setSizeAdjustPolicy(QComboBox::AdjustToContents);

  Steps = new QTreeWidget(this);
  Steps->setObjectName(QStringLiteral("PlanSteps"));
  Steps->setAccessibleName(QStringLiteral("Steps of the plan"));
  Steps->setAccessibleDescription(
      QStringLiteral("Each step with its result: pass, fail, skip or running; a repeat's steps "
                     "under it, with their newest round's result"));
  Steps->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Result"), QStringLiteral("Step"),
                          QStringLiteral("Details")});
  Steps->setRootIsDecorated(true);
  Steps->setUniformRowHeights(true);
  Steps->setAlternatingRowColors(true);
  Steps->setSelectionMode(QAbstractItemView::SingleSelection);
  // Column widths are counted in digit widths, so they follow the font size.
  const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
  Steps->setColumnWidth(PathColumn, 9 * digit);
  Steps->setColumnWidth(MarkColumn, 9 * digit);
  Steps->setColumnWidth(NameColumn, 34 * digit);
  Steps->header()->setStretchLastSection(true);

  CurrentLabel = new QLabel(this);
  CurrentLabel->setObjectName(QStringLiteral("PlanCurrent"));
  CurrentLabel->setWordWrap(true);
  ResultLabel = new QLabel(this);
  ResultLabel->setObjectName(QStringLiteral("PlanResult"));
  ResultLabel->setWordWrap(true);
  // Their names are their texts, which a screen reader is told of at every change: the step
  // under way, and each step's result as it comes.
  CurrentLabel->setAccessibleDescription(QStringLiteral("The step under way"));
  ResultLabel->setAccessibleDescription(QStringLiteral("The last step's result"));

  Report = new QPlainTextEdit(this);
  Report->setObjectName(QStringLiteral("PlanReport"));
  Report->setReadOnly(true);
  Report->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Once kReportLines is reached, the oldest lines are dropped.
  Report->setMaximumBlockCount(kReportLines);
  Report->setAccessibleName(QStringLiteral("Report of the run"));
  Report->setAccessibleDescription(
      QStringLiteral("A line for each step's result as it comes, then the totals"));
  QFont fixed(QStringLiteral("DejaVu Sans Mono"));
  fixed.setStyleHint(QFont::Monospace);
  fixed.setPixelSize(12);
  Report->setFont(fixed);

  StartButton = new QPushButton(QStringLiteral("&Start"), this);
  StartButton->setObjectName(QStringLiteral("PlanStart"));
  StartButton->setAccessibleName(QStringLiteral("Start the plan"));
  tip(StartButton, QStringLiteral("Runs the plan's steps in order on the chosen port"));
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("PlanCancel"));
  CancelButton->setAccessibleName(QStringLiteral("Cancel the plan"));
  tip(CancelButton, QStringLiteral("Ends the step under way and skips the rest"),
      QKeySequence(Qt::Key_Escape));
  SaveButton = new QPushButton(QStringLiteral("Save &report..."), this);
  SaveButton->setObjectName(QStringLiteral("PlanSave"));
  SaveButton->setAccessibleName(QStringLiteral("Save the JUnit report"));
  tip(SaveButton, QStringLiteral("Writes the run's results as JUnit XML, as CI reads them"),
      QKeySequence(QKeySequence::Save));

  connect(OpenButton, &QPushButton::clicked, this, &TPlanWindow::OpenClick);
  connect(StartButton, &QPushButton::clicked, this, &TPlanWindow::Start);
  connect(CancelButton, &QPushButton::clicked, this, &TPlanWindow::Cancel);
  connect(SaveButton, &QPushButton::clicked, this, &TPlanWindow::SaveClick);
  auto* open = new QShortcut(QKeySequence::Open, this);
  connect(open, &QShortcut::activated, this, &TPlanWindow::OpenClick);
  auto* save = new QShortcut(QKeySequence::Save, this);
  connect(save, &QShortcut::activated, this, &TPlanWindow::SaveClick);
  // Esc cancels a plan under way, as in the main window; with none, it closes the window.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // The same key cancels a running plan or closes an idle window.
  connect(escape, &QShortcut::activated, this, [this] {
    if (Running())
      Cancel();
    else
      close();
  });
  // The main window's choosers name the ports.
  connect(form_.ComboBox1, &QComboBox::editTextChanged, this, &TPlanWindow::ShowPorts);
  connect(form_.ComboBox3, &QComboBox::editTextChanged, this, &TPlanWindow::ShowPorts);

  auto* top = new QHBoxLayout;
  top->addWidget(OpenButton);
  top->addWidget(PlanLabel, 1);
  top->addWidget(portLabel);
  top->addWidget(PortChooser);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(StartButton);
  buttons->addWidget(CancelButton);
  buttons->addStretch(1);
  buttons->addWidget(SaveButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(Steps, 3);
  layout->addWidget(CurrentLabel);
  layout->addWidget(ResultLabel);
  layout->addWidget(Report, 2);
  layout->addLayout(buttons);
  resize(760, 520);

  // One-shot timer: ScheduleDrain starts it for whatever is left of kDrainMs since drained_ was
  // last restarted.
  drainTimer_.setSingleShot(true);
  connect(&drainTimer_, &QTimer::timeout, this, &TPlanWindow::Drain);
  drained_.start();
  ShowPorts();
  ShowButtons();
}

TPlanWindow::~TPlanWindow() = default;

void TPlanWindow::Open() {
  show();
  raise();
  activateWindow();
}

TJobPort TPlanWindow::Port() const {
  return static_cast<TJobPort>(PortChooser->currentData().toInt());
}

void TPlanWindow::SetPort(TJobPort port) {
  PortChooser->setCurrentIndex(port == TJobPort::Com ? 0 : 1);
}

void TPlanWindow::ShowPorts() {
  PortChooser->setItemText(0, QStringLiteral("Serial port %1").arg(form_.ComboBox1->currentText()));
  PortChooser->setItemText(
      1, QStringLiteral("Parallel device %1").arg(form_.ComboBox3->currentText()));
}

void TPlanWindow::ShowButtons() {
  const bool running = Running();
  OpenButton->setEnabled(!running);
  PortChooser->setEnabled(!running);
  // Start needs a loaded plan and no run; Save needs at least one case in the report.
  StartButton->setEnabled(!running && plan_ != nullptr);
  CancelButton->setEnabled(running);
  SaveButton->setEnabled(!suite_.cases.empty());
}

void TPlanWindow::OpenClick() {
  if (Running()) return;
  const QString path = ChoosePlanFile(this);
  if (path.isEmpty()) return;
  QString error;
  if (!LoadPlan(path, &error))
    QMessageBox::critical(this, windowTitle(),
                          QStringLiteral("Cannot read the plan: %1").arg(error));
}

// make_shared only assigns plan_ if reading succeeds, so a bad file keeps the previous plan, adds
// its error to the report and returns false. Success clears the previous run's session, suite and
// report.
bool TPlanWindow::LoadPlan(const QString& path, QString* error) {
  if (Running()) return false;
  try {
    plan_ = std::make_shared<const TPlan>(ReadPlanFile(QFile::encodeName(path).toStdString()));
  } catch (const TPlanError& e) {
    const QString why = Text(e.what());
    Report->appendPlainText(why);
    if (error != nullptr) *error = why;
    return false;
  }
  PlanLabel->setText(QStringLiteral("%1 (%2)").arg(Text(plan_->name), QFileInfo(path).fileName()));
  PlanLabel->setToolTip(path);
  session_.reset();
  suite_ = {};
  Report->clear();
  CurrentLabel->clear();
  ResultLabel->clear();
  ListSteps();
  ShowButtons();
  return true;
}

// Rows are numbered from 1 within their parent and only a repeat's steps are nested, matching the
// numbers in a report path that Chain and ItemAt resolve.
void TPlanWindow::ListSteps() {
  Steps->clear();
  const std::function<void(const std::vector<TPlanStep>&, QTreeWidgetItem*)> add =
      [&](const std::vector<TPlanStep>& steps, QTreeWidgetItem* parent) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const TPlanStep& step = steps[i];
          auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(Steps);
          item->setText(PathColumn, QString::number(i + 1));
          item->setText(NameColumn, Text(step.name));
          item->setToolTip(NameColumn, QStringLiteral("%1, line %2")
                                           .arg(Text(std::string(KindName(step.kind))))
                                           .arg(step.line));
          Mark(item, QString(), QString());
          if (step.kind == TStepKind::Repeat) add(step.steps, item);
        }
      };
  add(plan_->steps, nullptr);
  Steps->expandAll();
  Steps->setCurrentItem(nullptr);
}

// Walks the one-based chain from the top level down; any index out of range, such as the 0 from an
// empty path, gives null.
QTreeWidgetItem* TPlanWindow::ItemAt(const std::vector<int>& chain) const {
  QTreeWidgetItem* item = nullptr;
  for (const int at : chain) {
    const int index = at - 1;
    if (item == nullptr) {
      if (index < 0 || index >= Steps->topLevelItemCount()) return nullptr;
      item = Steps->topLevelItem(index);
    } else {
      if (index < 0 || index >= item->childCount()) return nullptr;
      item = item->child(index);
    }
  }
  return item;
}

// The colour and the spoken word are chosen by exact match on the shown word; the same spoken text
// is set on the first three columns.
void TPlanWindow::Mark(QTreeWidgetItem* item, const QString& word, const QString& details) {
  item->setText(MarkColumn, word);
  item->setText(DetailsColumn, details);
  item->setToolTip(DetailsColumn, details);
  QColor colour = palette().color(QPalette::Text);
  if (word == QLatin1String("pass")) colour = QColor(0, 120, 0);
  if (word == QLatin1String("FAIL")) colour = QColor(190, 0, 0);
  if (word == QLatin1String("running")) colour = QColor(0, 70, 170);
  if (word == QLatin1String("skip")) colour = palette().color(QPalette::PlaceholderText);
  item->setForeground(MarkColumn, colour);
  QFont font = item->font(MarkColumn);
  font.setBold(word == QLatin1String("FAIL") || word == QLatin1String("running"));
  item->setFont(MarkColumn, font);
  // A screen reader reads a row as the step and its result in words.
  QString said = QStringLiteral("Step %1, %2").arg(item->text(PathColumn), item->text(NameColumn));
  if (word == QLatin1String("pass")) said += QStringLiteral(": passed");
  if (word == QLatin1String("FAIL")) said += QStringLiteral(": failed");
  if (word == QLatin1String("skip")) said += QStringLiteral(": skipped");
  if (word == QLatin1String("running")) said += QStringLiteral(": running");
  if (!details.isEmpty()) said += QStringLiteral(", ") + details;
  for (const int column : {PathColumn, MarkColumn, NameColumn})
    item->setData(column, Qt::AccessibleTextRole, said);
}

bool TPlanWindow::Start() {
  if (!plan_ || Running()) return false;
  const TJobPort port = Port();
  auto session = std::make_shared<TPlanSession>(plan_, this);
  session->StepSink = form_.PlanStepSink();
  // The body runs on the job's thread and holds its own reference to the session, so the session
  // lives as long as the job does.
  auto body = [session](TJobContext& job) {
    // A kick's drawer watch is a step of the plan, not a part that frees the port.
    job.job.OnBackground(nullptr);
    // Its steps' jobs make the records: one of the plan's own would count them twice.
    if (job.record != nullptr) job.record->Drop();
    TPlanSetup setup;
    setup.observer = session.get();
    setup.operatorAt = session.get();
    setup.receipt = CheckReceipt;  // as on the command line
    session->PortName = job.Port();
    const TPlanTotals totals = RunPlan(*session->Plan, job.form, job.side, job.job, setup);
    const std::string port = job.Port();
    // The step reached is passed + failed: with 3 passed and 1 failed in a plan of 10 steps, the
    // text is "at step 4 of 10".
    if (totals.cancelled) {
      job.Cancelled("at step " + std::to_string(totals.passed + totals.failed) + " of " +
                    std::to_string(session->Plan->steps.size()) + " of the plan");
    } else if (totals.Passed()) {
      job.Status(port + " plan passed: " + session->Plan->name);
    } else {
      job.Failure(port + " plan failed: " + session->Plan->name,
                  std::to_string(totals.failed) + " failed, " + std::to_string(totals.skipped) +
                      " skipped");
    }
    session->Finish(totals);
  };
  // session_ is set before the job starts, so the new session's first posted look drains its own
  // events; if the job is refused, the previous session is put back.
  std::shared_ptr<TPlanSession> was = std::exchange(session_, session);
  // The end callback checks that the window still exists before it calls RunEnded.
  if (!form_.RunPortJob(port, body, [window = QPointer<TPlanWindow>(this)] {
        if (window) window->RunEnded();
      })) {
    session_ = std::move(was);
    return false;
  }
  runPort_ = port;
  finished_ = false;
  suite_ = {};
  suite_.name = QFile::encodeName(port == TJobPort::Com ? form_.ComboBox1->currentText()
                                                        : form_.ComboBox3->currentText())
                    .toStdString();
  suite_.plan = plan_->name;
  // Every row's mark, nested rows included, is cleared before the new run.
  for (QTreeWidgetItemIterator it(Steps); *it; ++it) Mark(*it, QString(), QString());
  Report->clear();
  Report->appendPlainText(
      QStringLiteral("%1 on %2").arg(Text(plan_->name), PortChooser->currentText()));
  CurrentLabel->setText(QStringLiteral("Starting on %1").arg(PortChooser->currentText()));
  ResultLabel->clear();
  ShowButtons();
  return true;
}

void TPlanWindow::Cancel() {
  if (runPort_) form_.CancelPortJob(*runPort_);
}

// Looks are limited to one per kDrainMs. If 15 ms have passed, the timer fires in 25 ms; a timer
// that is already running is left as it is.
void TPlanWindow::ScheduleDrain() {
  const qint64 since = drained_.elapsed();
  if (since >= kDrainMs) {
    Drain();
  } else if (!drainTimer_.isActive()) {
    drainTimer_.start(static_cast<int>(kDrainMs - since));
  }
}

void TPlanWindow::Drain() {
  // Stopping the timer and restarting drained_ make this drain count as the look, whether a timer
  // or a direct call started it.
  drainTimer_.stop();
  drained_.start();
  if (!session_) return;
  std::optional<TPlanTotals> totals;
  const std::vector<TPlanSession::TEvent> events = session_->Take(&totals);
  const std::size_t count = session_->Plan->steps.size();
  QStringList results;  // the top-level steps' results, in words
  for (const TPlanSession::TEvent& event : events) {
    std::vector<std::int64_t> rounds;
    const std::vector<int> chain = Chain(event.path, &rounds);
    QTreeWidgetItem* item = ItemAt(chain);
    const QString name = Text(event.step->name);
    const QString path = Text(event.path);
    if (event.started) {
      if (item != nullptr) Mark(item, QStringLiteral("running"), QString());
      QString text = QStringLiteral("Step %1 of %2: %3").arg(path).arg(count).arg(name);
      if (!rounds.empty()) {
        // The first round belongs to the top-level repeat named by chain[0]; a count of 0 shows no
        // total.
        const TPlanStep& repeat = session_->Plan->steps[static_cast<std::size_t>(chain[0] - 1)];
        text += repeat.count > 0
                    ? QStringLiteral(" (round %1 of %2)").arg(rounds.front()).arg(repeat.count)
                    : QStringLiteral(" (round %1)").arg(rounds.front());
        // While its inner steps run, the repeat's own row shows "running" with the current round.
        if (QTreeWidgetItem* top = ItemAt({chain[0]}))
          Mark(top, QStringLiteral("running"), QStringLiteral("round %1").arg(rounds.front()));
      }
      CurrentLabel->setText(text);
      continue;
    }
    const TStepReport& r = event.report;
    QString details = Text(r.reason);
    // A skip shows only its reason; other results start with the time taken, as in "120 ms: no
    // answer".
    if (r.result != TStepResult::Skip) {
      details = details.isEmpty() ? Took(r.took) : Took(r.took) + QStringLiteral(": ") + details;
    }
    // A step inside a repeat that did not pass names its round, as in "round 7: 120 ms: no
    // answer".
    if (!rounds.empty() && r.result != TStepResult::Pass)
      details = QStringLiteral("round %1: ").arg(rounds.front()) + details;
    if (item != nullptr) Mark(item, ResultWord(r.result), details);
    // Every event updates its row's mark, but only reported events add report lines, each followed
    // by its indented failure lines.
    if (event.reported) {
      Report->appendPlainText(QStringLiteral("%1 %2: %3").arg(path, name, ResultWord(r.result)) +
                              (details.isEmpty() ? QString() : QStringLiteral(", ") + details));
      if (!r.failures.empty()) {
        for (const QString& line : Text(r.failures).split(u'\n', Qt::SkipEmptyParts))
          Report->appendPlainText(QStringLiteral("    ") + line);
      }
    }
    // Only top-level steps go into the JUnit suite and into what the screen reader hears.
    if (r.depth == 0) {
      AddCase(suite_, r);
      QString said = QStringLiteral("Step %1, %2: %3").arg(path, name, ResultSaid(r.result));
      if (!r.reason.empty()) said += QStringLiteral(", ") + Text(r.reason);
      results.push_back(said);
    }
  }
  QString ended;  // how the plan ended, in words
  if (totals) {
    finished_ = true;
    suite_.seconds = std::chrono::duration<double>(totals->took).count();
    const QString verdict = totals->cancelled  ? QStringLiteral("Cancelled")
                            : totals->Passed() ? QStringLiteral("Passed")
                                               : QStringLiteral("Failed");
    const QString line = verdict + QStringLiteral(": ") + Totals(*totals);
    Report->appendPlainText(line);
    CurrentLabel->setText(line);
    ended = QStringLiteral("Plan %1: %2").arg(verdict.toLower(), Totals(*totals));
  }
  // The label's new text is its name: a screen reader hears it. Steps that end within one look
  // are told together, a long run of them by the last.
  QString heard;
  // More than three results in one look are told as a count and the last one, as in "5 steps
  // ended; the last: ...".
  if (results.size() > 3) {
    heard = QStringLiteral("%1 steps ended; the last: %2").arg(results.size()).arg(results.back());
  } else {
    heard = results.join(QStringLiteral(". "));
  }
  if (!ended.isEmpty()) heard = heard.isEmpty() ? ended : heard + QStringLiteral(". ") + ended;
  if (!heard.isEmpty()) ResultLabel->setText(heard);
  // Save is enabled as soon as the first case arrives, without waiting for the run to end.
  if (!suite_.cases.empty() && !SaveButton->isEnabled()) ShowButtons();
}

void TPlanWindow::RunEnded() {
  // The last drain takes whatever was posted after the previous look. If finished_ is still false
  // afterwards, Finish never ran.
  Drain();
  runPort_.reset();
  // Closes a dialog left open by a prompt the run gave up on.
  EndPrompt(promptNumber_);
  if (!finished_) {
    // Cancelled while the serial port was still opening: nothing ran.
    const QString line = QStringLiteral("Cancelled before the first step");
    Report->appendPlainText(line);
    CurrentLabel->setText(line);
    ResultLabel->setText(line);
  }
  ShowButtons();
}

void TPlanWindow::ShowPrompt(std::uint64_t number, const QString& text) {
  // Ending any earlier dialog first keeps at most one prompt open.
  Drain();  // the list shows the prompt step under way as its dialog comes
  EndPrompt(promptNumber_);
  promptNumber_ = number;
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("PlanPrompt"));
  dialog->setWindowTitle(QStringLiteral("Test plan: the operator's step"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  auto* label = new QLabel(text, dialog);
  label->setObjectName(QStringLiteral("PlanPromptText"));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* box = new QDialogButtonBox(dialog);
  QPushButton* ok = box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("PlanPromptOk"));
  ok->setAccessibleDescription(QStringLiteral("Done as asked: the step passes"));
  QPushButton* fail = box->addButton(QStringLiteral("&Fail"), QDialogButtonBox::RejectRole);
  fail->setObjectName(QStringLiteral("PlanPromptFail"));
  fail->setAccessibleDescription(QStringLiteral("It did not work: the step fails"));
  ok->setDefault(true);
  connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // Closed or Esc: the operator did not say it worked.
  connect(dialog, &QDialog::finished, this, [session = session_, number](int result) {
    session->Answer(number, result == QDialog::Accepted ? TPromptAnswer::Ok : TPromptAnswer::Fail);
  });
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(label);
  layout->addWidget(box);
  prompt_ = dialog;
  CurrentLabel->setText(CurrentLabel->text() + QStringLiteral(": waiting for the operator"));
  // open() shows the dialog modal to this window without blocking the event loop.
  dialog->open();
}

void TPlanWindow::EndPrompt(std::uint64_t number) {
  // A number that no longer matches means that prompt was already replaced or closed.
  if (!prompt_ || number != promptNumber_) return;
  QDialog* dialog = prompt_;
  prompt_ = nullptr;
  // Disconnecting first stops the finished handler from sending Fail for a dialog the code closes
  // itself; WA_DeleteOnClose then deletes it.
  dialog->disconnect(this);
  dialog->close();
}

bool TPlanWindow::SaveReport(const QString& path, QString* error) const {
  if (WriteJunit(QFile::encodeName(path).toStdString(), {suite_})) return true;
  // errno is read right after the failed write so that it still describes that failure.
  if (error != nullptr) *error = Text(FileReason(errno));
  return false;
}

void TPlanWindow::SaveClick() {
  if (suite_.cases.empty()) return;
  const QString path = ChooseSaveFile(this);
  if (path.isEmpty()) return;
  QString error;
  if (!SaveReport(path, &error)) {
    QMessageBox::critical(this, windowTitle(),
                          QStringLiteral("Cannot save %1: %2").arg(path, error));
  }
}

void TPlanWindow::closeEvent(QCloseEvent* event) {
  // Nobody would see its prompts or its results.
  Cancel();
  QWidget::closeEvent(event);
}
