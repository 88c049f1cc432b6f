// The serial line settings in the window, the choices the window keeps for its next start, the
// window made larger, and the letters of its face.

#include <signal.h>

#include <QCoreApplication>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "CommTermios.h"
#include "ErrorText.h"
#include "FormFixture.h"
#include "FormSettings.h"
#include "LineDialog.h"
#include "LinkPolicy.h"
#include "SettledEdit.h"
#include "SoakLine.h"

namespace {

// The operator's answer to the line dialog: a line, and a device time-out (none: the one shown).
class TChosenLine {
 public:
  explicit TChosenLine(std::optional<TLineSettings> answer,
                       std::optional<std::int32_t> timeoutSec = std::nullopt)
      : saved_(TForm1::ChooseLine) {
    TForm1::ChooseLine = [this, answer, timeoutSec](QWidget*, const TLineChoice& now) {
      shown.push_back(now.line);
      shownTimeout.push_back(now.timeoutSec);
      return answer ? std::optional<TLineChoice>({*answer, timeoutSec.value_or(now.timeoutSec)})
                    : std::nullopt;
    };
  }
  ~TChosenLine() { TForm1::ChooseLine = saved_; }
  std::vector<TLineSettings> shown;  // what the dialog started with, each time
  std::vector<std::int32_t> shownTimeout;

