// Bytes sent unchanged from the window: a file's, or hex pairs, to either port, with their
// histories, their errors and their shortcuts.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <mutex>
#include <thread>

#include "FormFixture.h"
#include "LinkTap.h"
#include "MonitorWindow.h"
#include "PrinterStatus.h"
#include "SendBytes.h"
#include "SendDialog.h"

namespace {

// Every byte that matters to a printer or a careless sender: NUL, a status request's DLE EOT,
// 0xFF, CR LF, and ESC @.
const std::string kBinary("\x1b\x40\x00\x10\x04\x01\xff\x0d\x0a\x00\xfe", 11);
const char* const kBinaryHex = "1B 40 00 1004 01 ff 0D0A 00 FE";

// The send dialog's answer, and what it was shown.
class TChosenSend {
 public:
  explicit TChosenSend(std::optional<TSendChoice> answer = std::nullopt)
      : answer(std::move(answer)), saved_(TForm1::ChooseSend) {
    TForm1::ChooseSend = [this](QWidget*, TSendKind kind, TJobPort port, const QString&,
                                const QString&, const QStringList& history) {
      kinds.push_back(kind);
      ports.push_back(port);
      histories.push_back(history);
      return this->answer;
    };
  }
  ~TChosenSend() { TForm1::ChooseSend = saved_; }
  std::optional<TSendChoice> answer;
  std::vector<TSendKind> kinds;
  std::vector<TJobPort> ports;
  std::vector<QStringList> histories;

