// The link monitor: the bursts on the serial link as the window sees them, from the virtual
// printer as its own process and from a bare pty.

#include <signal.h>

#include <QDateTime>
#include <QRegularExpression>
#include <chrono>
#include <regex>
#include <sstream>

#include "FormFixture.h"
#include "MonitorWindow.h"
#include "PrinterStatus.h"
#include "VirtualPrinterProcess.h"

namespace {

using TWallClock = std::chrono::system_clock;

// Reads a cell's display text through the model's data() with its default role, so each check
// compares what the table really shows.
QString Cell(const TMonitorWindow& monitor, int row, TBurstModel::TColumn column) {
  return monitor.Model->data(monitor.Model->index(row, column)).toString();
}

// A virtual printer started with --paper-out answers a status request; the test waits for that
// answer to become the last row, then walks every row and checks order, times, port and each
// column's text.
TEST_F(FormTest, TheMonitorShowsAStatusRequestAndThePrintersAnswerInOrderWithTimes) {
  TVirtualPrinter printer({"--paper-out"});
  ASSERT_TRUE(printer.Started());
  form->ComboBox1->setEditText(QString::fromStdString(printer.Link()));
  ASSERT_TRUE(WaitForOpen());
  ASSERT_EQ(Status(), printer.Link() + " 9600,n,8,1 is open");

  // Ctrl+M opens the link monitor and sets form->Monitor.
  QTest::keyClick(form.get(), Qt::Key_M, Qt::ControlModifier);
  TMonitorWindow* monitor = form->Monitor;
  ASSERT_NE(monitor, nullptr);
  // Taken before the request, so every burst's time must fall between this and `after`.
  const auto before = TWallClock::now();
  form->AskPrinter();  // as the indicator asks
  WaitForJobs();
  // The answer is the last burst expected, so the wait ends only once it is the newest row.
  const auto lastIsTheAnswer = [&] {
    const int rows = monitor->Model->rowCount();
    return rows > 0 && monitor->Model->At(rows - 1).what == "status answer: paper out";
  };
  ASSERT_TRUE(QTest::qWaitFor(lastIsTheAnswer, 20'000)) << monitor->Model->rowCount();
  const auto after = TWallClock::now();

  // The requests first, then the answers, as the printer sent them back.
  std::string sent, received, requests;
  // Starting from 0 and `before` lets the first row pass the strictly-increasing number check and
  // the time bound.
  int receivedRows = 0;
  std::uint64_t number = 0;
  auto time = before;
  const QRegularExpression clock(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$"));
  for (int row = 0; row < monitor->Model->rowCount(); ++row) {
    SCOPED_TRACE(row);
    const TBurst& b = monitor->Model->At(row);
    // Numbers rise strictly row by row, and times never go back.
    EXPECT_GT(b.number, number);
    number = b.number;
    EXPECT_GE(b.time, time);
    EXPECT_LE(b.time, after);
    time = b.time;
    EXPECT_EQ(b.port, printer.Link());
    EXPECT_EQ(b.bytes.size(), b.length);
    // All sent rows must come before any received row: once `received` holds bytes, another sent
    // row fails the check.
    if (b.way == TBurstWay::Sent) {
      EXPECT_TRUE(received.empty()) << "a request after an answer";
      sent += b.bytes;
      requests += b.what;
      EXPECT_EQ(Cell(*monitor, row, TBurstModel::Way), "sent");
    } else {
      received += b.bytes;
      ++receivedRows;
      EXPECT_EQ(Cell(*monitor, row, TBurstModel::Way), "received");
    }
    // As the table shows it: the wall clock to the millisecond, hex and text side by side.
    const QDateTime shown = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(b.time.time_since_epoch()).count());
    // The Time cell is the burst's wall-clock time in local time, HH:mm:ss.zzz, and nothing else.
    EXPECT_EQ(Cell(*monitor, row, TBurstModel::Time), shown.toString("HH:mm:ss.zzz"));
    EXPECT_TRUE(clock.match(Cell(*monitor, row, TBurstModel::Time)).hasMatch());
    EXPECT_EQ(Cell(*monitor, row, TBurstModel::Hex).toStdString(), HexBytes(b.bytes));
    EXPECT_EQ(Cell(*monitor, row, TBurstModel::Text).toStdString(), BurstText(b.bytes));
    EXPECT_EQ(Cell(*monitor, row, TBurstModel::What).toStdString(), b.what);
  }
  // The sent rows together hold exactly the status request, no more.
  EXPECT_EQ(sent, kStatusRequest);
  EXPECT_NE(requests.find("status request 1"), std::string::npos) << requests;
  ASSERT_EQ(received.size(), kStatusAnswerSize);
  // At 9600 baud the answers arrive a byte or so at a time: one row holds them all.
  EXPECT_EQ(receivedRows, 1);
  // Decoding the received bytes as a serial answer gives the same word the row was named by.
  EXPECT_EQ(StatusFromAnswers(received, TPrinterStatus::TLink::Serial).Word(), "paper out");
  // The indicator says the same.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->Indicator->text().endsWith("paper out"); }));
}

// On a bare pty, nothing answers, so every received byte is written by the test itself.
TEST_F(FormTest, TheMonitorPausesClearsAndSavesOneLineABurst) {
  UsePty();
  QTest::mouseClick(form->MonitorButton, Qt::LeftButton);
  TMonitorWindow* monitor = form->Monitor;
  ASSERT_NE(monitor, nullptr);
  // Waits up to 10 s for an exact row count.
  const auto rowsBecome = [&](int n) {
    return QTest::qWaitFor([&] { return monitor->Model->rowCount() == n; }, 10'000);
  };
  ASSERT_TRUE(form->SendHex(TJobPort::Com, "1B 40 00 FF"));
  WaitForJobs();
  ASSERT_TRUE(rowsBecome(2)) << monitor->Model->rowCount();  // the bytes, then the request
  EXPECT_EQ(monitor->Model->At(0).bytes, std::string("\x1b\x40\x00\xff", 4));
  EXPECT_EQ(monitor->Model->At(1).what, "status request 1 2 3 4");
  // Takes the 4 bytes and the request off the master side, so later reads start past them.
  pty.Read(4 + kStatusRequest.size());

  // Paused, the table stands still and counts what arrives.
  QTest::mouseClick(monitor->PauseButton, Qt::LeftButton);
  // Bytes written to the master arrive at the window as a received burst, here while the table is
  // paused.
  ASSERT_EQ(::write(pty.Master(), "\x13\x14", 2), 2);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return monitor->CountLabel->text().contains("paused: 1 arrived meanwhile"); }, 10'000))
      << monitor->CountLabel->text().toStdString();
  EXPECT_EQ(monitor->Model->rowCount(), 2);
  // Unpausing adds the held burst at once: the row count is checked without any wait.
  QTest::mouseClick(monitor->PauseButton, Qt::LeftButton);
  ASSERT_EQ(monitor->Model->rowCount(), 3);
  EXPECT_EQ(monitor->Model->At(2).way, TBurstWay::Received);
  EXPECT_EQ(monitor->Model->At(2).bytes, "\x13\x14");
  EXPECT_EQ(monitor->CountLabel->text(), "3 bursts");

  const std::string saved = dir_ / "monitor.txt";
  {
    // The chooser is swapped for one that returns the path, so Ctrl+S saves without a dialog, and
    // is put back inside the block.
    const auto chooser = TMonitorWindow::ChooseSaveFile;
    TMonitorWindow::ChooseSaveFile = [&](QWidget*) { return QString::fromStdString(saved); };
    QTest::keyClick(monitor, Qt::Key_S, Qt::ControlModifier);
    TMonitorWindow::ChooseSaveFile = chooser;
  }
  std::istringstream lines(ReadFile(saved));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // A header line, then one line per burst: three bursts make four lines.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "time\tport\tdirection\tlength\thex\ttext\twhat");
  // ISO 8601 with the offset from UTC.
  const std::string date = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\t)";
  // Escapes regex metacharacters in the pty path so it matches literally; a "." becomes "\.".
  const std::string port =
      std::regex_replace(pty.Link(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The text column shows printable bytes as they are and the rest as ".", so 1B 40 00 FF reads
  // ".@..". The received row's last column may hold anything.
  const std::string expected[] = {
      date + port + R"(\tsent\t4\t1B 40 00 FF\t\.@\.\.\t)",
      date + port +
          R"(\tsent\t12\t10 04 01 10 04 02 10 04 03 10 04 04\t\.{12}\tstatus request 1 2 3 4)",
      date + port + R"(\treceived\t2\t13 14\t\.\.\t.*)",
  };
  // i + 1 skips the header line.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::regex_match(got[static_cast<std::size_t>(i + 1)], std::regex(expected[i])))
        << got[static_cast<std::size_t>(i + 1)];

  // Clear empties the table and resets the count label.
  QTest::mouseClick(monitor->ClearButton, Qt::LeftButton);
  EXPECT_EQ(monitor->Model->rowCount(), 0);
  EXPECT_EQ(monitor->CountLabel->text(), "0 bursts");

  // Closed, nothing is watched; opened again, the numbers go on.
  monitor->close();
  // Sent while the monitor is closed, this "0A" must leave no row and take no number.
  ASSERT_TRUE(form->SendHex(TJobPort::Com, "0A"));
  WaitForJobs();
  pty.Read(1 + kStatusRequest.size());
  QTest::mouseClick(form->MonitorButton, Qt::LeftButton);
  // The same window object comes back, still empty.
  EXPECT_EQ(monitor->Model->rowCount(), 0);
  ASSERT_TRUE(form->SendHex(TJobPort::Com, "0D"));
  WaitForJobs();
  ASSERT_TRUE(rowsBecome(2));
  EXPECT_EQ(monitor->Model->At(0).bytes, "\r");
  // Bursts 1 to 3 went before the close and the closed-time send took no number, so the carriage
  // return is 4.
  EXPECT_EQ(monitor->Model->At(0).number, 4u);
}

// A model built with 3 keeps only the newest 3 rows and drops the oldest first.
TEST(BurstModelTest, KeepsTheLatestBurstsAndShowsALongOnesStart) {
  TBurstModel model(3);
  const auto burst = [](std::uint64_t n) {
    TBurst b;
    b.number = n;
    b.bytes = std::string(1, static_cast<char>(n));
    b.length = 1;
    return b;
  };
  const auto numbers = [&] {
    std::vector<std::uint64_t> n;
    for (int row = 0; row < model.rowCount(); ++row) n.push_back(model.At(row).number);
    return n;
  };
  model.Append({burst(1), burst(2)});
  model.Append({burst(3), burst(4)});
  // Four bursts in, burst 1 dropped: 2, 3, 4 remain.
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{2, 3, 4}));
  model.Append({burst(5), burst(6), burst(7), burst(8)});
  // A batch of four alone exceeds the limit, so only its last three stay.
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{6, 7, 8}));

