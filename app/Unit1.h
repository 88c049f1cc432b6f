#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Controls.h"
#include "FormState.h"
#include "SingleJobs.h"
#include "ui_Unit1.h"

class QSettings;
class TDeviceLists;
class TJobLog;
class TSoakLine;
class TSettledEdit;

// The program's one window. It owns every control (laid out by Unit1.ui), keeps the form state
// that the jobs read current on every edit, and shows their status in Label1. The global Form1
// points at the one instance while it lives.
class TForm1 : public QWidget, public TFormState, public Ui::TForm1 {
  Q_OBJECT

 public:
  // With `settings` (not owned, outlives the window), the window starts with what they hold
  // and keeps its choices there when it closes.
  explicit TForm1(QWidget* parent = nullptr, QSettings* settings = nullptr);
  ~TForm1() override;

  // The toolkit's error report for a baud rate that is not a whole number. Replaceable, so
  // that a test does not block on a message box.
  static std::function<void(QWidget* parent, const QString& message)> ShowError;

  // Event handlers, named after their control and event.
  void FormCreate();
  void FormClose();
  void ComboBox2Change();  // ComboBox1 and ComboBox2
  void Button1Click();
  void BitBtn1Click();
  void BitBtn5Click();
  void Button2Click();
  void BitBtn3Click();
  void BitBtn4Click();
  void BitBtn6Click();
  void BitBtn7Click();

  // Every job's and cycle's record goes to `log` from now on.
  void SetJobLog(std::unique_ptr<TJobLog> log);
  // The totals of the continuous modes, a line above the status line.
  TSoakLine* SoakLine = nullptr;

  // T as the jobs get it: the memo's text in the locale's code set, hard breaks as CR LF.
  std::string MemoBytes() const;

  // What the printer said of itself, beside the status line.
  TStateIndicator* Indicator = nullptr;
  // Beside the baud chooser: the serial line's frame and flow control (LineButtonClick).
  QPushButton* LineButton = nullptr;
  void LineButtonClick();
  // The line dialog's answer; replaceable, so that a test does not block on a dialog.
  static std::function<std::optional<TLineSettings>(QWidget* parent, const TLineSettings& now)>
      ChooseLine;
  // Asks the printer of the last answer (the serial one, if none answered yet) at once.
  void AskPrinter();
  // What the printer sends back on the serial port goes to standard error too (--verbose).
  static void SetVerbose(bool verbose);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void StatusChanged() override;
  void PrinterStatusChanged() override;

 private:
  // Runs a single job off the window's thread; while it runs, `button` reads "Cancel" and
  // cancels it, and the port's other job buttons are disabled (all of them without a button).
  void RunJob(TJobPort port, void (*job)(), QAbstractButton* button);
  void ShowPrinter();
  void Received(std::string_view bytes);  // on the serial port's thread
  void JobEnded(TJobPort port);
  std::array<QAbstractButton*, 3> JobButtons(TJobPort port) const;
  void CheckDrained();
  void ScheduleStatus();
  void ShowStatus();
  void Toggle(TBitBtn* toggle, TRunMode mode, const QString& runningCaption);
  void SetIdle(TBitBtn* toggle);
  void StopPrintLoops();
  TBitBtn* CancelButton() const;

  QTimer statusTimer_;         // the next refresh when the last one was less than a frame ago
  QElapsedTimer statusShown_;  // since Label1 was last set
  TSingleJobs singleJobs_{*this};
  // Per port (serial, parallel): the button of the running single job and its own caption.
  std::array<QAbstractButton*, 2> jobButton_{};
  std::array<QString, 2> jobCaption_;
  // Closing: the jobs are ended; the serial queue drains for a few seconds at most.
  bool closing_ = false;
  QTimer drainTimer_;
  QElapsedTimer drainClock_;
  std::unique_ptr<TDeviceLists> deviceLists_;  // the choosers' device lists and the replug
  std::string automatic_;  // the serial port's thread's: the start of an automatic status
  TSettledEdit* serialEdits_ = nullptr;  // when a serial chooser's text is taken
  QSettings* settings_ = nullptr;
};
