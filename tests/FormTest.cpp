// The window: its layout, the serial chooser handler, the six single jobs driven by clicks and
// keys, and the reading rules of the memo and the spin fields.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CodeSet.h"
#include "DeviceLists.h"
#include "FormFixture.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PrinterAsk.h"
#include "PrinterStatus.h"
#include "SignalClose.h"
#include "SoakLine.h"

namespace {

const std::string kKick("\x1b\x70\x00\x3c\xff", 5);
// A serial job asks the printer its state when it is done; a kick watches the drawer.
const std::string kAsk(kStatusRequest);
const std::string kAskDrawer(kDrawerRequest);

std::string Batch(std::string header, int n, const std::string& text) {
  for (int i = 2; i <= n; ++i) header += NumberedLine(i, text);
  return header;
}

// ---- layout ----

TEST_F(FormTest, ControlsSitWhereTheDesignPutsThem) {
  struct Place {
    const char* name;
    const char* parent;
    QRect rect;
    const char* text;  // caption, title or edit text; nullptr where there is none
  };
  const Place places[] = {
      {"Label4", "TForm1", {136, 8, 209, 19}, "Vantrel Print Demo"},
      {"GroupBox1", "TForm1", {8, 32, 481, 49}, "Port Setup"},
      {"Label3", "GroupBox1", {8, 24, 36, 12}, "Serial"},
      {"ComboBox1", "GroupBox1", {48, 20, 57, 20}, "COM1"},
      {"ComboBox2", "GroupBox1", {112, 20, 73, 20}, "9600"},
      {"Label6", "GroupBox1", {272, 24, 78, 12}, "Parallel Port"},
      {"ComboBox3", "GroupBox1", {360, 20, 57, 20}, "LPT1"},
      {"GroupBox2", "TForm1", {8, 88, 481, 57}, "Print sting"},
      {"Memo1", "GroupBox2", {2, 14, 477, 41}, nullptr},
      {"GroupBox4", "TForm1", {8, 152, 209, 105}, "ROW"},
      {"Button1", "GroupBox4", {3, 24, 100, 25}, "COM Open Box"},
      {"BitBtn1", "GroupBox4", {3, 64, 100, 25}, "&S COM Print"},
      {"Button2", "GroupBox4", {105, 24, 100, 25}, "LPT Open Box"},
      {"BitBtn3", "GroupBox4", {105, 64, 100, 25}, "&P LPT Print"},
      {"GroupBox3", "TForm1", {224, 152, 265, 105}, "Some Row"},
      {"Label2", "GroupBox3", {8, 24, 24, 12}, "line"},
      {"SpinEdit1", "GroupBox3", {38, 20, 50, 21}, nullptr},
      {"Label5", "GroupBox3", {8, 52, 28, 12}, "Sec"},  // the design's 18 cut its "c"
      {"SpinEdit2", "GroupBox3", {38, 48, 50, 21}, nullptr},
      {"BitBtn5", "GroupBox3", {94, 18, 80, 25}, "&1 COM Print"},
      {"BitBtn4", "GroupBox3", {176, 18, 80, 25}, "&2 LPT Print"},
      {"BitBtn7", "GroupBox3", {94, 46, 110, 25}, "COM Print"},
      {"BitBtn6", "GroupBox3", {94, 72, 110, 25}, "LPT Print"},
      {"BitBtn2", "TForm1", {376, 272, 107, 25}, "&Quit"},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    auto* w = form->findChild<QWidget*>(p.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget()->objectName().toStdString(), p.parent);
    EXPECT_EQ(w->geometry(), p.rect);
    if (!p.text) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
    if (auto* box = qobject_cast<QGroupBox*>(w)) text = box->title();
    if (auto* combo = qobject_cast<QComboBox*>(w)) text = combo->currentText();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
    EXPECT_EQ(text.toStdString(), p.text);
  }
  // The status line starts at its place and grows with its text.
  EXPECT_EQ(form->Label1->pos(), QPoint(8, 272));
  EXPECT_EQ(form->Label1->parentWidget(), form.get());

  EXPECT_EQ(form->windowTitle().toStdString(), "Vantrel Print Demo(V1.1)");
  EXPECT_EQ(form->size(), QSize(495, 302));
  // It may grow (see FormLineTest), never shrink below the design.
  EXPECT_EQ(form->minimumSize(), QSize(495, 302));
  const Qt::WindowFlags flags = form->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);

