// What the window shows at its design size: whole texts, a state mark per side, a size and
// place that are kept.

#include <QLineEdit>
#include <QSettings>

#include "FormFixture.h"
#include "FormSettings.h"
#include "PrinterStatus.h"

namespace {

// The pixels a text gets in a chooser's field: the field less its own margins.
int FieldRoom(QComboBox* box) {
  QLineEdit* edit = box->lineEdit();
  return edit->width() - edit->textMargins().left() - edit->textMargins().right() - 4;
}

TEST_F(FormTest, EveryTextReadsWholeAtTheDesignSize) {
  ASSERT_EQ(form->size(), QSize(495, 302));
  for (const char* name : {"COM1", "COM10", "COM16"}) {
    form->ComboBox1->setEditText(name);
    const QFontMetrics metrics(form->ComboBox1->lineEdit()->font());
    EXPECT_LE(metrics.horizontalAdvance(name), FieldRoom(form->ComboBox1)) << name;
  }
  EXPECT_LE(QFontMetrics(form->ComboBox3->lineEdit()->font()).horizontalAdvance("LPT1"),
            FieldRoom(form->ComboBox3));
  for (const char* name : {"Label2", "Label3", "Label5", "Label6"}) {
    auto* label = form->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << name;
  }
  WaitForOpen();
}

// A long name is shown cut in the middle while the field is not being edited, whole in the
// tooltip and in the field while it is.
TEST_F(FormTest, ALongPortNameKeepsBothEnds) {
  const QString name = QStringLiteral("/dev/serial/by-id/usb-Prolific_Technology_Inc-if00-port0");
  form->Memo1->setFocus();
  form->ComboBox1->setEditText(name);
  WaitForOpen();
  EXPECT_EQ(form->ComboBox1->toolTip(), name);
  EXPECT_EQ(form->ComboBox1->currentText(), name);  // the text itself stays whole
  // The field's picture starts as a field holding only the name's start does: the columns of
  // its first letter, "/", inked alike.
  QLineEdit* edit = form->ComboBox1->lineEdit();
  QLineEdit start(name.left(3));
  start.setFrame(false);
  start.setFont(edit->font());
  start.resize(edit->size());
  start.setCursorPosition(0);
  const QImage shown = edit->grab().toImage(), wanted = start.grab().toImage();
  const auto ink = [](const QImage& image, int x, int y) { return qGray(image.pixel(x, y)) < 160; };
  const auto inkedColumn = [&](const QImage& image, int x) {
    for (int y = 0; y < image.height(); ++y)
      if (ink(image, x, y)) return true;
    return false;
  };
  const int letter = QFontMetrics(edit->font()).horizontalAdvance(u'/');
  int inked = 0;
  for (int x = 0; x < 2 + letter; ++x) {
    EXPECT_EQ(inkedColumn(shown, x), inkedColumn(wanted, x)) << x;
    inked += inkedColumn(shown, x);
  }
  EXPECT_GT(inked, 0);
  // And its end: ink up to the right margin, the name's last "0".
  bool endInked = false;
  for (int x = shown.width() - 10; x < shown.width(); ++x)
    for (int y = 0; y < shown.height(); ++y) endInked |= ink(shown, x, y);
  EXPECT_TRUE(endInked) << "the end is cut";
}

TEST_F(FormTest, EachSideHasItsOwnStateMark) {
  ASSERT_NE(form->LptIndicator, nullptr);
  EXPECT_FALSE(form->Indicator->geometry().intersects(form->LptIndicator->geometry()));
  EXPECT_FALSE(form->LptIndicator->geometry().intersects(form->BitBtn2->geometry()));
  EXPECT_TRUE(form->rect().contains(form->LptIndicator->geometry()));
  // A state of the parallel side's printer goes to its mark alone.
  const std::string lpt = UseFile();
  TPrinterStatus status;
  status.link = TPrinterStatus::TLink::Network;
  status.port = form->LptName();
  status.answered = true;
  status.paperOut = true;
  form->SetPrinterStatus(status);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->LptIndicator->isVisible(); }, 10000));
  EXPECT_TRUE(form->LptIndicator->text().endsWith(" paper out"));
  EXPECT_EQ(form->LptIndicator->accessibleName(), "Parallel printer: paper out");
  EXPECT_TRUE(form->LptIndicator->toolTip().startsWith("Parallel printer: paper out"));
  EXPECT_FALSE(form->Indicator->isVisible());
  status.link = TPrinterStatus::TLink::Serial;
  status.port = form->ComName();
  status.paperOut = false;
  form->SetPrinterStatus(status);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->Indicator->isVisible(); }, 10000));
  EXPECT_EQ(form->Indicator->accessibleName(), "Serial printer: ready");
  EXPECT_TRUE(form->LptIndicator->text().endsWith(" paper out")) << "the other side's stays";
  WaitForOpen();
}

