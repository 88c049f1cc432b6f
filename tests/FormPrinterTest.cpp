// The printer's state in the window: the indicator beside the status line.

#include <QMouseEvent>

#include "FormFixture.h"
#include "PrinterStatus.h"

namespace {

TEST_F(FormTest, TheIndicatorShowsWhatThePrinterSaidAndAsksAgainOnRequest) {
  std::atomic<bool> paperOut{true};
  TAnsweringPrinter printer(pty, [&](int n) -> std::optional<unsigned char> {
    if (n == 2) return paperOut ? 0x32 : 0x12;
    if (n == 4) return paperOut ? 0x72 : 0x12;
    return paperOut && n == 1 ? 0x1A : 0x12;
  });
  UsePty();
  EXPECT_FALSE(form->Indicator->isVisible());  // nothing asked yet
  Click("BitBtn1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->Indicator->isVisible(); }, 10000));
  EXPECT_TRUE(form->Indicator->text().endsWith(" paper out"))
      << form->Indicator->text().toStdString();
  EXPECT_EQ(form->Indicator->accessibleName(), "Serial printer: paper out");
  for (const char* part : {"Paper out", "1A 32 12 72", "port"})
    EXPECT_TRUE(form->Indicator->toolTip().contains(part)) << part;

  // The paper is back: a double click, or Enter on the focused indicator, asks at once.
  paperOut = false;
  const int asked = printer.Requests(4);
  QTest::mouseDClick(form->Indicator, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->Indicator->text().endsWith(" ready"); }, 10000));
  WaitForJobs();  // a request while one runs is not asked twice
  EXPECT_EQ(printer.Requests(4), asked + 1);
  form->Indicator->setFocus();
  QTest::keyClick(form->Indicator, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return printer.Requests(4) == asked + 2; }, 10000));
  WaitForJobs();
  EXPECT_EQ(printer.Received().find("abc"), 0u);  // the job, then only the requests

  // What the printer sends unasked: automatic status back, and bytes that answer nothing.
  ASSERT_EQ(::write(pty.Master(), "\x18\x00\x0c\x00", 4), 4);  // off line, paper out
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return form->Indicator->text().endsWith(" paper out"); }, 10000));
  ASSERT_EQ(::write(pty.Master(), "\x13", 1), 1);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return form->Indicator->toolTip().contains("Sent unasked: 13"); }, 10000));
  EXPECT_TRUE(form->Indicator->text().endsWith(" paper out"));  // the state it said stays
}

}  // namespace
