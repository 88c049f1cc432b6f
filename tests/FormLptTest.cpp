// The single jobs of the window: they run off its thread, their button cancels them, and what a
// person does while one runs never fires later.

#include <fcntl.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

#include "CodeSet.h"
#include "DeviceLists.h"
#include "FormFixture.h"
#include "LinkPolicy.h"
#include "Payloads.h"

namespace {

// A FIFO whose reader never reads: a printer that takes nothing.
struct TStalledFifo {
  explicit TStalledFifo(const std::string& path) : path(path) {
    if (::mkfifo(path.c_str(), 0600) == 0)
      reader = TUniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  std::string Drain() const {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader.Get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    return got;
  }
  std::string path;
  TUniqueFd reader;
};

TEST_F(FormTest, AJobOnAStalledDeviceIsCancelledByItsButtonByEscAndByAClose) {
  enum class TWay { Button, Esc, Close, PortChange };
  const struct {
    const char* button;
    TWay way;
  } cases[] = {
      {"BitBtn5", TWay::Button},     {"BitBtn5", TWay::Esc},    {"BitBtn5", TWay::Close},
      {"BitBtn5", TWay::PortChange}, {"BitBtn4", TWay::Button}, {"BitBtn4", TWay::Esc},
      {"BitBtn4", TWay::Close},
  };
  SetDeviceTimeout(60s);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " way " + std::to_string(static_cast<int>(c.way)));
    if (!form) {
      form = std::make_unique<TForm1>();
      form->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    TTestPty stalled;  // nobody reads
    form->ComboBox1->setEditText(QString::fromStdString(stalled.Link()));
    const TStalledFifo fifo(dir_ / ("lp" + std::to_string(round++)));
    ASSERT_TRUE(fifo.reader);
    form->ComboBox3->setEditText(QString::fromStdString(fifo.path));
    form->Memo1->setPlainText(QString(100, QLatin1Char('x')) + "\n");
    form->SpinEdit1->setValue(999999);  // about 100 MB: no device takes that in a test
    const bool serial = std::string(c.button) == "BitBtn5";
    const std::string d = serial ? stalled.Link() : fifo.path;

    QTest::mouseClick(Button(c.button), Qt::LeftButton);
    // The job waits for its device, the window goes on answering.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QTest::qWait(500);
    ticker.stop();
    EXPECT_GE(ticks, 10);
    ASSERT_TRUE(JobRunning());
    EXPECT_EQ(Button(c.button)->text(), "Cancel");
    for (const char* other : {"Button1", "BitBtn1", "BitBtn5", "Button2", "BitBtn3", "BitBtn4"}) {
      const std::string name = other;
      const bool serialButton = name == "Button1" || name == "BitBtn1" || name == "BitBtn5";
      EXPECT_EQ(Button(other)->isEnabled(), name == c.button || serialButton != serial) << other;
    }

    QElapsedTimer took;
    took.start();
    switch (c.way) {
      case TWay::Button:
        QTest::mouseClick(Button(c.button), Qt::LeftButton);
        break;
      case TWay::Esc:
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(),
                        Qt::Key_Escape);
        break;
      case TWay::Close:
        form->close();
        break;
      case TWay::PortChange:
        form->ComboBox1->setEditText("COM1");
        break;
    }
    if (c.way == TWay::Close) {
      // What the serial queue holds drains for kDrainAtClose at most, then the window is gone.
      const qint64 bound = 3 * kDrainAtClose.count();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, static_cast<int>(bound)));
      EXPECT_LT(took.elapsed(), bound);
      form.reset();
      continue;
    }
    ASSERT_TRUE(WaitForJobs(10s));
    EXPECT_LT(took.elapsed(), 5000);
    if (c.way == TWay::PortChange) {
      // The job's own report does not hide the news of the port.
      ASSERT_TRUE(WaitForOpen());
      EXPECT_EQ(Status(), "COM1 9600,n,8,1 open error");
      continue;
    }
    EXPECT_EQ(Status(), d + " cancelled");
    EXPECT_EQ(form->Label1->toolTip().left(18), "Cancelled at line ");
    EXPECT_EQ(Button(c.button)->text(), serial ? "&1 COM Print" : "&2 LPT Print");
    EXPECT_TRUE(Button(c.button)->isEnabled());
    form->ComboBox1->setEditText("COM1");  // lets the stalled pty go before it does
  }
}

