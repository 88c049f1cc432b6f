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
#include <vector>

#include "Controls.h"
#include "FormState.h"
#include "LineDialog.h"
#include "PrintLoops.h"
#include "SendDialog.h"
#include "SerialOpener.h"
#include "SingleJobs.h"
#include "ui_Unit1.h"

class QSettings;
class TDeviceLists;
class TJobLog;
class TMonitorWindow;
class TPlanWindow;
class TSoakLine;
class TSettledEdit;

// The program's one window. It owns every control (laid out by Unit1.ui), keeps the form state
// that the jobs read current on every edit, and shows their status in Label1. The global Form1
// points at the one instance while it lives.
class TForm1;
class TRunMetrics;
// The one window, while it lives.
extern TForm1* Form1;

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
  // Runs on the serial port's opening thread before each open (a test holds an open there).
  static std::function<void(const std::string& port)> BeforeOpen;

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
  // Every record and printer status goes to `metrics` too (--metrics), under its port's name;
  // the ports chosen now start at zero.
  void SetMetrics(std::shared_ptr<TRunMetrics> metrics);
  // Where a test plan tells each top-level step's result ("pass", "fail", "skip") on `port`, for
  // the series; any thread may call it. Does nothing without --metrics.
  using TPlanStepSink = std::function<void(const std::string& port, const std::string& plan,
                                           std::string_view result)>;
  TPlanStepSink PlanStepSink() const;
  // The totals of the continuous modes, a line above the status line.
  TSoakLine* SoakLine = nullptr;

  // Whether the serial port is being closed and opened, off the window's thread: the status
  // line shows the outcome once it is there.
  bool Opening() const { return openAsked_ != openShown_; }

  // T as the jobs get it: the memo's text in the locale's code set, hard breaks as CR LF.
  std::string MemoBytes() const;

  // What the printer said of itself, beside the status line.
  TStateIndicator* Indicator = nullptr;     // the serial side's printer
  TStateIndicator* LptIndicator = nullptr;  // the parallel side's: a device or a network printer
  // Beside the baud chooser: the serial line's frame and flow control, and the device time-out
  // (LineButtonClick).
  QPushButton* LineButton = nullptr;
  void LineButtonClick();
  // The line dialog's answer; replaceable, so that a test does not block on a dialog.
  static std::function<std::optional<TLineChoice>(QWidget* parent, const TLineChoice& now)>
      ChooseLine;
  // The device time-out the operator chose, kept with the window's choices; --timeout sets the
  // one in force for a run without changing this.
  std::int32_t TimeoutSec = 10;
  // Asks the printer of the last answer (the serial one, if none answered yet) at once.
  void AskPrinter();
  // Whether anything of a single job is still on its way, also what runs behind one with the
  // buttons free (the drawer watch, the indicator's ask): the indicator asks nothing meanwhile.
  bool JobsBusy() const {
    return singleJobs_.Busy(TJobPort::Com) || singleJobs_.Busy(TJobPort::Lpt);
  }
  // What the printer sends back on the serial port goes to standard error too (--verbose).
  static void SetVerbose(bool verbose);

  // Bytes sent unchanged, from a file or written as hex pairs, to either port: buttons in the
  // free space beside the title, Ctrl+O and Ctrl+H. Each has a history, newest first, kept with
  // the window's other choices.
  QPushButton* SendFileButton = nullptr;
  QPushButton* SendHexButton = nullptr;
  QStringList FileHistory;
  QStringList HexHistory;
  TJobPort SendPort = TJobPort::Com;  // where the last one went: the dialog's first choice
  void SendFileClick();
  void SendHexClick();
  // Send `text`'s hex pairs, or the file at `path`, as the port's job. A bad hex digit, or a
  // port that runs a job already, gives an error box and sends nothing (false). The file is read
  // on the job's thread: its errors go to the status line as the job's failure.
  bool SendHex(TJobPort port, const QString& text);
  bool SendFile(TJobPort port, const QString& path);
  // The send dialog's answer; replaceable, so that a test does not block on a dialog.
  static std::function<std::optional<TSendChoice>(
      QWidget* parent, TSendKind kind, TJobPort port, const QString& serialName,
      const QString& parallelName, const QStringList& history)>
      ChooseSend;

  // The link monitor, a window of its own (a button beside the title, Ctrl+M); null until first
  // opened.
  QPushButton* MonitorButton = nullptr;
  TMonitorWindow* Monitor = nullptr;
  void MonitorClick();
  // The test plan window (a button beside the title, Ctrl+P); null until first opened. Owned
  // by this window, though not its child.
  QPushButton* PlanButton = nullptr;
  TPlanWindow* PlanWindow = nullptr;
  void PlanClick();
  // Runs `job` as `port`'s single job with no button of its own (the plan window's plan): the
  // port's job buttons are disabled and its other jobs refused until it ends, and Esc cancels it
  // as any job. `ended` is called on the window's thread once it ended (or was cancelled before
  // it started). False, after the error box, when the port runs a job already.
  bool RunPortJob(TJobPort port, std::function<void(TJobContext&)> job,
                  std::function<void()> ended);
  // Cancels `port`'s single job, or the one waiting for the serial port to open.
  void CancelPortJob(TJobPort port);
  // How many continuous workers have not ended yet.
  int PrintLoopsAlive() { return printLoops_.Alive(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void StatusChanged() override;
  void PrinterStatusChanged() override;

 private:
  std::shared_ptr<TRunMetrics> metrics_;  // --metrics: the window's series
  // Runs a single job off the window's thread; while it runs, `button` reads "Cancel" and
  // cancels it, and the port's other job buttons are disabled (all of them without a button).
  void RunJob(TJobPort port, std::function<void(TJobContext&)> job, QAbstractButton* button);
  // Runs `then` once the serial port is open, or was tried: at once when it is open; after the
  // open under way; after opening it again when it is closed.
  void WhenSerialTried(std::function<void()> then);
  // Enter in a serial chooser, or the same name typed again: a closed port opens again.
  void OpenAgain();
  void SerialOpened(TSerialOpener::TOutcome outcome);
  void StartJob(TJobPort port, std::function<void(TJobContext&)> job, bool background = false);
  // The continuous workers of BitBtn6 and BitBtn7: cycles until their toggle is idle.
  void LptPrintLoop(TJob& job);
  void ComPrintLoop(TJob& job);
  void ChooseAndSend(TSendKind kind);
  // Whether `port` runs a single job, or has one waiting for the serial port: an error box then.
  bool RefuseBusy(TJobPort port);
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
  TPrintLoops printLoops_{*this};
  // Per port (serial, parallel): the button of the running single job and its own caption.
  std::array<QAbstractButton*, 2> jobButton_{};
  std::array<QString, 2> jobCaption_;
  std::array<std::function<void()>, 2> jobEnded_;  // RunPortJob's `ended`
  // Closing: the jobs are ended; the serial queue drains for a few seconds at most.
  bool closing_ = false;
  QTimer drainTimer_;
  QElapsedTimer drainClock_;
  std::unique_ptr<TDeviceLists> deviceLists_;  // the choosers' device lists and the replug
  std::string automatic_;  // the serial port's thread's: the start of an automatic status
  TSettledEdit* serialEdits_ = nullptr;  // when a serial chooser's text is taken
  QSettings* settings_ = nullptr;
  // The serial port's closes and opens; each request is numbered, and only the outcome of the
  // newest is shown. What an older one's close dropped is carried to it.
  std::unique_ptr<TSerialOpener> opener_;
  std::uint64_t openAsked_ = 0;
  std::uint64_t openShown_ = 0;
  std::size_t droppedCarried_ = 0;
  std::string droppedFrom_;
  std::vector<std::function<void()>> afterOpen_;  // waiting for the newest outcome
  // A serial job, or the serial mode, clicked while the port opens: they start after it. The
  // job by its number, so that one cancelled while it waited never starts.
  std::uint64_t jobWaiting_ = 0;
  std::uint64_t jobsWaited_ = 0;
  bool loopWaiting_ = false;
};