  EXPECT_EQ(form->font().family().toStdString(), "宋体");
  EXPECT_EQ(QFontInfo(form->Memo1->font()).pixelSize(), 12);
  EXPECT_EQ(QFontInfo(form->Label4->font()).pixelSize(), 19);
  EXPECT_TRUE(form->Label4->font().bold());
  EXPECT_EQ(form->Label4->palette().color(QPalette::WindowText), QColor(0, 0, 128));
  EXPECT_EQ(form->Label1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

TEST_F(FormTest, ChoosersListsSpinFieldsAndButtonKinds) {
  const auto items = [](QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
    return out;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(items(form->ComboBox1), (List{"COM1", "COM2", "COM3", "COM4"}));
  EXPECT_EQ(items(form->ComboBox2), (List{"115200", "57600", "38400", "19200", "9600", "4800",
                                          "2400", "1200", "600", "300"}));
  EXPECT_EQ(form->ComboBox2->currentText(), "9600");
  EXPECT_EQ(items(form->ComboBox3), (List{"LPT1", "LPT2"}));
  for (QComboBox* box :
       std::initializer_list<QComboBox*>{form->ComboBox1, form->ComboBox2, form->ComboBox3}) {
    EXPECT_TRUE(box->isEditable());
    EXPECT_EQ(box->completer(), nullptr);
  }
  for (TSpinEdit* spin : {form->SpinEdit1, form->SpinEdit2}) {
    EXPECT_EQ(spin->value(), 20);
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 999999);
  }
  EXPECT_EQ(form->LineCount(), 20);
  EXPECT_EQ(form->IntervalSec(), 20);
  EXPECT_EQ(form->LptName(), "LPT1");

  EXPECT_EQ(form->BitBtn6->kind(), TBitBtn::bkAll);
  EXPECT_EQ(form->BitBtn7->kind(), TBitBtn::bkAll);
  EXPECT_EQ(form->BitBtn2->kind(), TBitBtn::bkClose);
  EXPECT_FALSE(form->BitBtn1->icon().isNull());  // the arrows
  EXPECT_FALSE(form->BitBtn3->icon().isNull());
  EXPECT_TRUE(form->BitBtn4->icon().isNull());
  EXPECT_TRUE(form->BitBtn5->icon().isNull());

  // Tab order: the choosers, the memo, the left group, then the right group with BitBtn6
  // before BitBtn7, then Quit.
  const std::vector<std::string> order = {
      "ComboBox1", "ComboBox2", "ComboBox3", "Memo1",   "Button1", "BitBtn1", "Button2", "BitBtn3",
      "SpinEdit1", "SpinEdit2", "BitBtn5",   "BitBtn4", "BitBtn6", "BitBtn7", "BitBtn2"};
  std::vector<std::string> chain;
  for (QWidget* w = form->nextInFocusChain(); w != form.get(); w = w->nextInFocusChain()) {
    const std::string name = w->objectName().toStdString();
    if (std::find(order.begin(), order.end(), name) != order.end()) chain.push_back(name);
  }
  EXPECT_EQ(chain, order);
}

TEST_F(FormTest, StartsWithTheOpenErrorOfAMissingCom1) {
  // /dev/ttyS0 is /dev/null here, which is no serial port.
  EXPECT_EQ(Status(), "COM1 9600,n,8,1 open error");
  EXPECT_FALSE(form->Comm1.IsOpen());
  EXPECT_TRUE(errors.empty());
}

// ---- serial chooser ----

TEST_F(FormTest, ATypedNameIsOpenedOnceTypingPausesAndNoPrefixOfItOnTheWay) {
  // Prefixes of the name being typed that are ports: p, po, por and port, beside the name.
  TTestPty p, po, por;
  const std::pair<const char*, const TTestPty*> prefixes[] = {
      {"p", &p}, {"po", &po}, {"por", &por}};
  for (const auto& [name, prefix] : prefixes) {
    std::filesystem::create_symlink(prefix->Device(), pty.Dir() / name);
  }
  // In packet mode a master hears of a flush or a change of flow control on its slave: what
  // an open and a close of the port do.
  for (const TTestPty* each : {&p, &po, &por, &pty}) {
    int on = 1;
    ASSERT_EQ(::ioctl(each->Master(), TIOCPKT, &on), 0);
  }
  TStderrCapture stderrLines;
  const std::string typed = pty.Link() + "X";  // no such device
  form->ComboBox1->setFocus();
  form->ComboBox1->lineEdit()->selectAll();
  QTest::keyClicks(form->ComboBox1, QString::fromStdString(typed));
  EXPECT_EQ(Status(), "COM1 9600,n,8,1 open error");  // nothing taken while typing
  ASSERT_TRUE(StatusBecomes(typed + " 9600,n,8,1 open error"));
  EXPECT_EQ(stderrLines.Lines(pty.Dir().Path().string()).size(), 1u);
  for (const TTestPty* each : {&p, &po, &por, &pty}) {
    pollfd heard{each->Master(), POLLIN | POLLPRI, 0};
    EXPECT_EQ(::poll(&heard, 1, 0), 0) << "a prefix was opened";
  }

  // Enter takes the text at once, and so do the focus leaving a field and a serial job.
  form->ComboBox1->lineEdit()->selectAll();
  QTest::keyClicks(form->ComboBox1, QString::fromStdString(pty.Link()));
  QTest::keyClick(form->ComboBox1, Qt::Key_Return);
  EXPECT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 9600,n,8,1 is open");
  form->ComboBox2->setFocus();
  form->ComboBox2->lineEdit()->selectAll();
  QTest::keyClicks(form->ComboBox2, "4800");
  form->Memo1->setFocus();
  EXPECT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 4800,n,8,1 is open");
  // Choosing from the list reopens at once, shown as the text stands.
  form->ComboBox2->setCurrentIndex(0);
  EXPECT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 115200,n,8,1 is open");
  EXPECT_TRUE(form->Comm1.IsOpen());
  TTestPty other;
  form->ComboBox1->setFocus();
  form->ComboBox1->lineEdit()->selectAll();
  QTest::keyClicks(form->ComboBox1, QString::fromStdString(other.Link()));
  form->BitBtn1->click();      // as through its accelerator: the focus stays in the field
  EXPECT_TRUE(WaitForOpen());  // the job starts once the port is open
  EXPECT_EQ(other.Read(6), "abc\r\n\n");
}

TEST_F(FormTest, ABaudThatIsNotANumberClosesThePortAndGivesOneErrorBox) {
  UsePty();
  // The box stays up as long as a person reads it: the port's link checks run meanwhile.
  TForm1::ShowError = [this](QWidget*, const QString& message) {
    errors.push_back(message);
    QTest::qWait(3 * TDeviceLists::kLinkCheckMs);
  };
  form->ComboBox2->setFocus();
  form->ComboBox2->lineEdit()->selectAll();
  QTest::keyClicks(form->ComboBox2, "96x");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.empty(); }, 10'000));
  EXPECT_EQ(errors[0].toStdString(), "'96x' is not a valid integer value");
  EXPECT_TRUE(WaitForOpen());
  EXPECT_FALSE(form->Comm1.IsOpen());
  // The box is the report: the status line and its reason stay as they were.
  EXPECT_EQ(Status(), pty.Link() + " 9600,n,8,1 is open");
  EXPECT_EQ(form->Label1->accessibleDescription().toStdString(), "");
  form->Memo1->setFocus();  // leaving the field does not report it again
  EXPECT_EQ(errors.size(), 1u);
  TForm1::ShowError = [this](QWidget*, const QString& message) { errors.push_back(message); };

  // Other texts that are no 32-bit whole number, each reported once.
  errors.clear();
  const std::vector<std::string> bad = {"",           " 9600", "9600 ", "99999999999",
                                        "2147483648", "+",     "0x10",  "1e3",
                                        "7",          "49",    "-9600", "4000001"};
  for (const std::string& text : bad) form->ComboBox2->setEditText(QString::fromStdString(text));
  ASSERT_EQ(errors.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_EQ(errors[i].toStdString(), "'" + bad[i] + "' is not a valid integer value");
  // A sign is allowed: the status shows the text as typed.
  form->ComboBox2->setEditText("+9600");
  EXPECT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " +9600,n,8,1 is open");
}

// ---- the serial port's open, off the window's thread ----

// A window that waits for an open stalls for good; a busy machine pauses its event loop for a
// fraction of this.
constexpr auto kWindowStall = 3s;

// How late a 5 ms timer of the window ran at worst, and every status line it saw, while this
// lives: the window's thread is measured from the event loop it would stall.
class TWindowWatch {
 public:
  explicit TWindowWatch(const QLabel* status) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this, status] {
      const auto now = std::chrono::steady_clock::now();
      worst_ = std::max(worst_, now - last_);
      last_ = now;
      if (shown_.empty() || shown_.back() != status->text().toStdString())
        shown_.push_back(status->text().toStdString());
    });
    timer_.start(5);
  }
  std::chrono::milliseconds Worst() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst_);
  }
  const std::vector<std::string>& Shown() const { return shown_; }

 private:
  QTimer timer_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration worst_{};
  std::vector<std::string> shown_;
};