TEST_F(FormTest, TheWindowsSizeAndPlaceAreKept) {
  form.reset();
  TTempDir config;
  const QString file = QString::fromStdString(config / "kept.conf");
  const QRect place(40, 30, 640, 420);
  {
    QSettings settings(file, QSettings::IniFormat);
    form = std::make_unique<TForm1>(nullptr, &settings);
    ASSERT_TRUE(WaitForOpen());
    form->setGeometry(place);
    form->close();
    form.reset();
  }
  QSettings settings(file, QSettings::IniFormat);
  form = std::make_unique<TForm1>(nullptr, &settings);
  ASSERT_TRUE(WaitForOpen());
  EXPECT_EQ(form->size(), place.size());
  EXPECT_EQ(form->geometry().topLeft(), place.topLeft());
  form.reset();
}

// A job or mode started while the rate opens nothing: the report once, as a modal box stands in
// the way, then the job's own failure on the closed port, and the buttons back at once.
TEST_F(FormTest, AJobOnARateThatIsNoNumberEndsAtOnceWithItsFailure) {
  UsePty();
  // The box holds the window as long as a person reads it; the port's close lands meanwhile.
  TForm1::ShowError = [this](QWidget*, const QString& message) {
    errors.push_back(message);
    QTest::qWait(300);
  };
  form->ComboBox2->setEditText("12x");
  ASSERT_TRUE(WaitForOpen());
  ASSERT_FALSE(form->Comm1.IsOpen());
  const struct {
    const char* button;
    const char* status;
  } jobs[] = {{"BitBtn1", "abc\r\nSend Error!"}, {"Button1", "Openbox error"}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.button);
    errors.clear();
    QTest::mouseClick(Button(job.button), Qt::LeftButton);
    EXPECT_TRUE(WaitForJobs(10s));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].toStdString(), "'12x' is not a valid integer value");
    EXPECT_EQ(Status(), job.status);
    EXPECT_NE(Button(job.button)->text().toStdString(), "Cancel");
    EXPECT_TRUE(form->BitBtn5->isEnabled());
  }
  // Nothing was left waiting: a good rate opens the port and sends nothing of those jobs.
  TForm1::ShowError = [this](QWidget*, const QString& message) {
    errors.push_back(message);
    QTest::qWait(300);
  };
  form->ComboBox2->setEditText("9600");
  ASSERT_TRUE(WaitForOpen());
  const std::string got = pty.ReadUntilQuiet();
  EXPECT_EQ(got.find("abc"), std::string::npos);
  EXPECT_EQ(got.find("\x1bp"), std::string::npos);

  // The continuous mode starts on the closed port, whose cycles run and fail, until stopped.
  form->ComboBox2->setEditText("12x");
  ASSERT_TRUE(WaitForOpen());
  errors.clear();
  QTest::mouseClick(form->BitBtn7, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Status().ends_with("abc\r\ndata error"); }, 10'000))
      << Status();
  EXPECT_EQ(errors.size(), 1u);
  QTest::mouseClick(form->BitBtn7, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->BitBtn7->text() == "COM Print"; }, 10'000));
  WaitForJobs();
}

// --fresh starts from the design and leaves the kept choices alone until one is changed.
TEST_F(FormTest, AFreshStartKeepsNothingUntilSomethingChanges) {
  form.reset();
  TTempDir config;
  QSettings kept(QString::fromStdString(config / "kept.conf"), QSettings::IniFormat);
  kept.setValue("print/lines", 7);
  kept.sync();
  const auto run = [&](const std::function<void()>& change) {
    TFreshSettings fresh(kept);
    form = std::make_unique<TForm1>(nullptr, fresh.Scratch());
    fresh.Started(*form);
    EXPECT_TRUE(WaitForOpen());
    EXPECT_EQ(form->SpinEdit1->value(), 20) << "a kept choice was read";
    change();
    form->close();
    form.reset();
    return fresh.Keep();
  };
  EXPECT_FALSE(run([] {}));
  EXPECT_FALSE(run([&] { form->setGeometry(50, 60, 600, 400); }));  // no choice of the bench's
  EXPECT_EQ(kept.value("print/lines").toInt(), 7);
  EXPECT_TRUE(run([&] { form->SpinEdit2->setValue(45); }));
  EXPECT_EQ(kept.value("print/interval").toInt(), 45);
  EXPECT_EQ(kept.value("print/lines").toInt(), 20);  // the rest as the window had it
}

// While the port has the line it opens with until one is chosen (space parity), the status line's
// tooltip and the Line... button say what an 8N1 printer makes of it, and what to choose.
TEST_F(FormTest, TheFirstLineSaysWhatAn8N1PrinterMakesOfIt) {
  UsePty();
  for (const QString& tip : {form->Label1->toolTip(), form->LineButton->toolTip()}) {
    EXPECT_TRUE(tip.contains("framing error")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("(8N1) in Line...")) << tip.toStdString();
  }
  form->SetLineSettings(TLineSettings{});  // 8N1, as chosen in Line...
  form->ComboBox2->setEditText("4800");    // opened again, now with it
  ASSERT_TRUE(WaitForOpen());
  ASSERT_EQ(Status(), pty.Link() + " 4800,n,8,1 is open");
  EXPECT_FALSE(form->Label1->toolTip().contains("framing error"))
      << form->Label1->toolTip().toStdString();
}

}  // namespace