 private:
  decltype(TForm1::ChooseLine) saved_;
};

TLineSettings Line(const char* frame, TFlow flow) {
  TLineSettings line = *ParseFrame(frame);
  line.Flow = flow;
  return line;
}

TEST_F(FormTest, TheLineDialogReopensThePortWithTheChosenLineAndTheStatusSaysSo) {
  UsePty();  // ",n,8,1" until a line is chosen, though the line has space parity
  ASSERT_NE(GetTermios2(pty.Master()).c_cflag & CMSPAR, 0u);
  {
    TChosenLine cancelled(std::nullopt);
    QTest::mouseClick(form->LineButton, Qt::LeftButton);
    ASSERT_EQ(cancelled.shown.size(), 1u);
    EXPECT_EQ(cancelled.shown[0], kPrinterLine);  // the line in force
    EXPECT_EQ(Status(), pty.Link() + " 9600,n,8,1 is open");
  }
  TChosenLine chosen(Line("7O2", TFlow::RtsCts));
  QTest::mouseClick(form->LineButton, Qt::LeftButton);
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 9600,o,7,2,rts/cts is open");
  const TTermios2 t = GetTermios2(pty.Master());
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & PARODD, 0u);
  EXPECT_EQ(t.c_cflag & CMSPAR, 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  // A change of rate keeps the chosen line.
  form->ComboBox2->setEditText("19200");
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 19200,o,7,2,rts/cts is open");
  EXPECT_NE(GetTermios2(pty.Master()).c_cflag & CRTSCTS, 0u);
  QTest::mouseClick(form->LineButton, Qt::LeftButton);
  EXPECT_EQ(chosen.shown.back(), Line("7O2", TFlow::RtsCts));

  // The dialog itself maps its choosers onto the settings both ways; a time-out out of range is
  // pulled into it.
  const struct {
    TLineChoice choice;
    std::int32_t timeoutSec;
  } cases[] = {
      {{Line("5M1", TFlow::XonXoff), 1}, 1},
      {{Line("8N2", TFlow::DtrDsr), 600}, 600},
      {{Line("6E1", TFlow::None), 0}, 1},
      {{Line("8N1", TFlow::None), 601}, 600},
  };
  for (const auto& c : cases) {
    TLineDialog dialog(c.choice, form.get());
    EXPECT_EQ(dialog.Choice(), (TLineChoice{c.choice.line, c.timeoutSec}));
  }
}

TEST_F(FormTest, ALineTheDeviceCannotTakeIsAnOpenErrorThatSaysWhy) {
  UsePty();
  TChosenLine chosen(Line("8N1", TFlow::DtrDsr));
  QTest::mouseClick(form->LineButton, Qt::LeftButton);
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 9600,n,8,1,dtr/dsr open error");
  EXPECT_NE(form->Label1->toolTip().indexOf("RTS/CTS"), -1)
      << form->Label1->toolTip().toStdString();
}

// The choices go into the settings when the window closes and come back at the next start,
// before the port first opens.
TEST_F(FormTest, ChoicesSurviveARestart) {
  form.reset();
  TTempDir config;
  QSettings settings(QString::fromStdString(config / "kept.conf"), QSettings::IniFormat);
  const std::string lpt = dir_ / "lpt.bin";
  form = std::make_unique<TForm1>(nullptr, &settings);
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), "COM1 9600,n,8,1 open error");  // nothing kept yet: the design's values
  form->ComboBox1->setEditText(QString::fromStdString(pty.Link()));
  ASSERT_TRUE(WaitForOpen());
  form->ComboBox2->setEditText("4800");
  ASSERT_TRUE(WaitForOpen());
  form->ComboBox3->setEditText(QString::fromStdString(lpt));
  form->Memo1->setPlainText(QString::fromUtf8("kept \xc2\xa0text\nsecond\n"));
  form->SpinEdit1->setValue(7);
  form->SpinEdit2->setValue(45);
  {
    TChosenLine chosen(Line("7E2", TFlow::XonXoff), 3);
    QTest::mouseClick(form->LineButton, Qt::LeftButton);
    ASSERT_TRUE(WaitForOpen());
    EXPECT_EQ(chosen.shownTimeout.at(0), 10);
  }
  ASSERT_EQ(Status(), pty.Link() + " 4800,e,7,2,xon/xoff is open");
  // The chosen device time-out is the one in force, on every link, and its texts say it.
  EXPECT_EQ(DeviceTimeout(), 3s);
  EXPECT_EQ(FailureReason(ETIMEDOUT, TPortKind::Printer),
            "The printer took nothing for 3 seconds (off line or out of paper?)");
  SetDeviceTimeout(10s);
  const std::string text = form->MemoBytes();
  form->close();
  form.reset();
  EXPECT_EQ(GetTermios2(pty.Master()).c_iflag & IXOFF, 0u);  // put back at close

  form = std::make_unique<TForm1>(nullptr, &settings);
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), pty.Link() + " 4800,e,7,2,xon/xoff is open");
  EXPECT_NE(GetTermios2(pty.Master()).c_iflag & IXOFF, 0u);
  EXPECT_EQ(form->ComboBox3->currentText().toStdString(), lpt);
  EXPECT_EQ(form->MemoBytes(), text);  // the no-break space too
  EXPECT_EQ(form->PrintText(), text);
  EXPECT_EQ(form->LineCount(), 7);
  EXPECT_EQ(form->IntervalSec(), 45);
  EXPECT_EQ(DeviceTimeout(), 3s);
  {
    TChosenLine shown(std::nullopt);
    QTest::mouseClick(form->LineButton, Qt::LeftButton);
    EXPECT_EQ(shown.shownTimeout.at(0), 3);
  }
  SetDeviceTimeout(10s);
  form->close();

  // A kept port that has gone gives its usual open error; a kept value out of range is pulled
  // into it.
  settings.setValue("port/serial", QString::fromStdString(dir_ / "ttyUSB7"));
  settings.setValue("print/lines", 5000000);
  settings.setValue("port/baud", "96x");
  form = std::make_unique<TForm1>(nullptr, &settings);
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(Status(), dir_ / "ttyUSB7" + " 9600,e,7,2,xon/xoff open error");
  EXPECT_EQ(form->SpinEdit1->value(), 999999);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(form->ComboBox2->currentText().toStdString(), "9600");
  SetDeviceTimeout(10s);
}

// Whether the process has a handler for SIGTERM (SigCgt in /proc/PID/status).
bool CatchesSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    }
  }
  return false;
}

