#include "Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "CodeSet.h"
#include "ComPort.h"
#include "DeviceLists.h"
#include "ErrorText.h"
#include "FormLayout.h"
#include "FormSettings.h"
#include "JobRecord.h"
#include "Jobs.h"
#include "LineDialog.h"
#include "LinkPolicy.h"
#include "MonitorWindow.h"
#include "Payloads.h"
#include "PlanWindow.h"
#include "PrintLoops.h"
#include "RunMetrics.h"
#include "SendBytes.h"
#include "SettledEdit.h"
#include "SoakLine.h"

namespace {

constexpr qint64 kFrameMs = 16;
// Closing the window lets the serial queue drain kDrainAtClose at most, looking this often.
constexpr qint64 kDrainMs = kDrainAtClose.count();
constexpr int kDrainCheckMs = 20;

std::size_t Index(TJobPort port) { return port == TJobPort::Com ? 0 : 1; }

std::atomic<bool> verbose{false};

// Where the printer's state shows: in the free space of the bottom row, before "&Quit".
constexpr QRect kIndicatorPlace{280, 272, 94, 14};  // the serial mark; the parallel below
// The status line: from the design's place to the indicator, below the totals line; its two
// lines end above the window's edge.
constexpr QRect kStatusPlace{8, 272, 268, 12};
// Bytes sent as they are and the link monitor: in the free space left and right of the title.
constexpr QRect kSendFilePlace{8, 6, 56, 20};
constexpr QRect kSendHexPlace{66, 6, 56, 20};
constexpr QRect kMonitorPlace{409, 6, 80, 20};
constexpr QRect kPlanPlace{351, 6, 56, 20};  // beside the monitor, clear of the title

// The first TBitBtn with the cancel role, in the order the controls were created: a depth-first
// walk of the window, as the original toolkit hands Esc to its controls.
TBitBtn* FindCancel(const QObject* parent) {
  for (QObject* child : parent->children()) {
    auto* button = qobject_cast<TBitBtn*>(child);
    if (button && button->cancel() && button->isVisible() && button->isEnabled()) return button;
    if (TBitBtn* found = FindCancel(child)) return found;
  }
  return nullptr;
}

void CentreOnDesktop(QWidget* window) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->virtualGeometry();
    window->move(desktop.x() + (desktop.width() - window->width()) / 2,
                 desktop.y() + (desktop.height() - window->height()) / 2);
  }
}

// The toolkit's report for a rate the port cannot be opened at: no number, or out of range.
QString BaudError(const QString& text) {
  return u'\'' + text + QStringLiteral("' is not a valid integer value");
}

