// The virtual printer's window, offscreen, fed as the engine thread feeds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "PrinterWindow.h"
#include "TestSupport.h"

namespace {

escpos::TEvent LineEvent(const std::string& text) {
  escpos::TEvent e;
  e.kind = escpos::TEventKind::Line;
  e.text = text;
  e.spans = {{0, {}}};
  return e;
}

class PrinterWindow : public ::testing::Test {
 protected:
  PrinterWindow() {
    options.fifo = dir / "lp";
    engine = std::make_unique<TEngine>(options, feed, states);
    window = std::make_unique<TPrinterWindow>(*engine, feed, states, 576);
  }
  TTempDir dir;
  TEngineOptions options;
  TWindowFeed feed;
  TPrinterStates states;
  std::unique_ptr<TEngine> engine;
  std::unique_ptr<TPrinterWindow> window;
};

TEST_F(PrinterWindow, RollKeepsTheLastTenThousandLines) {
  for (int i = 0; i < 12000; ++i)
    feed.OnEvent(TEndpointKind::Serial, LineEvent("NO" + std::to_string(i)));
  window->Drain();
  EXPECT_EQ(window->Roll()->Lines(), TRollWidget::kMaxLines);
  for (int i = 0; i < 3000; ++i) feed.OnEvent(TEndpointKind::Serial, LineEvent("more"));
  window->Drain();
  EXPECT_EQ(window->Roll()->Lines(), TRollWidget::kMaxLines);
  EXPECT_EQ(window->Roll()->Dropped(), 5000u);
  EXPECT_EQ(window->Roll()->Items(), static_cast<std::size_t>(TRollWidget::kMaxLines));
}

TEST_F(PrinterWindow, FeedNeverHoldsMoreThanTheRollKeeps) {
  // The engine thread can outrun the window for a long batch: memory stays flat.
  for (int i = 0; i < 50000; ++i) feed.OnEvent(TEndpointKind::Serial, LineEvent("x"));
  std::uint64_t skipped = 0;
  EXPECT_EQ(feed.Take(skipped).size(), static_cast<std::size_t>(TRollWidget::kMaxLines));
  EXPECT_EQ(skipped, 40000u);
  EXPECT_TRUE(feed.Take(skipped).empty());
  EXPECT_EQ(skipped, 0u);
}

TEST_F(PrinterWindow, ImagesAreBoundedByTheirPixels) {
  escpos::TEvent image;
  image.kind = escpos::TEventKind::Image;
  image.width = 576;
  image.height = 4000;
  image.bits.assign(72u * 4000u, 0x55);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) feed.OnEvent(TEndpointKind::Tcp, image);
    window->Drain();
  }
  const std::size_t fit = TRollWidget::kMaxImageBytes / (72 * 4000);
  EXPECT_EQ(window->Roll()->Items(), fit);
}

TEST_F(PrinterWindow, HeaderNamesTheModelAndAnUnsetLineRate) {
  QStringList texts;
  for (QLabel* label : window->findChildren<QLabel*>()) texts << label->text();
  const QString all = texts.join('\n');
  EXPECT_TRUE(all.contains("Model: <b>Chinese</b>")) << all.toStdString();
  EXPECT_TRUE(all.contains("Serial line: rate not set")) << all.toStdString();
}

TEST_F(PrinterWindow, ClearEmptiesTheRollAndTogglesSetTheStates) {
  feed.OnEvent(TEndpointKind::Tcp, LineEvent("abc"));
  window->Drain();
  ASSERT_EQ(window->Roll()->Lines(), 1);
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->text() == "&Clear roll") QTest::mouseClick(b, Qt::LeftButton);
  }
  EXPECT_EQ(window->Roll()->Lines(), 0);

  for (QCheckBox* box : window->findChildren<QCheckBox*>()) box->setChecked(true);
  const escpos::TPrinterState s = states.Now();
  EXPECT_TRUE(s.paperOut);
  EXPECT_TRUE(s.coverOpen);
  EXPECT_TRUE(s.offline);
  EXPECT_EQ(escpos::StatusReply(1, s), "\x1e");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