 private:
  decltype(TForm1::ChooseSend) saved_;
};

// A FIFO and a printer that reads it as bytes come, as a parallel job waits for.
class TReadFifo {
 public:
  explicit TReadFifo(const std::string& path) : path(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    reader_ = TUniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    thread_ = std::jthread([this](std::stop_token stop) {
      char buffer[4096];
      while (!stop.stop_requested()) {
        pollfd p{reader_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::read(reader_.Get(), buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        got_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // What came since the last call.
  std::string Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(got_, {});
  }
  const std::string path;

 private:
  TUniqueFd reader_;
  std::mutex mutex_;
  std::string got_;
  std::jthread thread_;  // last: it goes first
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(FormTest, AFileAndHexPairsReachThePtyAndTheFifoByteForByte) {
  UsePty();
  TReadFifo fifo(dir_ / "lp");
  form->ComboBox3->setEditText(QString::fromStdString(fifo.path));
  const std::string file = dir_ / "receipt.bin";
  WriteFile(file, kBinary);
  const struct {
    TSendKind kind;
    TJobPort port;
    QString text;
    std::string status;
  } cases[] = {
      {TSendKind::Hex, TJobPort::Com, kBinaryHex, pty.Link() + " sent hex bytes: 11 bytes"},
      {TSendKind::File, TJobPort::Com, QString::fromStdString(file),
       pty.Link() + " sent receipt.bin: 11 bytes"},
      {TSendKind::Hex, TJobPort::Lpt, kBinaryHex, fifo.path + " sent hex bytes: 11 bytes"},
      {TSendKind::File, TJobPort::Lpt, QString::fromStdString(file),
       fifo.path + " sent receipt.bin: 11 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TChosenSend chosen(TSendChoice{c.port, c.text});
    QTest::mouseClick(c.kind == TSendKind::File ? form->SendFileButton : form->SendHexButton,
                      Qt::LeftButton);
    ASSERT_EQ(chosen.kinds, std::vector<TSendKind>{c.kind});
    WaitForJobs();
    EXPECT_TRUE(StatusBecomes(c.status)) << Status();
    if (c.port == TJobPort::Com) {
      // The bytes as they are, then the printer is asked, as after any serial job.
      EXPECT_EQ(pty.Read(kBinary.size() + kStatusRequest.size()),
                kBinary + std::string(kStatusRequest));
      EXPECT_EQ(Extra(), "");
    } else {
      EXPECT_EQ(fifo.Take(), kBinary);
    }
  }
  EXPECT_TRUE(errors.empty());
  // The dialog starts with the port used last, and each kind has its own history.
  EXPECT_EQ(form->SendPort, TJobPort::Lpt);
  EXPECT_EQ(form->HexHistory, QStringList{kBinaryHex});
  EXPECT_EQ(form->FileHistory, QStringList{QString::fromStdString(file)});
}

TEST_F(FormTest, ABadHexDigitSendsNothingAndSaysWhereItIs) {
  UsePty();
  const struct {
    QString text;
    std::string error;
  } cases[] = {
      {"1B 4G 0A", "'G' at position 5 is no hex digit"},
      {"1B40 0", "The last pair lacks its second digit"},
      {"1B 4 0A", "' ' at position 5 is no hex digit"},
      {QString::fromUtf8("1B é0"), "'é' at position 4 is no hex digit"},
      {"  ", "No bytes to send: write them as hex pairs, such as 1B 40 0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    errors.clear();
    const std::string before = Status();
    EXPECT_FALSE(form->SendHex(TJobPort::Com, c.text));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].toStdString(), c.error);
    EXPECT_FALSE(JobRunning());
    EXPECT_EQ(Status(), before);

    // The dialog refuses it the same way and stays open to mend it.
    TSendDialog dialog(TSendKind::Hex, TJobPort::Com, "COM1", "LPT1", {}, form.get());
    dialog.show();
    dialog.Entry->setEditText(c.text);
    QTest::keyClick(dialog.Entry, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.Error->text().toStdString(), c.error);
    EXPECT_EQ(dialog.Error->accessibleName().toStdString(), c.error);
  }
  EXPECT_TRUE(form->HexHistory.isEmpty());
  EXPECT_EQ(Extra(), "");  // nothing reached the line

  // Mended, Enter sends it, to the port chosen; a line from the list is taken as it is.
  TSendDialog dialog(TSendKind::Hex, TJobPort::Com, "COM1", "LPT1", {"0A", "1B 40"}, form.get());
  dialog.show();
  EXPECT_EQ(dialog.Entry->count(), 2);
  dialog.Entry->setCurrentIndex(1);
  dialog.Parallel->click();
  QTest::keyClick(dialog.Entry, Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Choice().port, TJobPort::Lpt);
  EXPECT_EQ(dialog.Choice().text, "1B 40");
}

TEST_F(FormTest, APortThatRunsAJobRefusesASendAndKeepsItsJob) {
  // A FIFO whose reader never reads: the job waits for the printer to take its byte.
  const std::string lp = dir_ / "lp";
  ASSERT_EQ(::mkfifo(lp.c_str(), 0600), 0);
  const TUniqueFd reader(::open(lp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  form->ComboBox3->setEditText(QString::fromStdString(lp));
  ASSERT_TRUE(form->SendHex(TJobPort::Lpt, "41"));
  ASSERT_TRUE(JobRunning());
  const std::string file = dir_ / "receipt.bin";
  WriteFile(file, "B");
  EXPECT_FALSE(form->SendHex(TJobPort::Lpt, "42"));
  EXPECT_FALSE(form->SendFile(TJobPort::Lpt, QString::fromStdString(file)));
  ASSERT_EQ(errors.size(), 2u);
  for (const QString& error : errors)
    EXPECT_EQ(error.toStdString(),
              lp + " runs a job already: wait for its end, or cancel it with Esc");
  EXPECT_TRUE(JobRunning());  // the running job goes on
  EXPECT_EQ(form->HexHistory, QStringList{"41"});
  QTest::keyClick(form.get(), Qt::Key_Escape);
  WaitForJobs();
  EXPECT_TRUE(StatusBecomes(lp + " cancelled")) << Status();
  // The refused sends wrote nothing, and the cancelled job's byte, never read, was taken back.
  char got[8];
  EXPECT_EQ(::read(reader.Get(), got, sizeof got), 0);
}

TEST_F(FormTest, AFileThatCannotBeSentFailsTheJobSayingWhy) {
  UsePty();
  const std::string large = dir_ / "large.bin";
  {
    // Sparse: the size is there, the disk is not used.
    const TUniqueFd fd(::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(kSendFileLimit) + 1), 0);
  }
  const std::string locked = dir_ / "locked.bin";
  WriteFile(locked, "x");
  ::chmod(locked.c_str(), 0);
  const bool root = ::access(locked.c_str(), R_OK) == 0;
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {large, "The file is too large to send: " + std::to_string(kSendFileLimit + 1) +
                  " bytes, at most 64 MiB"},
      {dir_ / "gone.bin", "The file cannot be opened: No such file or directory"},
      {dir_.Path().string(), "Not a regular file: only a file's bytes can be sent"},
      {locked, "The file cannot be opened: Permission denied"},
  };
  for (const auto& c : cases) {
    if (root && c.path == locked) continue;  // root reads it anyway
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(form->SendFile(TJobPort::Com, QString::fromStdString(c.path)));
    WaitForJobs();
    const std::string name = std::filesystem::path(c.path).filename().string();
    EXPECT_TRUE(StatusBecomes(pty.Link() + " " + name + " send error")) << Status();
    EXPECT_EQ(form->Reason(), c.reason);
    EXPECT_EQ(form->Label1->accessibleDescription().toStdString(), c.reason);
  }
  EXPECT_EQ(Extra(), "");  // not a byte of them
}

TEST_F(FormTest, SendHistoriesKeepTheLatestTenAndSurviveARestart) {
  form.reset();
  TTempDir config;
  const QString file = QString::fromStdString(config / "kept.conf");
  {
    QSettings settings(file, QSettings::IniFormat);
    form = std::make_unique<TForm1>(nullptr, &settings);
    ASSERT_TRUE(WaitForOpen());
    for (int i = 0; i < 12; ++i) AddToHistory(form->HexHistory, QString("%1").arg(i, 2, 16));
    AddToHistory(form->HexHistory, " 3");  // again: to the top, once
    EXPECT_EQ(form->HexHistory.size(), kSendHistoryLength);
    EXPECT_EQ(form->HexHistory.front(), " 3");
    EXPECT_EQ(form->HexHistory.count(" 3"), 1);
    EXPECT_EQ(form->HexHistory.back(), " 2");
    form->FileHistory = {"/tmp/a.bin", "/tmp/b.bin"};
    form->SendPort = TJobPort::Lpt;
    const QStringList hex = form->HexHistory;
    form->close();
    form.reset();

    form = std::make_unique<TForm1>(nullptr, &settings);
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(WaitForOpen());
    EXPECT_EQ(form->HexHistory, hex);
    EXPECT_EQ(form->FileHistory, (QStringList{"/tmp/a.bin", "/tmp/b.bin"}));
    EXPECT_EQ(form->SendPort, TJobPort::Lpt);
    // The dialog is shown them, and the port, each kind its own.
    TChosenSend chosen;
    QTest::keyClick(form.get(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(form.get(), Qt::Key_H, Qt::ControlModifier);
    ASSERT_EQ(chosen.histories.size(), 2u);
    EXPECT_EQ(chosen.histories[0], form->FileHistory);
    EXPECT_EQ(chosen.histories[1], hex);
    EXPECT_EQ(chosen.ports, (std::vector<TJobPort>{TJobPort::Lpt, TJobPort::Lpt}));
    form->close();
    form.reset();
  }
  // --fresh clears the settings: the next window starts with empty lists.
  QSettings settings(file, QSettings::IniFormat);
  settings.clear();
  form = std::make_unique<TForm1>(nullptr, &settings);
  EXPECT_TRUE(form->HexHistory.isEmpty());
  EXPECT_TRUE(form->FileHistory.isEmpty());
  EXPECT_EQ(form->SendPort, TJobPort::Com);
}

TEST_F(FormTest, SendAndMonitorAreReachedByShortcutsFromAnyFieldAndSayWhichInTheirTips) {
  TChosenSend chosen;
  const struct {
    QPushButton* button;
    Qt::Key key;
    const char* name;
  } tools[] = {
      {form->SendFileButton, Qt::Key_O, "Send file"},
      {form->SendHexButton, Qt::Key_H, "Send hex bytes"},
      {form->MonitorButton, Qt::Key_M, "Link monitor"},
      {form->PlanButton, Qt::Key_P, "Test plan"},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(tool.button->accessibleName().toStdString(), tool.name);
    const QString keys = QKeySequence(Qt::CTRL | tool.key).toString(QKeySequence::NativeText);
    EXPECT_TRUE(tool.button->toolTip().contains(keys)) << tool.button->toolTip().toStdString();
    EXPECT_EQ(tool.button->accessibleDescription(), tool.button->toolTip());
    // Beside the title, clear of every control of the design.
    for (QWidget* other :
         {static_cast<QWidget*>(form->Label4), static_cast<QWidget*>(form->GroupBox1)})
      EXPECT_FALSE(tool.button->geometry().intersects(other->geometry()));
    for (const auto& next : tools) {
      if (next.button != tool.button) {
        EXPECT_FALSE(tool.button->geometry().intersects(next.button->geometry())) << next.name;
      }
    }
  }
  // From the text and from a chooser's typed text alike.
  for (QWidget* field :
       {static_cast<QWidget*>(form->Memo1), static_cast<QWidget*>(form->ComboBox1->lineEdit())}) {
    field->setFocus();
    const std::string memo = form->MemoBytes();
    const QString serial = form->ComboBox1->currentText();
    QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_H, Qt::ControlModifier);
    EXPECT_EQ(form->MemoBytes(), memo);  // the keys typed nothing
    EXPECT_EQ(form->ComboBox1->currentText(), serial);
  }
  EXPECT_EQ(chosen.kinds, (std::vector<TSendKind>{TSendKind::File, TSendKind::Hex, TSendKind::File,
                                                  TSendKind::Hex}));
  ASSERT_EQ(form->Monitor, nullptr);  // nothing is built, and no link is watched, until asked
  EXPECT_FALSE(LinkTapped());
  form->Memo1->setFocus();
  QTest::keyClick(form->Memo1, Qt::Key_M, Qt::ControlModifier);
  ASSERT_NE(form->Monitor, nullptr);
  EXPECT_TRUE(form->Monitor->isVisible());
  EXPECT_TRUE(LinkTapped());
  form->Monitor->close();
  EXPECT_FALSE(LinkTapped());  // a closed monitor costs the links nothing
  QTest::mouseClick(form->MonitorButton, Qt::LeftButton);
  EXPECT_TRUE(form->Monitor->isVisible());
  EXPECT_TRUE(LinkTapped());
  form->close();  // the main window takes the monitor with it
  EXPECT_FALSE(form->Monitor->isVisible());
  EXPECT_FALSE(LinkTapped());
}

}  // namespace