QString MemoTextOf(const std::string& bytes) {
  QString text = FromCodeSet(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace

TForm1* Form1 = nullptr;

std::function<void(const std::string&)> TForm1::BeforeOpen;

std::function<void(QWidget*, const QString&)> TForm1::ShowError = [](QWidget* parent,
                                                                     const QString& message) {
  QMessageBox::critical(parent, QGuiApplication::applicationDisplayName(), message);
};

std::function<std::optional<TSendChoice>(QWidget*, TSendKind, TJobPort, const QString&,
                                         const QString&, const QStringList&)>
    TForm1::ChooseSend = [](QWidget* parent, TSendKind kind, TJobPort port, const QString& serial,
                            const QString& parallel,
                            const QStringList& history) -> std::optional<TSendChoice> {
  TSendDialog dialog(kind, port, serial, parallel, history, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Choice();
};

std::function<std::optional<TLineChoice>(QWidget*, const TLineChoice&)> TForm1::ChooseLine =
    [](QWidget* parent, const TLineChoice& now) -> std::optional<TLineChoice> {
  TLineDialog dialog(now, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Choice();
};

TForm1::TForm1(QWidget* parent, QSettings* settings) : QWidget(parent), settings_(settings) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The design's font is a Windows face. Its Latin letters are drawn by a serif face whose l, 1
  // and I, and O and 0, differ (the Ming faces draw l like 1); Chinese text by an installed
  // Song/Ming face of the same style, or a Noto CJK face when that is missing.
  QFont::insertSubstitutions(
      QStringLiteral("宋体"),
      {QStringLiteral("DejaVu Serif Condensed"), QStringLiteral("AR PL UMing CN"),
       QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Serif CJK SC"),
       QStringLiteral("Noto Sans CJK SC")});
  setupUi(this);
  resize(kDesignSize);
  setMinimumSize(kDesignSize);
  // The form file can only hold point sizes; the design is in pixels.
  QFont windowFont = font();
  windowFont.setPixelSize(12);
  setFont(windowFont);
  // The choosers' 57-pixel fields hold "COM10" only in half-width Latin, as the design's face
  // draws it: 6 pixels a letter at 12.
  QFont chooserFont(QStringLiteral("Noto Sans Mono CJK SC"));
  chooserFont.setPixelSize(12);
  for (QComboBox* box : std::initializer_list<QComboBox*>{ComboBox1, ComboBox2, ComboBox3}) {
    box->setFont(chooserFont);
    CutInTheMiddle(box);
  }
  QFont titleFont = Label4->font();
  titleFont.setPixelSize(19);
  Label4->setFont(titleFont);

  // A screen reader names the choosers by what they choose and the spin fields by their labels,
  // not by their current text or their group's caption. On Linux it takes a combo box's name
  // from the label it is labelled by (a buddy), not from its accessible name. The baud chooser
  // has no label in the design: one of no size, which a screen reader still reads.
  ComboBox1->setAccessibleName(QStringLiteral("Serial port"));
  ComboBox2->setAccessibleName(QStringLiteral("Baud rate"));
  ComboBox3->setAccessibleName(QStringLiteral("Parallel port"));
  SpinEdit1->setAccessibleName(Label2->text());
  SpinEdit2->setAccessibleName(Label5->text());
  Label3->setBuddy(ComboBox1);
  Label6->setBuddy(ComboBox3);
  Label2->setBuddy(SpinEdit1);
  Label5->setBuddy(SpinEdit2);
  auto* baudLabel = new QLabel(QStringLiteral("Baud rate"), GroupBox1);
  baudLabel->setObjectName(QStringLiteral("BaudLabel"));
  baudLabel->setGeometry(ComboBox2->x(), ComboBox2->y(), 0, 0);
  baudLabel->setBuddy(ComboBox2);
  // The status line's name is its text, which a screen reader is told of at every change;
  // why it failed is its description. It wraps in the width left of the printer's state.
  Label1->setGeometry(kStatusPlace);

  // What each job sends, and where.
  const std::pair<QAbstractButton*, const char*> jobTips[] = {
      {Button1, "Opens the cash drawer through the serial port"},
      {BitBtn1, "Sends the text once to the serial port"},
      {BitBtn5, "Sends \"line\" numbered copies of the text to the serial port"},
      {BitBtn7,
       "Sends a numbered batch to the serial port every \"Sec\" seconds until clicked again"},
      {Button2, "Opens the cash drawer through the parallel device"},
      {BitBtn3, "Sends the text once to the parallel device"},
      {BitBtn4, "Sends \"line\" numbered copies of the text to the parallel device"},
      {BitBtn6,
       "Sends a numbered batch to the parallel device every \"Sec\" seconds until clicked again"},
  };
  for (const auto& [button, tip] : jobTips) button->setToolTip(QString::fromUtf8(tip));
  // In the free strip between the groups and the status line; empty until a mode starts.
  SoakLine = new TSoakLine(this);
  SoakLine->setGeometry(8, 259, 479, 12);

  // Typed text is taken as typed: no inline completion from the list.
  for (QComboBox* box : std::initializer_list<QComboBox*>{ComboBox1, ComboBox2, ComboBox3}) {
    box->setCompleter(nullptr);
  }
  Memo1->setPlainText(MemoTextOf(DefaultPrintText()));
  // Beside the baud chooser, in the free space before "Parallel Port".
  LineButton = new QPushButton(QStringLiteral("Line..."), GroupBox1);
  LineButton->setObjectName(QStringLiteral("LineButton"));
  LineButton->setToolTip(QStringLiteral("Data bits, parity, stop bits and flow control.\n\n") +
                         kSpaceParityNote);
  LineButton->setAccessibleName(QStringLiteral("Serial line settings"));
  connect(LineButton, &QPushButton::clicked, this, &TForm1::LineButtonClick);
  // Raw bytes and the monitor; their shortcuts work wherever the focus is in the window.
  const struct {
    QPushButton** button;
    const char* name;
    const char* caption;
    const char* accessible;
    const char* tip;
    QKeySequence keys;
    QRect place;
    void (TForm1::*click)();
  } tools[] = {
      {&SendFileButton, "SendFileButton", "File...", "Send file",
       "Sends a file's bytes unchanged to the serial or parallel port",
       QKeySequence(Qt::CTRL | Qt::Key_O), kSendFilePlace, &TForm1::SendFileClick},
      {&SendHexButton, "SendHexButton", "Hex...", "Send hex bytes",
       "Sends bytes written as hex pairs to the serial or parallel port",
       QKeySequence(Qt::CTRL | Qt::Key_H), kSendHexPlace, &TForm1::SendHexClick},
      {&MonitorButton, "MonitorButton", "Monitor...", "Link monitor",
       "Shows every burst sent and received on the serial port and a network printer's connection",
       QKeySequence(Qt::CTRL | Qt::Key_M), kMonitorPlace, &TForm1::MonitorClick},
      {&PlanButton, "PlanButton", "Plan...", "Test plan",
       "Runs a test plan, a file of steps and checks, on the serial or parallel port",
       QKeySequence(Qt::CTRL | Qt::Key_P), kPlanPlace, &TForm1::PlanClick},
  };
  for (const auto& tool : tools) {
    auto* button = new QPushButton(QString::fromUtf8(tool.caption), this);
    button->setObjectName(QString::fromLatin1(tool.name));
    button->setGeometry(tool.place);
    button->setAccessibleName(QString::fromUtf8(tool.accessible));
    const QString keys = tool.keys.toString(QKeySequence::NativeText);
    button->setAccessibleDescription(QString::fromUtf8(tool.tip) + QStringLiteral(" (") + keys +
                                     u')');
    button->setToolTip(button->accessibleDescription());
    connect(button, &QPushButton::clicked, this, tool.click);
    auto* shortcut = new QShortcut(tool.keys, this);
    connect(shortcut, &QShortcut::activated, this, tool.click);
    *tool.button = button;
  }
  // Before anything reads the controls and before the port first opens.
  if (settings_ != nullptr) RestoreForm(*this, *settings_);

  // Keep the jobs' copy of the form current on every edit.
  SetPrintText(MemoBytes());
  SetComName(ToCodeSet(ComboBox1->currentText()));
  SetLptName(ToCodeSet(ComboBox3->currentText()),
             QFile::encodeName(ComboBox3->currentText()).toStdString());
  SetLineCount(SpinEdit1->value());
  SetIntervalSec(SpinEdit2->value());
  SetRunning(TRunMode::Lpt, BitBtn6->kind() != TBitBtn::bkAll);
  SetRunning(TRunMode::Com, BitBtn7->kind() != TBitBtn::bkAll);
  connect(Memo1, &QPlainTextEdit::textChanged, this, [this] { SetPrintText(MemoBytes()); });
  connect(ComboBox1, &QComboBox::editTextChanged, this,
          [this](const QString& text) { SetComName(ToCodeSet(text)); });
  connect(ComboBox3, &QComboBox::editTextChanged, this, [this](const QString& text) {
    // Only the text to print is in the printer's code page; a name is the system's.
    SetLptName(ToCodeSet(text), QFile::encodeName(text).toStdString());
  });
  connect(SpinEdit1, &TSpinEdit::valueChanged, this, [this](int n) { SetLineCount(n); });
  connect(SpinEdit2, &TSpinEdit::valueChanged, this, [this](int s) { SetIntervalSec(s); });
  connect(BitBtn6, &TBitBtn::kindChanged, this,
          [this](TBitBtn::Kind kind) { SetRunning(TRunMode::Lpt, kind != TBitBtn::bkAll); });
  connect(BitBtn7, &TBitBtn::kindChanged, this,
          [this](TBitBtn::Kind kind) { SetRunning(TRunMode::Com, kind != TBitBtn::bkAll); });

  // The serial port is closed and opened on a thread of its own; the window shows the newest
  // outcome when it comes.
  opener_ = std::make_unique<TSerialOpener>(
      Comm1,
      [this](TSerialOpener::TOutcome outcome) {
        QMetaObject::invokeMethod(
            this, [this, outcome] { SerialOpened(outcome); }, Qt::QueuedConnection);
      },
      [](const std::string& port) {
        if (BeforeOpen) BeforeOpen(port);
      });
  // A typed name or rate is opened once the operator settles on it, not at every key; Enter
  // opens a closed port again.
  serialEdits_ = new TSettledEdit(
      {ComboBox1, ComboBox2}, [this] { ComboBox2Change(); }, this, [this] { OpenAgain(); });
  for (QAbstractButton* serialJob :
       std::initializer_list<QAbstractButton*>{Button1, BitBtn1, BitBtn5, BitBtn7}) {
    connect(serialJob, &QAbstractButton::clicked, serialEdits_, &TSettledEdit::Settle);
  }
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
  connect(BitBtn5, &QPushButton::clicked, this, &TForm1::BitBtn5Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
  connect(BitBtn4, &QPushButton::clicked, this, &TForm1::BitBtn4Click);
  connect(BitBtn6, &QPushButton::clicked, this, &TForm1::BitBtn6Click);
  connect(BitBtn7, &QPushButton::clicked, this, &TForm1::BitBtn7Click);

  // The choosers list the devices present and follow hot-plug; a serial adapter that was open,
  // went away and came back is opened again through the change handler.
  deviceLists_ = std::make_unique<TDeviceLists>(*this, ComboBox1, ComboBox2, ComboBox3,
                                                [this] { ComboBox2Change(); });

  // A mark per side, one above the other: a state beside the other side's job misleads.
  Indicator = new TStateIndicator(QStringLiteral("Serial"), QStringLiteral("COM"), this);
  Indicator->setGeometry(kIndicatorPlace);
  LptIndicator = new TStateIndicator(QStringLiteral("Parallel"), QStringLiteral("LPT"), this);
  LptIndicator->setGeometry(kIndicatorPlace.translated(0, kIndicatorPlace.height()));
  for (TStateIndicator* mark : {Indicator, LptIndicator})
    connect(mark, &TStateIndicator::askRequested, this, &TForm1::AskPrinter);
  // Set while the port is closed: the link calls it from its own thread.
  Comm1.SetReceiver([this](std::string_view bytes) { Received(bytes); });

  statusTimer_.setSingleShot(true);
  connect(&statusTimer_, &QTimer::timeout, this, &TForm1::ShowStatus);
  statusShown_.start();
  connect(&drainTimer_, &QTimer::timeout, this, &TForm1::CheckDrained);

  for (QComboBox* box : std::initializer_list<QComboBox*>{ComboBox1, ComboBox2, ComboBox3}) {
    ShowWholeText(box);
  }
  QWidget::setTabOrder(ComboBox2, LineButton);
  QWidget::setTabOrder(LineButton, ComboBox3);
  PlaceControls(*this);
  if (settings_ == nullptr || !RestorePlace(*this, *settings_)) CentreOnDesktop(this);

  Form1 = this;
  SoakLine->SetWorkersAlive([this] { return printLoops_.Alive(); });
  SetRecordSink([this](const TJobRecord& record) { SoakLine->Take(record); });
  FormCreate();
}

TForm1::~TForm1() {
  // Jobs and workers use the form: they must be gone before any of it is.
  singleJobs_.CancelAndWait();
  delete std::exchange(PlanWindow, nullptr);  // its plan ran as a single job: ended now
  StopPrintLoops();
  SetRecordSink(nullptr);
  SetPrinterSink(nullptr);
  opener_->Stop();
  CloseComPort(*this);  // its thread calls back into this window
  if (Form1 == this) Form1 = nullptr;
  // The controls outlive this destructor and the form state (QWidget deletes them last), and a
  // control that loses the focus on the way still signals: nothing may reach us from them now.
  for (QObject* child : findChildren<QObject*>()) child->blockSignals(true);
}

std::string TForm1::MemoBytes() const {
  // Raw text keeps no-break spaces as they are; both kinds of hard break become CR LF.
  QString text = Memo1->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
  text.replace(QChar::LineSeparator, QStringLiteral("\r\n"));
  return ToCodeSet(text);
}

// ---- handlers ----

void TForm1::FormCreate() { ComboBox2Change(); }

void TForm1::FormClose() {
  if (settings_ != nullptr) SaveForm(*this, *settings_);
  if (Monitor != nullptr) Monitor->close();
  if (PlanWindow != nullptr) PlanWindow->close();
  // An open under way ends first, and none starts after.
  opener_->Stop();
  openShown_ = openAsked_;
  afterOpen_.clear();
  const std::string port = Comm1.CommName;
  CloseComPort(*this);
  // Our own close is no lost device: its check would close again and forget what was dropped.
  if (deviceLists_) deviceLists_->Forget();
  if (const std::size_t dropped = Comm1.Dropped(); dropped > 0)
    SetFailure(Status(), port, UnsentReason(dropped, "the window was closed"));
}

void TForm1::ComboBox2Change() {
  serialEdits_->Taken();
  // A serial job meant the port that goes now: it ends, and no line of it goes to the next one.
  singleJobs_.Cancel(TJobPort::Com);
  if (std::exchange(jobWaiting_, 0) != 0) JobEnded(TJobPort::Com);
  // Our own close is no lost device.
  if (deviceLists_) deviceLists_->Forget();
  const QString baudText = ComboBox2->currentText();
  const std::optional<std::int32_t> baud = ParseBaud(baudText);
  // Closed and opened off the window's thread: the lock check, the look for other programs on
  // the port and the line settings may take long.
  TSerialOpener::TRequest request;
  request.serial = ++openAsked_;
  request.port = QFile::encodeName(ComboBox1->currentText()).toStdString();
  request.baud = baud;
  request.shown = ToCodeSet(ComboBox1->currentText() + u' ' + baudText);
  request.line = LineSettings();
  opener_->Post(std::move(request));
  if (!baud) ShowError(this, BaudError(baudText));
}

void TForm1::SerialOpened(TSerialOpener::TOutcome outcome) {
  // A change of port drops what the old one had not sent yet: say so, the job said "SEND".
  if (outcome.dropped > 0) {
    droppedCarried_ += outcome.dropped;
    droppedFrom_ = outcome.closedPort;
  }
  // A newer choice is on its way, and only its outcome is shown.
  if (outcome.request.serial != openAsked_ || !Opening()) return;
  openShown_ = openAsked_;
  std::string dropped;
  const std::string closedPort = std::exchange(droppedFrom_, {});
  if (const std::size_t bytes = std::exchange(droppedCarried_, 0); bytes > 0)
    dropped = UnsentReason(bytes, "the port was closed");
  if (outcome.request.baud) {
    const std::string status = outcome.request.shown + LineStatusText(outcome.request.line) +
                               (outcome.open ? " is open" : " open error");
    std::string notes;
    for (const std::string& note : outcome.notes) notes += (notes.empty() ? "" : ". ") + note;
    const auto joined = [](std::string a, const std::string& b) {
      return a.empty() ? b : b.empty() ? a : a + ". " + b;
    };
    if (!outcome.open) {
      SetFailure(status, outcome.request.port, joined(joined(outcome.reason, notes), dropped));
    } else if (!dropped.empty()) {
      SetFailure(status, closedPort, joined(notes, dropped));
    } else if (!notes.empty()) {
      SetStatus(status, notes);
    } else {
      SetStatus(status);
    }
    ShowStatus();
  }
  if (deviceLists_) deviceLists_->Track(outcome.request.port);
  for (const std::function<void()>& then : std::exchange(afterOpen_, {})) then();
}

void TForm1::WhenSerialTried(std::function<void()> then) {
  if (!Opening() && Comm1.IsOpen()) {
    then();
    return;
  }
  if (!Opening() && !ParseBaud(ComboBox2->currentText())) {
    // Closed for a rate that opens nothing: its report once more, then the job or mode goes on
    // to the closed port and fails there as on any closed port, with nothing left waiting. Run
    // from the event loop, once the caller has noted what waits (the box may be modal).
    ShowError(this, BaudError(ComboBox2->currentText()));
    afterOpen_.push_back(std::move(then));
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (Opening()) return;  // a new choice is opening: its outcome runs them
          for (const std::function<void()>& next : std::exchange(afterOpen_, {})) next();
        },
        Qt::QueuedConnection);
    return;
  }
  // Closed, with the name unchanged (a changed one is opening already): open it again.
  if (!Opening()) ComboBox2Change();
  afterOpen_.push_back(std::move(then));
}

void TForm1::OpenAgain() {
  if (closing_ || Opening() || Comm1.IsOpen()) return;
  ComboBox2Change();
}

void TForm1::LineButtonClick() {
  const auto inForce = std::chrono::ceil<std::chrono::seconds>(DeviceTimeout());
  const std::optional<TLineChoice> chosen = ChooseLine(
      this, {LineSettings().value_or(kPrinterLine), static_cast<std::int32_t>(inForce.count())});
  if (!chosen) return;
  TimeoutSec = chosen->timeoutSec;
  SetDeviceTimeout(std::chrono::seconds{TimeoutSec});
  SetLineSettings(chosen->line);
  ComboBox2Change();  // the port opens again with the new line
}

void TForm1::Button1Click() { RunJob(TJobPort::Com, OpenBoxJob, Button1); }
void TForm1::BitBtn1Click() { RunJob(TJobPort::Com, SendTextJob, BitBtn1); }
void TForm1::BitBtn5Click() { RunJob(TJobPort::Com, BatchJob, BitBtn5); }
void TForm1::Button2Click() { RunJob(TJobPort::Lpt, OpenBoxJob, Button2); }
void TForm1::BitBtn3Click() { RunJob(TJobPort::Lpt, SendTextJob, BitBtn3); }
void TForm1::BitBtn4Click() { RunJob(TJobPort::Lpt, BatchJob, BitBtn4); }

void TForm1::SendFileClick() { ChooseAndSend(TSendKind::File); }
void TForm1::SendHexClick() { ChooseAndSend(TSendKind::Hex); }

void TForm1::ChooseAndSend(TSendKind kind) {
  if (closing_) return;
  const bool file = kind == TSendKind::File;
  const std::optional<TSendChoice> choice =
      ChooseSend(this, kind, SendPort, ComboBox1->currentText(), ComboBox3->currentText(),
                 file ? FileHistory : HexHistory);
  if (!choice) return;
  SendPort = choice->port;
  if (file)
    SendFile(choice->port, choice->text);
  else
    SendHex(choice->port, choice->text);
}

bool TForm1::RefuseBusy(TJobPort port) {
  if (!singleJobs_.Running(port) && !(port == TJobPort::Com && jobWaiting_ != 0)) return false;
  const QString name = port == TJobPort::Com ? ComboBox1->currentText() : ComboBox3->currentText();
  ShowError(
      this,
      QStringLiteral("%1 runs a job already: wait for its end, or cancel it with Esc").arg(name));
  return true;
}

bool TForm1::SendHex(TJobPort port, const QString& text) {
  if (closing_) return false;
  QString error;
  std::optional<std::string> bytes = HexTextBytes(text, &error);
  if (!bytes) {
    ShowError(this, error);
    return false;
  }
  if (RefuseBusy(port)) return false;
  AddToHistory(HexHistory, text.trimmed());
  auto raw = std::make_shared<TRawBytes>();
  raw->job = "hex";
  raw->label = "hex bytes";
  raw->bytes = std::move(*bytes);
  RunJob(
      port, [raw](TJobContext& job) { RawJob(job, *raw); }, nullptr);
  return true;
}

bool TForm1::SendFile(TJobPort port, const QString& path) {
  if (closing_ || RefuseBusy(port)) return false;
  AddToHistory(FileHistory, path);
  const std::string encoded = QFile::encodeName(path).toStdString();
  // Read on the job's thread: a large file, or a slow disk, never holds up the window.
  RunJob(
      port,
      [encoded, label = ToCodeSet(QFileInfo(path).fileName())](TJobContext& job) {
        TRawBytes raw;
        raw.job = "file";
        raw.label = label;
        std::string reason;
        if (!ReadSendBytes(encoded, TSendSource::RegularFile, raw, &reason)) {
          if (job.record != nullptr) job.record->Name(raw.job);
          job.Failure(RawFailureText(job.Port(), raw), reason);
          return;
        }
        RawJob(job, raw);
      },
      nullptr);
  return true;
}

void TForm1::MonitorClick() {
  if (closing_) return;
  if (Monitor == nullptr) Monitor = new TMonitorWindow(this);
  Monitor->Open();
}

void TForm1::PlanClick() {
  if (closing_) return;
  if (PlanWindow == nullptr) PlanWindow = new TPlanWindow(*this);
  PlanWindow->Open();
}

bool TForm1::RunPortJob(TJobPort port, std::function<void(TJobContext&)> job,
                        std::function<void()> ended) {
  if (closing_ || RefuseBusy(port)) return false;
  jobEnded_[Index(port)] = std::move(ended);
  RunJob(port, std::move(job), nullptr);
  return true;
}

void TForm1::CancelPortJob(TJobPort port) {
  if (singleJobs_.Running(port)) {
    singleJobs_.Cancel(port);
  } else if (port == TJobPort::Com && std::exchange(jobWaiting_, 0) != 0) {
    JobEnded(port);
  }
}

void TForm1::BitBtn6Click() { Toggle(BitBtn6, TRunMode::Lpt, QStringLiteral("Stop")); }
void TForm1::BitBtn7Click() { Toggle(BitBtn7, TRunMode::Com, QStringLiteral("stop")); }

// The two toggles work alike: the kind first, then the caption, then the worker; a running
// toggle only turns idle, and its worker sees that at its next check.
void TForm1::Toggle(TBitBtn* toggle, TRunMode mode, const QString& runningCaption) {
  if (toggle->kind() == TBitBtn::bkAll) {
    SoakLine->ModeStarted(IsRunning(TRunMode::Lpt) || IsRunning(TRunMode::Com));
    toggle->setKind(TBitBtn::bkCancel);
    toggle->setText(runningCaption);
    if (mode == TRunMode::Com) {
      // Its first cycle goes to the port as opened: a closed one is opened again first.
      if (loopWaiting_) return;
      loopWaiting_ = true;
      WhenSerialTried([this] {
        loopWaiting_ = false;
        // Also when stopped meanwhile: the mode then ends at once, saying so.
        printLoops_.Start(TRunMode::Com, [this](TJob& job) { ComPrintLoop(job); });
      });
      return;
    }
    printLoops_.Start(TRunMode::Lpt, [this](TJob& job) { LptPrintLoop(job); });
  } else {
    SetIdle(toggle);
  }
}

void TForm1::SetIdle(TBitBtn* toggle) {
  toggle->setKind(TBitBtn::bkAll);
  toggle->setText(toggle == BitBtn6 ? QStringLiteral("LPT Print") : QStringLiteral("COM Print"));
  SoakLine->ModeStopped(IsRunning(TRunMode::Lpt) || IsRunning(TRunMode::Com));
}

void TForm1::SetJobLog(std::unique_ptr<TJobLog> log) { SoakLine->SetLog(std::move(log)); }

void TForm1::SetMetrics(std::shared_ptr<TRunMetrics> metrics) {
  metrics_ = metrics;
  SetRecordSink([this, metrics](const TJobRecord& record) {
    SoakLine->Take(record);
    if (metrics) metrics->Record(record);
  });
  if (!metrics) return SetPrinterSink(nullptr);
  // The ports chosen now are in the series from the start; those chosen later from their first
  // job.
  metrics->AddPort(ComName(), ComName());
  metrics->AddPort(LptName(), LptName());
  SetPrinterSink([metrics](const TPrinterStatus& status) {
    if (!status.port.empty()) metrics->PrinterSaid(status.port, status);
  });
}

TForm1::TPlanStepSink TForm1::PlanStepSink() const {
  if (!metrics_) return {};
  return [metrics = metrics_](const std::string& port, const std::string& plan,
                              std::string_view result) {
    metrics->StepDone(port, plan, std::string(result));
  };
}

// ---- jobs, status and closing ----

std::array<QAbstractButton*, 3> TForm1::JobButtons(TJobPort port) const {
  if (port == TJobPort::Com) return {Button1, BitBtn1, BitBtn5};
  return {Button2, BitBtn3, BitBtn4};
}

void TForm1::LptPrintLoop(TJob& job) { PrintLoop(*this, TRunMode::Lpt, job); }
void TForm1::ComPrintLoop(TJob& job) { PrintLoop(*this, TRunMode::Com, job); }

void TForm1::RunJob(TJobPort port, std::function<void(TJobContext&)> job, QAbstractButton* button) {
  if (closing_) return;
  if (singleJobs_.Running(port)) {
    // Only the running job's button is enabled, and it reads "Cancel".
    singleJobs_.Cancel(port);
    return;
  }
  if (port == TJobPort::Com && jobWaiting_ != 0) {
    // Cancelled before the port was there.
    jobWaiting_ = 0;
    JobEnded(port);
    return;
  }
  for (QAbstractButton* other : JobButtons(port)) other->setEnabled(other == button);
  jobButton_[Index(port)] = button;
  if (button != nullptr) {
    jobCaption_[Index(port)] = button->text();
    button->setText(QStringLiteral("Cancel"));
  }
  if (port == TJobPort::Com && (Opening() || !Comm1.IsOpen())) {
    // The port as chosen, opened (again, when it closed) before the job starts.
    const std::uint64_t waiting = ++jobsWaited_;
    WhenSerialTried([this, job = std::move(job), waiting] {
      if (jobWaiting_ != waiting) return;
      jobWaiting_ = 0;
      StartJob(TJobPort::Com, job);
    });
    jobWaiting_ = waiting;
    return;
  }
  StartJob(port, std::move(job));
}

void TForm1::StartJob(TJobPort port, std::function<void(TJobContext&)> job, bool background) {
  singleJobs_.Start(
      port, std::move(job),
      [this, port] {
        QMetaObject::invokeMethod(
            this, [this, port] { JobEnded(port); }, Qt::QueuedConnection);
      },
      background);
}

void TForm1::JobEnded(TJobPort port) {
  // A job started after this one ended runs now: its own end puts the buttons back.
  if (singleJobs_.Running(port) || (port == TJobPort::Com && jobWaiting_ != 0)) return;
  if (QAbstractButton* button = std::exchange(jobButton_[Index(port)], nullptr)) {
    button->setText(jobCaption_[Index(port)]);
  }
  for (QAbstractButton* button : JobButtons(port)) button->setEnabled(true);
  ShowStatus();
  if (std::function<void()> ended = std::exchange(jobEnded_[Index(port)], nullptr)) ended();
}

void TForm1::AskPrinter() {
  if (closing_) return;
  const TPrinterStatus last = PrinterStatus();
  const bool parallel = last.link == TPrinterStatus::TLink::Parallel ||
                        last.link == TPrinterStatus::TLink::Network ||
                        (last.link == TPrinterStatus::TLink::None && !Comm1.IsOpen());
  const TJobPort port = parallel ? TJobPort::Lpt : TJobPort::Com;
  // A job, or the drawer watch or an ask that runs behind one, asks already.
  if (singleJobs_.Busy(port) || (!parallel && jobWaiting_ != 0)) return;
  if (parallel || Opening() || !Comm1.IsOpen()) {
    // D is opened by the ask itself, and a serial port that is not open is opened first: the
    // port is the ask's until it ends.
    RunJob(port, AskJob, nullptr);
    return;
  }
  // Nobody waits for the serial answer: the buttons stay as they are, and a job clicked now
  // goes first, ending the ask.
  StartJob(port, AskJob, /*background=*/true);
}

void TForm1::SetVerbose(bool on) { verbose = on; }

void TForm1::Received(std::string_view bytes) {
  if (verbose) {
    std::fprintf(stderr, "%s: %s: received %s\n", program_invocation_short_name,
                 Comm1.CommName.c_str(), HexBytes(bytes).c_str());
  }
  // Automatic status back comes unasked, four bytes at a time, maybe split across reads.
  automatic_.append(bytes);
  if (std::optional<TPrinterStatus> status = StatusFromAutomatic(automatic_)) {
    automatic_.clear();
    status->port = ComName();
    SetPrinterStatus(std::move(*status));
    return;
  }
  if (automatic_.size() > 3) automatic_.erase(0, automatic_.size() - 3);
  // What answers no request shows too, with what the printer last said.
  if (CountAnswers(bytes) < bytes.size()) {
    TPrinterStatus status = PrinterStatus();
    if (status.link == TPrinterStatus::TLink::None) status.link = TPrinterStatus::TLink::Serial;
    status.port = ComName();
    status.unasked = bytes.substr(bytes.size() > 16 ? bytes.size() - 16 : 0);
    SetPrinterStatus(std::move(status));
  }
}

void TForm1::PrinterStatusChanged() {
  // Any thread.
  QMetaObject::invokeMethod(this, &TForm1::ShowPrinter, Qt::QueuedConnection);
}

void TForm1::ShowPrinter() {
  const TPrinterStatus status = PrinterStatus();
  QString details;
  switch (status.link) {
    case TPrinterStatus::TLink::None:
      break;
    case TPrinterStatus::TLink::Parallel:
      details =
          QStringLiteral("Port status lines: %1").arg(QString::fromStdString(status.RawHex()));
      break;
    case TPrinterStatus::TLink::Serial:
    case TPrinterStatus::TLink::Network:
      details =
          status.answered
              ? QStringLiteral("Printer answered: %1").arg(QString::fromStdString(status.RawHex()))
              : QStringLiteral("The printer did not answer its status request");
      break;
  }
  if (const std::string reason = status.Reason(); !reason.empty())
    details = QString::fromStdString(reason) + QStringLiteral(". ") + details;
  if (!status.note.empty())
    details = QString::fromStdString(status.note) + QStringLiteral(". ") + details;
  if (!status.unasked.empty()) {
    details +=
        QStringLiteral(". Sent unasked: ") + QString::fromStdString(HexBytes(status.unasked));
  }
  details = FromCodeSet(status.port) + QStringLiteral(": ") + details;
  TStateIndicator* mark = status.port == ComName() ? Indicator : LptIndicator;
  mark->Show(QString::fromStdString(status.Word()), details);
}

void TForm1::StatusChanged() {
  // Any thread. At most one of these is queued: the next comes after TakeStatus().
  QMetaObject::invokeMethod(this, &TForm1::ScheduleStatus, Qt::QueuedConnection);
}

void TForm1::ScheduleStatus() {
  const qint64 since = statusShown_.elapsed();
  if (since >= kFrameMs) {
    ShowStatus();
  } else if (!statusTimer_.isActive()) {
    statusTimer_.start(static_cast<int>(kFrameMs - since));
  }
}

void TForm1::ShowStatus() {
  statusTimer_.stop();
  bool again = false;
  const QString text = FromCodeSet(TakeStatus(&again));
  if (Label1->text() != text) {
    Label1->setText(text);  // the label tells a screen reader its name changed
    Label1->resize(Label1->width(), Label1->LinesHeight());
  }
  // Why the last action failed, for a person (tooltip) and a screen reader (description). A
  // text too long for the line is whole in the tooltip too; a screen reader has it whole as
  // the name.
  const QString reason = QString::fromStdString(Reason());
  QString tip = reason;
  if (Label1->Elided()) tip = reason.isEmpty() ? text : text + QStringLiteral("\n\n") + reason;
  // The serial port open at the line it has until one is chosen: what an 8N1 printer makes of it.
  if (!LineSettings() && text.startsWith(ComboBox1->currentText() + u' ') &&
      text.endsWith(QLatin1String(" is open")))
    tip = tip.isEmpty() ? kSpaceParityNote : tip + QStringLiteral("\n\n") + kSpaceParityNote;
  if (Label1->toolTip() != tip) Label1->setToolTip(tip);
  if (Label1->accessibleDescription() != reason) Label1->setAccessibleDescription(reason);
  statusShown_.start();
  // A batch's lines tell no one while they come: the label looks again in a frame.
  if (again) statusTimer_.start(static_cast<int>(kFrameMs));
}

void TForm1::StopPrintLoops() {
  for (TBitBtn* toggle : {BitBtn6, BitBtn7}) {
    if (toggle->kind() != TBitBtn::bkAll) SetIdle(toggle);
  }
  printLoops_.Join();
}

// A close ends every job and worker at once, then lets what the serial port has not sent yet
// drain for a few seconds, saying so; a second close request does not wait for it.
void TForm1::closeEvent(QCloseEvent* event) {
  if (!closing_) {
    closing_ = true;
    Comm1.KeepOnCancel(true);  // what the jobs queued may still go out, below
    jobWaiting_ = 0;
    singleJobs_.CancelAndWait();
    StopPrintLoops();
    if (const std::size_t unsent = Comm1.Unsent(); unsent > 0) {
      for (QWidget* group : {GroupBox1, GroupBox2, GroupBox3, GroupBox4}) group->setEnabled(false);
      SetStatus("Sending the last " + std::to_string(unsent) + " bytes before closing...");
      ShowStatus();
      drainClock_.start();
      drainTimer_.start(kDrainCheckMs);
      event->ignore();
      return;
    }
  }
  drainTimer_.stop();
  FormClose();
  ShowStatus();
  event->accept();
}

void TForm1::CheckDrained() {
  const std::size_t unsent = Comm1.Unsent();
  if (unsent == 0 || drainClock_.elapsed() >= kDrainMs) return static_cast<void>(close());
  SetStatus("Sending the last " + std::to_string(unsent) + " bytes before closing...");
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls(*this);
  Label1->resize(Label1->width(), Label1->LinesHeight());
}

TBitBtn* TForm1::CancelButton() const { return FindCancel(this); }

void TForm1::keyPressEvent(QKeyEvent* event) {
  // Esc that no control wanted cancels the running single jobs, or else clicks the cancel
  // button, as in a dialog.
  if (event->key() == Qt::Key_Escape &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    if (singleJobs_.Running(TJobPort::Com) || singleJobs_.Running(TJobPort::Lpt) ||
        jobWaiting_ != 0) {
      if (std::exchange(jobWaiting_, 0) != 0) JobEnded(TJobPort::Com);
      singleJobs_.Cancel(TJobPort::Com);
      singleJobs_.Cancel(TJobPort::Lpt);
      event->accept();
      return;
    }
    if (TBitBtn* button = CancelButton()) {
      button->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}
