#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Junit.h"
#include "Plan.h"
#include "PlanRun.h"
#include "SingleJobs.h"

class QDialog;
class TForm1;
class TPlanSession;

// The test plan window: a plan file's steps in a list, run on the main window's serial port or
// its parallel device as that port's single job (its other jobs are refused meanwhile, and Esc
// there cancels it as any job), each step marked as it passes or fails, a report growing line by
// line, and the JUnit file on request. The plan runs on the job's thread; what it tells comes
// here in batches, at most once a frame, so a plan of a million rounds never floods the window.
class TPlanWindow : public QWidget {
  Q_OBJECT

 public:
  explicit TPlanWindow(TForm1& form);
  ~TPlanWindow() override;

  // Shows the window, raised.
  void Open();

  // Reads the plan at `path` and lists its steps; false, with why in `error` and in the report,
  // when it does not parse (the plan shown before stays).
  bool LoadPlan(const QString& path, QString* error = nullptr);
  void OpenClick();
  // Runs the listed plan on the chosen port; false when there is none, or the port runs a job
  // already (the main window's error box says so).
  bool Start();
  // As the jobs' Cancel: the step under way fails "cancelled", the rest are skipped.
  void Cancel();
  bool Running() const { return runPort_.has_value(); }
  // The JUnit file of the last run, as far as it went; false and, in `error`, why not.
  bool SaveReport(const QString& path, QString* error) const;
  void SaveClick();

  // Where the plan runs: the main window's serial port or its parallel device.
  TJobPort Port() const;
  void SetPort(TJobPort port);

  // The prompt step's dialog while it waits for the operator (modal to this window), else null.
  QDialog* PromptDialog() const { return prompt_; }

  // The plan to open and the file to save the report to; empty: none. Replaceable, so that a
  // test needs no file dialog.
  static std::function<QString(QWidget* parent)> ChoosePlanFile;
  static std::function<QString(QWidget* parent)> ChooseSaveFile;

  QPushButton* OpenButton = nullptr;
  QLabel* PlanLabel = nullptr;  // the plan's name and file
  QComboBox* PortChooser = nullptr;
  QTreeWidget* Steps = nullptr;    // a top-level item per step; a repeat's steps under it
  QLabel* CurrentLabel = nullptr;  // the step under way, or how the run ended
  QLabel* ResultLabel = nullptr;   // the last step's result: what a screen reader is told
  QPlainTextEdit* Report = nullptr;
  QPushButton* StartButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* SaveButton = nullptr;

  // The columns of Steps: the number first, where a repeat's steps are indented under it.
  enum TColumn { PathColumn, MarkColumn, NameColumn, DetailsColumn };

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class TPlanSession;
  void ListSteps();
  void ShowPorts();
  void ShowButtons();
  // Takes what the plan's thread told since the last look.
  void ScheduleDrain();
  void Drain();
  void RunEnded();
  void ShowPrompt(std::uint64_t number, const QString& text);
  void EndPrompt(std::uint64_t number);
  QTreeWidgetItem* ItemAt(const std::vector<int>& chain) const;
  void Mark(QTreeWidgetItem* item, const QString& word, const QString& details);

  TForm1& form_;
  std::shared_ptr<const TPlan> plan_;
  std::shared_ptr<TPlanSession> session_;  // the run under way or last run
  std::optional<TJobPort> runPort_;        // while a plan runs there
  bool finished_ = false;                  // the run's totals came
  TJunitSuite suite_;                      // the last run's top-level steps
  QPointer<QDialog> prompt_;
  std::uint64_t promptNumber_ = 0;
  QTimer drainTimer_;
  QElapsedTimer drained_;
};
