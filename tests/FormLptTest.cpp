#include <fcntl.h>
#include <sys/stat.h>

#include <QTimer>

#include <algorithm>

#include "CodeSet.h"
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