TEST_F(FormTest, ALockFolderHoldingAFifoRefusesThePortNamingItAndTheWindowNeverWaits) {
  TLockFolder locks;
  const std::string fifo = locks / "LCK..port";  // the lock of the name as typed
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  TWindowWatch watch(form->Label1);
  form->ComboBox1->setEditText(QString::fromStdString(pty.Link()));
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 9600,n,8,1 open error");
  EXPECT_EQ(form->Label1->toolTip().toStdString(),
            "Busy: the lock file " + fifo +
                " names no owner this program can read; remove it if no program uses the port");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_LT(watch.Worst(), kWindowStall);
}

TEST_F(FormTest, TheOpenRunsOffTheWindowsThreadAndTheNewestChoiceWins) {
  // The open of the first pty is held on its thread until released.
  TOpenHold hold(pty.Link());
  TTestPty second;
  TWindowWatch watch(form->Label1);
  form->ComboBox1->setEditText(QString::fromStdString(pty.Link()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hold.held == 1; }, 10'000));
  // The window goes on: a job clicked now waits for the port, and can be cancelled.
  QTest::qWait(200);
  EXPECT_TRUE(form->Opening());
  EXPECT_EQ(Status(), "COM1 9600,n,8,1 open error");
  form->BitBtn1->click();
  EXPECT_EQ(form->BitBtn1->text(), "Cancel");
  EXPECT_FALSE(form->Button1->isEnabled());
  form->BitBtn1->click();
  EXPECT_FALSE(JobRunning());

  // Another choice made meanwhile is the one opened; the held one's outcome is never shown.
  form->ComboBox1->setEditText(QString::fromStdString(second.Link()));
  form->BitBtn1->click();  // waits for the newest choice
  hold.Release();
  ASSERT_TRUE(WaitForOpen());
  EXPECT_TRUE(WaitForJobs());
  EXPECT_EQ(second.Read(6), "abc\r\n\n");
  EXPECT_EQ(Extra(), "");  // the held pty got nothing
  EXPECT_EQ(
      std::count(watch.Shown().begin(), watch.Shown().end(), pty.Link() + " 9600,n,8,1 is open"),
      0);
  EXPECT_NE(
      std::find(watch.Shown().begin(), watch.Shown().end(), second.Link() + " 9600,n,8,1 is open"),
      watch.Shown().end());
  EXPECT_LT(watch.Worst(), kWindowStall);
}

// ---- serial jobs ----

TEST_F(FormTest, SerialJobsPutTheirBytesOnTheLine) {
  struct Case {
    const char* button;
    std::string bytes, status;
  };
  UsePty();
  form->SpinEdit1->setValue(3);
  const Case cases[] = {
      {"Button1", kKick + kAskDrawer, "Send openbox"},
      {"BitBtn1", "abc\r\n\n" + kAsk, "Send ok!abc\r\n"},
      {"BitBtn5", Batch(ComBatchHeader(), 3, "abc\r\n") + kAsk, "NO3:SENDabc\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Click(c.button);
    EXPECT_EQ(Status(), c.status);  // shown by the time the click returns
    EXPECT_EQ(pty.Read(c.bytes.size()), c.bytes);
    EXPECT_EQ(Extra(), "");
  }
}

// The drawer watch after a kick holds no port: a batch clicked while it asks goes out at once,
// not once the watch is over, and ends it. Its asks come before the batch, none after, and it
// writes no late status over the batch's.
TEST_F(FormTest, ABatchRightAfterAKickGoesBeforeTheDrawerWatch) {
  TAnsweringPrinter printer(pty, [](int) -> std::optional<unsigned char> { return 0x12; });
  UsePty();
  form->SpinEdit1->setValue(3);
  const std::string batch = Batch(ComBatchHeader(), 3, "abc\r\n");
  const auto kicked = std::chrono::steady_clock::now();
  QTest::mouseClick(Button("Button1"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Button("BitBtn5")->isEnabled(); }, 10'000));
  QTest::mouseClick(Button("BitBtn5"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return printer.Received().find(ComBatchHeader()) != std::string::npos; }, 10'000));
  // The watch alone lasts kDrawerWatch; the kick and the first line take a few milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - kicked, kDrawerWatch);
  ASSERT_TRUE(WaitForJobs());
  EXPECT_TRUE(StatusBecomes("NO3:SENDabc\r\n"));
  QTest::qWait(static_cast<int>((kDrawerWatch + kAnswerMargin).count()));  // the watch's time

  std::string got = printer.Received();
  ASSERT_EQ(got.substr(0, kKick.size()), kKick);
  got.erase(0, kKick.size());
  while (got.compare(0, kAskDrawer.size(), kAskDrawer) == 0 &&
         got.compare(0, kAsk.size(), kAsk) != 0)
    got.erase(0, kAskDrawer.size());
  EXPECT_EQ(got, batch + kAsk);
  EXPECT_EQ(Status(), "NO3:SENDabc\r\n");
}

TEST_F(FormTest, AcceleratorsDoWhatTheirClicksDo) {
  // An accelerator presses its button and clicks it a moment later, as on screen.
  UsePty();
  const std::string file = UseFile();
  QTest::keyClick(form.get(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(StatusBecomes("Send ok!abc\r\n"));
  WaitForJobs();
  EXPECT_EQ(pty.Read(6 + kAsk.size()), "abc\r\n\n" + kAsk);

  QTest::keyClick(form.get(), Qt::Key_P, Qt::AltModifier);
  EXPECT_TRUE(StatusBecomes(file + " data send"));
  WaitForJobs();
  EXPECT_EQ(ReadFile(file), "abc\r\n\n");

  form->SpinEdit1->setValue(2);
  QTest::keyClick(form.get(), Qt::Key_1, Qt::AltModifier);
  EXPECT_TRUE(StatusBecomes("NO2:SENDabc\r\n"));
  WaitForJobs();
  const std::string batch = Batch(ComBatchHeader(), 2, "abc\r\n") + kAsk;
  EXPECT_EQ(pty.Read(batch.size()), batch);

  Click("Button1");  // a different status, so that the next one is seen to arrive
  QTest::keyClick(form.get(), Qt::Key_2, Qt::AltModifier);
  EXPECT_TRUE(StatusBecomes("NO2:SENDabc\r\n"));
  WaitForJobs();
  EXPECT_EQ(ReadFile(file), Batch(LptBatchHeader(), 2, "abc\r\n"));
  EXPECT_EQ(pty.Read(5 + kAskDrawer.size()), kKick + kAskDrawer);
  EXPECT_EQ(Extra(), "");

  QTest::keyClick(form.get(), Qt::Key_Q, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000));
  EXPECT_FALSE(form->Comm1.IsOpen());  // closing closed the port
}

// The status line wraps left of the printer's state, below the totals line and above the
// window's edge; a text too long for two lines keeps its start and its outcome, and the tooltip
// has it whole.
TEST_F(FormTest, TheStatusLineKeepsItsStartAndItsOutcomeInView) {
  const QRect area(8, 272, 268, 300 - 272);
  const auto expectInArea = [&] {
    const QRect shown(form->Label1->pos(),
                      QSize(form->Label1->width(), form->Label1->LinesHeight()));
    EXPECT_TRUE(area.contains(shown))
        << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
    EXPECT_FALSE(form->Label1->geometry().intersects(form->BitBtn2->geometry()));
    EXPECT_FALSE(form->Label1->geometry().intersects(form->Indicator->geometry()));
    EXPECT_FALSE(form->Label1->geometry().intersects(form->SoakLine->geometry()));
  };
  // One line sits where the design puts it.
  EXPECT_EQ(Status(), "COM1 9600,n,8,1 open error");
  EXPECT_EQ(form->Label1->ShownLines(), QStringList{"COM1 9600,n,8,1 open error"});
  EXPECT_EQ(form->Label1->pos(), QPoint(8, 272));
  expectInArea();

  form->Memo1->setPlainText(QString::fromStdString(DefaultPrintText()).remove(u'\r'));
  form->SpinEdit1->setValue(20);
  Click("BitBtn5");  // the port is closed
  const QString whole = QString::fromStdString("NO20:" + DefaultPrintText() + "data error");
  ASSERT_EQ(form->Label1->text(), whole);
  const QStringList lines = form->Label1->ShownLines();
  ASSERT_LE(lines.size(), TStatusLabel::kMaxLines);
  EXPECT_TRUE(lines.front().startsWith("NO20:add printer")) << lines.front().toStdString();
  EXPECT_EQ(lines.back(), "data error");
  EXPECT_TRUE(lines.join("").contains(u'\u2026'));
  EXPECT_TRUE(form->Label1->Elided());
  expectInArea();
  EXPECT_TRUE(form->Label1->toolTip().startsWith(whole)) << form->Label1->toolTip().toStdString();
  EXPECT_TRUE(form->Label1->toolTip().endsWith(form->Label1->accessibleDescription()));

  // A short one again: back in its place, nothing left out.
  form->SpinEdit1->setValue(1);
  form->Memo1->setPlainText("abc\n");
  Click("BitBtn5");
  EXPECT_EQ(Status(), "NO1:abc\r\ndata error");
  EXPECT_EQ(form->Label1->ShownLines(), (QStringList{"NO1:abc", "data error"}));
  EXPECT_FALSE(form->Label1->Elided());
  EXPECT_EQ(form->Label1->pos(), QPoint(8, 272));
  EXPECT_EQ(form->Label1->toolTip(), form->Label1->accessibleDescription());
}

// Wrapping keeps every character of a text that fits and both ends of one that does not, for
// any text: long words, many short lines, characters beyond 16 bits.
TEST(WrappedLines, KeepBothEndsOfWhatDoesNotFit) {
  QFont font(QStringLiteral("宋体"));
  font.setPixelSize(12);
  const QString wide = QString(200, u'w');
  const QString emoji = QString::fromUtf8("\xF0\x9F\x96\xA8");  // outside the BMP
  const struct {
    QString text;
    bool elided;
  } cases[] = {
      {"COM1 9600,n,8,1 is open", false},
      {"Send ok!ab\r\ncd\r\n", false},
      {"NO3:" + wide + "data error", true},
      {"NO9:a\r\nb\r\nc\r\nd\r\ne\r\ndata error", true},
      {"NO9:" + emoji.repeated(150) + "\r\ndata error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    bool elided = !c.elided;
    const QStringList lines = WrappedLines(c.text, font, 268, TStatusLabel::kMaxLines, &elided);
    EXPECT_EQ(elided, c.elided);
    ASSERT_LE(lines.size(), TStatusLabel::kMaxLines);
    ASSERT_FALSE(lines.isEmpty());
    // The lines hold the text without its breaks, or its two ends around the ellipsis.
    const QString plain = QString(c.text).remove(u'\r').remove(u'\n');
    const QString joined = lines.join("");
    if (!c.elided) {
      EXPECT_EQ(joined, plain);
      continue;
    }
    const qsizetype cut = joined.indexOf(u'\u2026');
    ASSERT_GT(cut, 3);
    EXPECT_TRUE(plain.startsWith(joined.left(cut)));
    EXPECT_TRUE(plain.endsWith(joined.mid(cut + 1)));
    EXPECT_TRUE(joined.endsWith("data error"));
    for (const QString& line : lines) {
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(line.trimmed()), 268);
      EXPECT_FALSE(line.isEmpty() || line.back().isHighSurrogate());
    }
  }
}

// Each job button says what it sends and where.
TEST_F(FormTest, JobButtonsSayWhatTheySendAndWhere) {
  const std::pair<const char*, const char*> tips[] = {
      {"Button1", "Opens the cash drawer through the serial port"},
      {"BitBtn1", "Sends the text once to the serial port"},
      {"BitBtn5", "Sends \"line\" numbered copies of the text to the serial port"},
      {"BitBtn7",
       "Sends a numbered batch to the serial port every \"Sec\" seconds until clicked again"},
      {"Button2", "Opens the cash drawer through the parallel device"},
      {"BitBtn3", "Sends the text once to the parallel device"},
      {"BitBtn4", "Sends \"line\" numbered copies of the text to the parallel device"},
      {"BitBtn6",
       "Sends a numbered batch to the parallel device every \"Sec\" seconds until clicked again"},
  };
  for (const auto& [name, tip] : tips) EXPECT_EQ(Button(name)->toolTip().toStdString(), tip);
}

TEST_F(FormTest, ClosedSerialPortGivesTheFailureTexts) {
  ASSERT_FALSE(form->Comm1.IsOpen());
  Click("Button1");
  EXPECT_EQ(Status(), "Openbox error");
  Click("BitBtn1");
  EXPECT_EQ(Status(), "abc\r\nSend Error!");
  form->SpinEdit1->setValue(3);
  Click("BitBtn5");
  EXPECT_EQ(Status(), "NO3:abc\r\ndata error");
  // A batch of one is its header alone; that it was not queued is said, not kept quiet.
  form->SpinEdit1->setValue(1);
  Click("Button1");
  Click("BitBtn5");
  EXPECT_EQ(Status(), "NO1:abc\r\ndata error");
}

// ---- parallel jobs ----

TEST_F(FormTest, ParallelJobsLeaveExactlyTheirBytes) {
  struct Case {
    const char* button;
    std::string bytes, status;  // status: after D
  };
  const std::string file = UseFile();
  form->SpinEdit1->setValue(3);
  const Case cases[] = {
      {"Button2", kKick, " data send"},
      {"BitBtn3", "abc\r\n\n", " data send"},
      {"BitBtn4", Batch(LptBatchHeader(), 3, "abc\r\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    std::ofstream(file, std::ios::binary) << "left over from before";
    Click(c.button);
    EXPECT_EQ(ReadFile(file), c.bytes);
    EXPECT_EQ(Status(), c.status.empty() ? "NO3:SENDabc\r\n" : file + c.status);
  }
}

TEST_F(FormTest, MissingParallelDeviceGivesTheFailureTexts) {
  const std::string d = UseFile("no-such-folder/lp");
  Click("Button2");
  EXPECT_EQ(Status(), d + " data send error");
  Click("Button1");
  Click("BitBtn3");
  EXPECT_EQ(Status(), d + " data send error");
  Click("BitBtn4");
  EXPECT_EQ(Status(), d + " data error");
}

TEST_F(FormTest, TheStatusTooltipSaysWhyTheLastActionFailed) {
  const auto reason = [&] { return form->Label1->toolTip().toStdString(); };
  // COM1 is /dev/null here: a device, but no terminal.
  EXPECT_EQ(reason(), "Not a serial port");
  EXPECT_EQ(form->Label1->accessibleDescription().toStdString(), "Not a serial port");
  UsePty();
  // A success clears it; the tooltip tells what an 8N1 printer makes of the first line.
  EXPECT_EQ(form->Label1->accessibleDescription().toStdString(), "");
  EXPECT_EQ(reason().rfind("Until a line is chosen", 0), 0u) << reason();

  UseFile("no-such-folder/lp");
  Click("Button2");
  EXPECT_EQ(reason(), "No such folder");
  UseFile();
  Click("Button2");
  EXPECT_EQ(reason(), "");

  // Named by what they choose and by their labels, not by their text or group.
  const std::vector<std::pair<QWidget*, const char*>> names = {{form->ComboBox1, "Serial port"},
                                                               {form->ComboBox2, "Baud rate"},
                                                               {form->ComboBox3, "Parallel port"},
                                                               {form->SpinEdit1, "line"},
                                                               {form->SpinEdit2, "Sec"}};
  for (const auto& [widget, name] : names) EXPECT_EQ(widget->accessibleName().toStdString(), name);
}

// ---- reading rules ----

TEST_F(FormTest, MemoGivesHardBreaksAsCrLfAndNothingForWrapping) {
  UsePty();
  // Emptied: the text job is LF alone.
  form->Memo1->setFocus();
  QTest::keyClick(form->Memo1, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(form->Memo1, Qt::Key_Delete);
  EXPECT_EQ(form->PrintText(), "");
  Click("BitBtn1");
  EXPECT_EQ(pty.Read(1 + kAsk.size()), "\n" + kAsk);
  EXPECT_EQ(Extra(), "");
  EXPECT_EQ(Status(), "Send ok!");

  // Two lines typed with Enter between them.
  QTest::keyClicks(form->Memo1, "ab");
  QTest::keyClick(form->Memo1, Qt::Key_Return);
  QTest::keyClicks(form->Memo1, "cd");
  Click("BitBtn1");
  EXPECT_EQ(pty.Read(7 + kAsk.size()), "ab\r\ncd\n" + kAsk);
  EXPECT_EQ(Status(), "Send ok!ab\r\ncd");
  EXPECT_GE(form->Label1->height(), 2 * 12);  // the status line shows both lines

  // One long line wraps on screen but stays one line.
  const std::string line(400, 'w');
  form->Memo1->setPlainText(QString::fromStdString(line));
  const QTextBlock block = form->Memo1->document()->firstBlock();
  ASSERT_TRUE(QTest::qWaitFor([&] { return block.layout()->lineCount() > 1; }, 5000));
  EXPECT_EQ(form->PrintText(), line);
}

TEST_F(FormTest, TextGoesOutInTheCodePageAndComesBackIntoTheStatusLine) {
  const std::string saved = CodePage();
  SetCodePage("CP936");
  UsePty();
  form->Memo1->setPlainText(QStringLiteral("中文한"));  // the page has no Hangul
  EXPECT_EQ(form->PrintText(), "\xd6\xd0\xce\xc4?");
  Click("BitBtn1");
  EXPECT_EQ(pty.Read(6 + kAsk.size()), "\xd6\xd0\xce\xc4?\n" + kAsk);
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Send ok!中文?"));
  SetCodePage(saved);
}

TEST_F(FormTest, SpinFieldsReadTheirTextAndClampWhenLeft) {
  // Replaces the field's text by typing, as an operator would.
  const auto type = [](TSpinEdit* spin, const char* text) {
    spin->setFocus();
    QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(spin, text);
  };
  TSpinEdit* line = form->SpinEdit1;
  type(line, "abc");
  EXPECT_EQ(line->value(), 1);
  EXPECT_EQ(form->LineCount(), 1);
  type(line, "0");
  EXPECT_EQ(line->value(), 0);
  EXPECT_EQ(form->LineCount(), 0);  // a job now would see 0
  form->ComboBox3->setFocus();
  EXPECT_EQ(line->text().toStdString(), "1");
  EXPECT_EQ(form->LineCount(), 1);

  type(line, "1234567");
  EXPECT_EQ(form->LineCount(), 1234567);
  form->Memo1->setFocus();
  EXPECT_EQ(line->text().toStdString(), "999999");
  EXPECT_EQ(form->LineCount(), 999999);

  // Beyond 32 bits the nearest 32-bit value, never an overflow.
  struct Case {
    const char* text;
    std::int32_t value;
  };
  for (const Case& c : {Case{"2147483647", 2147483647}, Case{"2147483648", 2147483647},
                        Case{"99999999999999999999999", 2147483647},
                        Case{"-99999999999", -2147483647 - 1}, Case{"+12", 12}}) {
    type(line, c.text);
    EXPECT_EQ(form->LineCount(), c.value) << c.text;
  }
  EXPECT_EQ(ParseWholeNumber(u"2147483648"), std::nullopt);  // a baud rate stays strict

  // The arrows step within the range; "Sec" feeds S the same way.
  TSpinEdit* sec = form->SpinEdit2;
  type(sec, "5");
  QTest::keyClick(sec, Qt::Key_Up);
  EXPECT_EQ(form->IntervalSec(), 6);
  type(sec, "1");
  QTest::keyClick(sec, Qt::Key_Down);
  EXPECT_EQ(sec->text().toStdString(), "1");
  EXPECT_EQ(form->IntervalSec(), 1);
}

TEST_F(FormTest, DestroyingAShownWindowTouchesNoStateThatIsGone) {
  // Destroying a shown window moves the focus out of the spin field, which pulls its value
  // into the range and reports it: the sanitizers catch a report that reaches the form state.
  form->SpinEdit1->setFocus();
  QTest::keyClick(form->SpinEdit1, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(form->SpinEdit1, "0");
  ASSERT_TRUE(form->SpinEdit1->hasFocus());
  form.reset();
  EXPECT_EQ(Form1, nullptr);
}

// A logout (SIGHUP), a kill (SIGTERM) and Ctrl+C (SIGINT) end the program as closing the window
// does: the port gets its settings back.
TEST_F(FormTest, TerminatingSignalsCloseTheWindowAndRestoreThePort) {
  const auto canonical = [&] {
    termios t{};
    EXPECT_EQ(::tcgetattr(pty.Slave(), &t), 0);
    return (t.c_lflag & ICANON) != 0;
  };
  ASSERT_TRUE(canonical());
  for (const int signal : TCloseOnSignals::kSignals) {
    SCOPED_TRACE(signal);
    form = std::make_unique<TForm1>();
    new TCloseOnSignals(*form);  // owned by the window
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    UsePty();
    ASSERT_FALSE(canonical());
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10'000));
    EXPECT_FALSE(form->Comm1.IsOpen());
    EXPECT_TRUE(canonical());
  }
}

}  // namespace