  // A long sent burst shows its first bytes and says so; the tooltip has all that was kept.
  TBurst longOne;
  // Only kSentKept bytes are kept, while the length says 100000, so the kept bytes and the length
  // differ.
  longOne.bytes = std::string(TLinkWatch::kSentKept, 'A');
  longOne.length = 100'000;
  model.Append({longOne});
  // Row 2, because the long burst is the newest of three.
  const QString hex = model.data(model.index(2, TBurstModel::Hex)).toString();
  EXPECT_TRUE(hex.endsWith(QStringLiteral(" …"))) << hex.toStdString();
  // The hex cell shows kShownBytes bytes of "41", then " …".
  EXPECT_EQ(hex.count(QStringLiteral("41")), static_cast<qsizetype>(TBurstModel::kShownBytes));
  EXPECT_TRUE(model.data(model.index(2, TBurstModel::Hex), Qt::ToolTipRole)
                  .toString()
                  .endsWith(QStringLiteral("(the first 256 of 100000 bytes)")));
  // The saved line gives the full length, not the number of bytes kept.
  EXPECT_TRUE(TBurstModel::Line(longOne).contains(QStringLiteral("\t100000\t41 41")));
}

// Answer bytes the link placed in pieces are one row, named by what the last piece made whole;
// anything else stays a row of its own.
TEST(BurstModelTest, AnAnswerInPiecesIsOneRow) {
  // Builds a burst whose length matches its bytes, on /dev/ttyUSB0 unless told otherwise.
  const auto burst = [](TBurstWay way, const std::string& bytes, const std::string& what,
                        const std::string& port = "/dev/ttyUSB0") {
    TBurst b;
    b.way = way;
    b.port = port;
    b.bytes = bytes;
    b.length = bytes.size();
    b.what = what;
    return b;
  };
  const auto in = TBurstWay::Received, out = TBurstWay::Sent;
  const std::string part = "status answer, part";
  // Each case lists the batches fed to Append in order and the rows they must leave. Received
  // pieces on one port, all but the last named as a part, join into one row. A whole answer,
  // another port, a sent burst or unnamed bytes end the run.
  const struct {
    const char* name;
    std::vector<std::vector<TBurst>> batches;               // as the monitor takes them
    std::vector<std::pair<std::string, std::string>> rows;  // bytes, what
  } cases[] = {
      {"four pieces in one batch",
       {{burst(in, "\x16", part), burst(in, "\x12", part), burst(in, "\x12", part),
         burst(in, "\x12", "status answer: ready")}},
       {{"\x16\x12\x12\x12", "status answer: ready"}}},
      {"pieces across batches",
       {{burst(in, "\x16", part)},
        {burst(in, "\x12\x12", part)},
        {burst(in, "\x12", "status answer: ready")}},
       {{"\x16\x12\x12\x12", "status answer: ready"}}},
      {"a whole answer after one",
       {{burst(in, "\x12", "drawer answer: drawer closed"), burst(in, "\x12", part)}},
       {{"\x12", "drawer answer: drawer closed"}, {"\x12", part}}},
      {"a late answer",
       {{burst(in, "\x16", "late " + part), burst(in, "\x12", "late status answer: ready")}},
       {{"\x16\x12", "late status answer: ready"}}},
      {"another port's bytes between",
       {{burst(in, "\x16", part), burst(in, "\x13", "", "/dev/ttyUSB1"),
         burst(in, "\x12", "status answer: ready")}},
       {{"\x16", part}, {"\x13", ""}, {"\x12", "status answer: ready"}}},
      {"a request between",
       {{burst(in, "\x16", part), burst(out, "\x10\x04\x01", "status request 1"),
         burst(in, "\x12", part)}},
       {{"\x16", part}, {"\x10\x04\x01", "status request 1"}, {"\x12", part}}},
      {"bytes that answer nothing after a part",
       {{burst(in, "\x16", part), burst(in, "\x13", "")}},
       {{"\x16", part}, {"\x13", ""}}},
  };
  // A fresh model per case, so no row carries over from the last case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBurstModel model;
    for (const std::vector<TBurst>& batch : c.batches) model.Append(batch);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
      rows.emplace_back(model.At(row).bytes, model.At(row).what);
      // A merged row's length is the sum of its pieces: four 1-byte pieces give 4.
      EXPECT_EQ(model.At(row).length, model.At(row).bytes.size());
    }
    EXPECT_EQ(rows, c.rows);
  }
  // The port column's tooltip holds the whole name its cell may cut.
  TBurstModel model;
  // A port name long enough for its cell to cut, whole in the tooltip.
  model.Append({burst(in, "\x12", "", "socket://127.0.0.1:9100")});
  EXPECT_EQ(model.data(model.index(0, TBurstModel::Port), Qt::ToolTipRole).toString(),
            "socket://127.0.0.1:9100");
}

}  // namespace