// The real program keeps its choices in $XDG_CONFIG_HOME; --fresh starts without them (and keeps
// them while nothing changes), and a run without a window never reads them.
TEST_F(FormTest, TheProgramRestoresItsChoicesButNotWithFreshNorOnTheCommandLine) {
  form.reset();
  pty.CloseSlave();  // the program refuses a port another process holds open
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  const QString file = config.path() + "/vantrel/vantrel-print-demo.conf";
  {
    QSettings kept(file, QSettings::IniFormat);
    kept.setValue("port/serial", QString::fromStdString(pty.Link()));
    kept.setValue("port/line", "7E2");
    kept.setValue("port/flow", "rtscts");
    kept.setValue("print/lines", 7);
  }
  const auto run = [&](const QStringList& args, bool window) {
    QProcess program;
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LSAN_OPTIONS", "suppressions=" VP_LSAN_SUPPRESSIONS);
    program.setProcessEnvironment(env);
    program.start(VP_PROGRAM, args);
    EXPECT_TRUE(program.waitForStarted(30000));
    bool hardware = false;
    if (window) {
      // Opened at start with the kept line, or not at all; then closed as by a logout.
      EXPECT_EQ(GetTermios2(pty.Master()).c_cflag & CRTSCTS, 0u) << "left by the last run";
      hardware = QTest::qWaitFor([&] { return (GetTermios2(pty.Master()).c_cflag & CRTSCTS) != 0; },
                                 10000);
      // A SIGTERM before the window takes it would end the program unsaved.
      const auto pid = static_cast<pid_t>(program.processId());
      EXPECT_TRUE(QTest::qWaitFor([&] { return CatchesSigterm(pid); }, 30000));
      ::kill(pid, SIGTERM);
    }
    EXPECT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit)
        << program.readAllStandardError().toStdString();
    return std::pair{hardware, program.readAllStandardOutput().toStdString()};
  };
  EXPECT_TRUE(run({}, true).first);
  EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("print/lines").toInt(), 7);

  const std::string missing = dir_ / "ttyUSB7";
  const std::string records =
      run({"--port", QString::fromStdString(missing), "--job", "kick"}, false).second;
  EXPECT_NE(records.find(missing + " 9600,n,8,1 open error"), std::string::npos) << records;

  // --fresh opens with the design's line, and with nothing changed leaves the kept choices be.
  EXPECT_FALSE(run({"--fresh"}, true).first);
  QSettings after(file, QSettings::IniFormat);
  EXPECT_EQ(after.value("port/serial").toString().toStdString(), pty.Link());
  EXPECT_EQ(after.value("port/line").toString(), "7E2");
  EXPECT_EQ(after.value("print/lines").toInt(), 7);
}

// ---- a window that grows ----

