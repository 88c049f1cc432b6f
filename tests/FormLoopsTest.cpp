// The window's side of continuous printing: the two toggles, Esc, status from workers, and
// closing the window while workers run.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QTimer>
#include <set>
#include <thread>
#include <vector>

#include "FormFixture.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PrinterStatus.h"

namespace {

std::string Cycle(int n, const std::string& text) {
  std::string out = CycleHeader();
  for (int i = 2; i <= n; ++i) out += NumberedLine(i, text);
  return out;
}

bool Running(TBitBtn* toggle) { return toggle->kind() != TBitBtn::bkAll; }

// A writer can open the FIFO now (without a reader the open fails with ENXIO).
bool FifoHasReader(const std::string& fifo) {
  const TUniqueFd out(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return static_cast<bool>(out);
}

TEST_F(FormTest, SerialToggleRunsWholeCyclesUntilStopped) {
  UsePty();
  form->SpinEdit1->setValue(3);
  form->SpinEdit2->setValue(1);
  Click("BitBtn7");
  EXPECT_EQ(form->BitBtn7->kind(), TBitBtn::bkCancel);
  EXPECT_EQ(form->BitBtn7->text().toStdString(), "stop");
  EXPECT_TRUE(form->IsRunning(TRunMode::Com));

  // Each cycle asks the printer its state once it is queued.
  const std::string cycle = Cycle(3, "abc\r\n") + std::string(kStatusRequest);
  EXPECT_EQ(pty.Read(2 * cycle.size(), 15s), cycle + cycle);
  EXPECT_TRUE(StatusBecomes("NO3:Sendabc\r\n"));

  Click("BitBtn7");
  EXPECT_EQ(form->BitBtn7->kind(), TBitBtn::bkAll);
  EXPECT_EQ(form->BitBtn7->text().toStdString(), "COM Print");
  EXPECT_FALSE(form->IsRunning(TRunMode::Com));
  EXPECT_TRUE(StatusBecomes("Print over!"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->PrintLoopsAlive() == 0; }, 10000));
}

TEST_F(FormTest, StopDuringTheWaitShowsTheEndTextAtOnce) {
  struct Case {
    const char* toggle;
    std::string running, lastLine, endText;
  };
  const std::string file = UseFile();
  UsePty();
  form->SpinEdit1->setValue(2);
  form->SpinEdit2->setValue(60);
  for (const Case& c : {Case{"BitBtn6", "Stop", "NO2:SENDabc\r\n", "print over!"},
                        Case{"BitBtn7", "stop", "NO2:Sendabc\r\n", "Print over!"}}) {
    SCOPED_TRACE(c.toggle);
    Click(c.toggle);
    EXPECT_EQ(Button(c.toggle)->text().toStdString(), c.running);
    ASSERT_TRUE(StatusBecomes(c.lastLine));
    QTest::qWait(200);  // well inside the 60 s wait
    QElapsedTimer stop;
    stop.start();
    Click(c.toggle);
    ASSERT_TRUE(StatusBecomes(c.endText));
    EXPECT_LT(stop.elapsed(), 2000);
  }
  EXPECT_EQ(ReadFile(file), Cycle(2, "abc\r\n"));  // the parallel mode's one cycle, its header too
}

TEST_F(FormTest, EscStopsTheSerialToggleFirstThenTheParallelOne) {
  UseFile();
  form->SpinEdit1->setValue(1);
  form->SpinEdit2->setValue(60);
  Click("BitBtn6");
  Click("BitBtn7");
  ASSERT_TRUE(Running(form->BitBtn6));
  ASSERT_TRUE(Running(form->BitBtn7));
  form->Memo1->setFocus();

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(Running(form->BitBtn7));
  EXPECT_TRUE(Running(form->BitBtn6));
  EXPECT_TRUE(StatusBecomes("Print over!"));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(Running(form->BitBtn6));
  EXPECT_TRUE(StatusBecomes("print over!"));

  // Nothing runs: Esc has no button to click, and the window stays.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(Running(form->BitBtn6));
  EXPECT_FALSE(Running(form->BitBtn7));
}

TEST_F(FormTest, EscReachesTheRunningToggleFromEveryControl) {
  form->SpinEdit1->setValue(1);
  form->SpinEdit2->setValue(60);
  for (QWidget* w : std::initializer_list<QWidget*>{form->ComboBox1, form->ComboBox2, form->Memo1,
                                                    form->SpinEdit2, form->Button1, form->BitBtn7,
                                                    form->BitBtn2}) {
    SCOPED_TRACE(w->objectName().toStdString());
    Click("BitBtn7");
    ASSERT_TRUE(Running(form->BitBtn7));
    w->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(Running(form->BitBtn7));
    EXPECT_TRUE(form->isVisible());
  }
}

TEST_F(FormTest, AFloodOfWorkerStatusLeavesTheWindowResponsive) {
  // A FIFO drained at once takes lines as fast as the worker makes them. Not /dev/null: the
  // writer locks what it writes, and another program writing there would make the cycles fail.
  const std::string fifo = dir_ / "sink";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::jthread drain([&fifo](std::stop_token stop) {
    const TUniqueFd in(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::vector<char> buffer(1 << 16);
    while (!stop.stop_requested()) {
      pollfd p{in.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(in.Get(), buffer.data(), buffer.size()) == 0) {
        std::this_thread::sleep_for(1ms);  // between two cycles nobody writes
      }
    }
  });
  // The reader must be there before the first cycle opens the FIFO.
  ASSERT_TRUE(QTest::qWaitFor([&] { return FifoHasReader(fifo); }, 10000));
  form->ComboBox3->setEditText(QString::fromStdString(fifo));
  form->SpinEdit1->setValue(999999);
  form->SpinEdit2->setValue(1);
  Click("BitBtn6");
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  std::set<std::string> shown;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { shown.insert(Status()); });
  sampler.start(100);
  // Timers keep firing and the label follows the running cycle. A flooded event queue would
  // starve both; how fast they go on a loaded machine is for the benchmark to measure.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 40 && shown.size() >= 3; }, 60000))
      << ticks << " ticks, " << shown.size() << " texts";
  timer.stop();
  sampler.stop();
  for (const std::string& s : shown) EXPECT_EQ(s.rfind("NO", 0), 0u) << s;
  // Input is handled at once too.
  form->Memo1->setFocus();
  QTest::keyClicks(form->Memo1, "z");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(Running(form->BitBtn6));
  EXPECT_TRUE(StatusBecomes("print over!", 60s));
}

TEST_F(FormTest, ClosingOrDestroyingTheWindowStopsRunningWorkers) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    if (!form) {
      form = std::make_unique<TForm1>();
      form->show();
    }
    form->Memo1->setPlainText("abc\n");
    UsePty();
    UseFile();
    form->SpinEdit1->setValue(3);
    form->SpinEdit2->setValue(60);
    Click("BitBtn6");
    Click("BitBtn7");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->PrintLoopsAlive() == 2; }, 10000));
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    if (destroy) {
      form.reset();
    } else {
      EXPECT_TRUE(form->close());
      EXPECT_FALSE(form->isVisible());
      EXPECT_FALSE(form->Comm1.IsOpen());
      EXPECT_FALSE(Running(form->BitBtn6));
      EXPECT_FALSE(Running(form->BitBtn7));
      EXPECT_EQ(form->PrintLoopsAlive(), 0);
      form.reset();
    }
    EXPECT_LT(timer.elapsed(), 3 * kDrainAtClose.count());  // not the 60 s wait
    EXPECT_EQ(Form1, nullptr);
  }
}

TEST_F(FormTest, ClosingDoesNotWaitOutAPrinterThatTakesNothing) {
  const std::string fifo = dir_ / "lp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // never reads
  ASSERT_GE(reader, 0);
  form->ComboBox3->setEditText(QString::fromStdString(fifo));
  form->SpinEdit1->setValue(100000);  // far more than the pipe holds
  SetDeviceTimeout(60s);
  Click("BitBtn6");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Status().rfind("NO", 0) == 0; }, 10000));
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(form->close());
  EXPECT_LT(timer.elapsed(), 3 * kDrainAtClose.count());  // not the device time-out
  EXPECT_EQ(form->PrintLoopsAlive(), 0);
  SetDeviceTimeout(10s);
  ::close(reader);
}

}  // namespace
