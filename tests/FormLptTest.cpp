#include <fcntl.h>
#include <sys/stat.h>

#include <QTimer>

#include "FormFixture.h"

namespace {

// A single parallel job that waits for a printer taking nothing keeps the window painting (its
// timers run), and a close request that comes meanwhile is carried out when the job ends.
TEST_F(FormTest, AParallelJobWaitingForAPrinterKeepsTheWindowAlive) {
  const std::string fifo = dir_ / "lp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TUniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // never reads
  ASSERT_GE(reader.Get(), 0);
  form->ComboBox3->setEditText(QString::fromStdString(fifo));
  form->Memo1->setPlainText(QString(100'000, QLatin1Char('x')));  // more than the pipe holds
  TLptWriter::SetDeviceTimeout(1s);

  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  bool clickReturned = false;
  bool visibleAfterClose = false;
  QTimer::singleShot(100, form.get(), [&] {
    if (clickReturned) return;
    form->close();
    visibleAfterClose = form->isVisible();
  });
  Click("BitBtn3");
  clickReturned = true;
  ticker.stop();
  TLptWriter::SetDeviceTimeout(10s);

  EXPECT_EQ(Status(), fifo + " data send error");
  EXPECT_GE(ticks, 5);  // about 100 in the second the job waited
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_FALSE(form->isVisible());  // closed once the job ended
}

}  // namespace