TEST_F(FormTest, AnEnlargedWindowGivesItsRoomToTheChoosersTheTextAndTheStatus) {
  const QString byId = QStringLiteral(
      "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_D-if00-port0");
  form->ComboBox1->setEditText(byId);
  EXPECT_EQ(form->ComboBox1->toolTip(), byId);
  EXPECT_EQ(form->LineButton->geometry(), QRect(190, 20, 72, 20));  // in the design's gap
  EXPECT_EQ(form->LineButton->parentWidget(), form->GroupBox1);

  form->resize(1400, 520);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->width() == 1400; }));
  const int dx = 1400 - 495, dy = 520 - 302;
  const auto at = [&](const QWidget* w) { return w->geometry(); };
  EXPECT_GT(at(form->ComboBox1).width(),
            form->ComboBox1->fontMetrics().horizontalAdvance(byId) + 20);
  EXPECT_EQ(at(form->ComboBox2).width(), 73);
  EXPECT_GT(at(form->ComboBox3).width(), 57 + dx / 3);
  EXPECT_EQ(at(form->ComboBox3).right(), at(form->GroupBox1).width() - 1 - (481 - 417));
  EXPECT_LT(at(form->ComboBox1).right(), at(form->ComboBox2).left());
  EXPECT_LT(at(form->ComboBox2).right(), at(form->LineButton).left());
  EXPECT_LT(at(form->LineButton).right(), at(form->Label6).left());
  EXPECT_EQ(at(form->Memo1).size(), QSize(477 + dx, 41 + dy));
  EXPECT_EQ(at(form->GroupBox4).topLeft(), QPoint(8, 152 + dy));
  EXPECT_EQ(at(form->GroupBox3).topLeft(), QPoint(224, 152 + dy));
  EXPECT_EQ(at(form->SoakLine).width(), 479 + dx);
  EXPECT_EQ(at(form->Label1).topLeft(), QPoint(8, 272 + dy));
  EXPECT_EQ(at(form->Label1).width(), 268 + dx);
  EXPECT_EQ(at(form->BitBtn2).bottomRight(), QPoint(1400 - 13, 520 - 6));

  // The picture: the text field's white reaches the right edge, a long status is drawn whole
  // on one line, and Quit sits in the corner.
  form->Memo1->clear();
  const QString status = QString(40, u'x') + " " + QString(40, u'y');
  QTest::qWait(TSettledEdit::kPauseMs + 200);  // the chooser's text was taken and opened
  form->SetStatus(status.toStdString());
  ASSERT_TRUE(StatusBecomes(status.toStdString()));
  EXPECT_EQ(form->Label1->ShownLines(), QStringList{status});
  const QImage shot = form->grab().toImage();
  // Beside the test binary, to look at; never where the test happened to be started.
  shot.save(QCoreApplication::applicationDirPath() + "/enlarged-window.png");
  const QColor base = form->Memo1->palette().color(QPalette::Base);
  const QPoint memoRight = form->Memo1->mapTo(form.get(), QPoint(at(form->Memo1).width() - 30, 20));
  EXPECT_EQ(shot.pixelColor(memoRight * shot.devicePixelRatio()), base);
  bool statusInk = false;
  const int y = (at(form->Label1).top() + 6) * static_cast<int>(shot.devicePixelRatio());
  const int inkEnd = 8 + form->Label1->fontMetrics().horizontalAdvance(status);
  ASSERT_GT(inkEnd, 400);
  for (int x = 300; x < inkEnd && !statusInk; ++x)
    statusInk = shot.pixelColor(x, y).red() > 200 && shot.pixelColor(x, y).green() < 80;
  EXPECT_TRUE(statusInk) << "the status is not drawn in the widened line";

  form->resize(300, 200);  // never below the design
  QTest::qWait(20);
  EXPECT_EQ(form->size(), QSize(495, 302));
  form->ComboBox1->setEditText("COM1");
  form->grab().save("design-window.png");
  EXPECT_EQ(at(form->ComboBox1), QRect(48, 20, 57, 20));
  EXPECT_EQ(at(form->Label1).topLeft(), QPoint(8, 272));
}

// ---- legible letters ----

// A glyph as drawn in `font`, cropped to its ink.
QImage Glyphs(const QString& text, const QFont& font) {
  QImage image(200, 60, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(10, 40), text);
  }
  return image;
}

TEST_F(FormTest, LettersThatLookAlikeInAMingFaceAreDrawnApart) {
  const QFont font = form->font();
  const QFontInfo info(font);
  EXPECT_EQ(info.family().toStdString(), "DejaVu Serif Condensed");
  EXPECT_EQ(info.pixelSize(), 12);
  const QString alike[] = {"l", "1", "I", "|", "O", "0"};
  for (const QString& a : alike) {
    for (const QString& b : alike) {
      if (a >= b) continue;
      EXPECT_NE(Glyphs(a, font), Glyphs(b, font)) << a.toStdString() << " " << b.toStdString();
    }
  }
  // Whole words as the window shows them: a 1 for an l changes the picture.
  const std::pair<QString, QString> words[] = {
      {"Vantrel Print Demo", "Vantre1 Print Demo"},
      {"Parallel Port", "Para11e1 Port"},
      {"COM10", "COMIO"},
  };
  for (const auto& [right, wrong] : words) {
    EXPECT_NE(Glyphs(right, form->Label4->font()), Glyphs(wrong, form->Label4->font()));
    EXPECT_NE(Glyphs(right, font), Glyphs(wrong, font)) << right.toStdString();
  }
}

}  // namespace