// The other buttons of the port are disabled while its job runs; nothing clicked or pressed
// then runs after the job. The other port's jobs run at once.
TEST_F(FormTest, WhatIsClickedWhileAJobRunsNeverFiresAfterIt) {
  SetDeviceTimeout(60s);
  const TStalledFifo fifo(dir_ / "lp");
  ASSERT_TRUE(fifo.reader);
  form->ComboBox3->setEditText(QString::fromStdString(fifo.path));
  form->SpinEdit1->setValue(999999);
  form->Memo1->setPlainText(QString(100, QLatin1Char('x')) + "\n");
  QTest::mouseClick(Button("BitBtn4"), Qt::LeftButton);
  QTest::qWait(300);
  ASSERT_TRUE(JobRunning());
  for (const char* name : {"Button2", "BitBtn3"}) EXPECT_FALSE(Button(name)->isEnabled()) << name;
  QTest::mouseClick(Button("Button2"), Qt::LeftButton);     // the drawer
  QTest::keyClick(form.get(), Qt::Key_P, Qt::AltModifier);  // "&P LPT Print"
  QTest::mouseClick(Button("Button1"), Qt::LeftButton);     // the serial drawer
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return Status() == "Openbox error"; }, 10000));  // COM1 is masked
  ASSERT_TRUE(JobRunning());

  QTest::mouseClick(Button("BitBtn4"), Qt::LeftButton);  // Cancel
  ASSERT_TRUE(WaitForJobs(10s));
  QTest::qWait(500);
  EXPECT_EQ(Status(), fifo.path + " cancelled");
  // No kick followed; and what the cancelled batch had in the pipe, never read, was taken back.
  const std::string got = fifo.Drain();
  EXPECT_EQ(got.find(DrawerKick()), std::string::npos);
  EXPECT_EQ(got.size(), 0u);
}

// Closing the window lets what the serial port has not sent drain for 3 s at most, saying so;
// what is left then is reported, never dropped without a word.
TEST_F(FormTest, AClosingWindowDrainsTheSerialQueueAndReportsWhatItDropped) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the printer reads" : "the printer takes nothing");
    if (!form) {
      form = std::make_unique<TForm1>();
      form->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    TTestPty printer;
    // Fast enough a line that the pty is not held to its pace: it fills at once.
    form->ComboBox2->setEditText("230400");
    form->ComboBox1->setEditText(QString::fromStdString(printer.Link()));
    form->Memo1->setPlainText(QString(100, QLatin1Char('x')) + "\n");
    form->SpinEdit1->setValue(2000);  // about 200 KB: more than the queue and the pty hold
    QTest::mouseClick(Button("BitBtn5"), Qt::LeftButton);
    QTest::qWait(300);
    ASSERT_TRUE(JobRunning());

    testing::internal::CaptureStderr();
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(Status().rfind("Sending the last ", 0), 0u) << Status();
    std::string got;
    std::jthread reader;
    if (reads) reader = std::jthread([&] { got = printer.ReadUntilQuiet(1s); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000));
    const std::string err = testing::internal::GetCapturedStderr();
    reader = {};
    if (!reads) got = printer.ReadUntilQuiet();
    // The port's link checks that may still come take the close for no lost device.
    QTest::qWait(2 * TDeviceLists::kLinkCheckMs);
    const std::size_t dropped = form->Comm1.Dropped();
    form.reset();
    EXPECT_EQ(got.compare(0, ComBatchHeader().size(), ComBatchHeader()), 0);
    if (reads) {
      EXPECT_EQ(dropped, 0u);
      EXPECT_EQ(err.find("not sent"), std::string::npos) << err;
    } else {
      EXPECT_GT(dropped, 0u);
      EXPECT_NE(err.find(std::to_string(dropped) + " bytes were not sent: the window was closed"),
                std::string::npos)
          << err;
    }
  }
}

// A name is the system's (UTF-8 file names), never the printer's code page; the status line
// shows it as typed.
TEST_F(FormTest, NamesReachTheSystemInItsOwnEncoding) {
  const std::string kKick("\x1b\x70\x00\x3c\xff", 5);
  const std::string saved = CodePage();
  struct TCase {
    const char* codePage;
    const char* name;  // UTF-8
  };
  for (const TCase& c : {TCase{"CP1252", "café.prn"}, TCase{"GB18030", "中文.prn"}}) {
    SCOPED_TRACE(c.name);
    SetCodePage(c.codePage);
    const QString typed = QString::fromStdString(dir_ / "") + QString::fromUtf8(c.name);
    form->ComboBox3->setEditText(typed);
    Click("Button2");  // the drawer kick
    EXPECT_EQ(form->Label1->text(), typed + QStringLiteral(" data send"));
    EXPECT_EQ(ReadFile(dir_ / c.name), kKick);
  }
  // The serial chooser alike.
  SetCodePage("CP1252");
  const std::string port = pty.Dir() / "café";
  std::filesystem::create_symlink(pty.Device(), port);
  form->ComboBox1->setEditText(QString::fromStdString(port));
  EXPECT_TRUE(WaitForOpen());
  EXPECT_EQ(form->Label1->text(),
            QString::fromStdString(port) + QStringLiteral(" 9600,n,8,1 is open"));
  SetCodePage(saved);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"café.prn", "中文.prn"}));
}

}  // namespace
