// The virtual printer's window, offscreen, fed as the engine thread feeds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Decoder.h"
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

// A drawer watch asks DLE EOT 1 twenty times a second: one entry on the roll, with the answers as
// they changed, not a row each; another request starts an entry of its own.
TEST_F(PrinterWindow, TheSameRequestInARowIsOneEntry) {
  const auto status = [](int n, const char* reply) {
    escpos::TEvent e;
    e.kind = escpos::TEventKind::Status;
    e.command = escpos::TStatusCommand::RealTime;
    e.n = n;
    e.reply = reply;
    return e;
  };
  feed.OnEvent(TEndpointKind::Serial, LineEvent("receipt"));
  for (const char* reply : {"\x12", "\x12", "\x16", "\x16", "\x16", "\x12"})
    feed.OnEvent(TEndpointKind::Serial, status(1, reply));
  feed.OnEvent(TEndpointKind::Serial, status(2, "\x12"));
  window->Drain();
  const std::deque<TRollItem>& items = window->Roll()->AllItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].text.toStdString(),
            "status request DLE EOT 1, answered 12 → 16 → 12 (6 times in a row)");
  EXPECT_EQ(items[2].text.toStdString(), "status request DLE EOT 2, answered 12");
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
  EXPECT_TRUE(all.contains("Profile: <b>80mm-203dpi</b> (576 dots)")) << all.toStdString();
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
  EXPECT_TRUE(s.paperNearEnd);
  EXPECT_TRUE(s.coverOpen);
  EXPECT_TRUE(s.offline);
  EXPECT_EQ(escpos::StatusReply(1, s), "\x1a");
}

// The drawer's state shows, and its button closes it before its time; a stopped printer says
// so, and its boxes follow the states.
TEST_F(PrinterWindow, ShowsTheDrawerAndClosesItByItsButton) {
  const auto text = [&] {
    window->Drain();
    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>()) texts << label->text();
    return texts.join('\n');
  };
  EXPECT_TRUE(text().contains("Drawer: closed"));
  states.DrawerKicked();
  EXPECT_TRUE(text().contains("Drawer: open"));
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->text() == "Close &drawer") QTest::mouseClick(b, Qt::LeftButton);
  }
  EXPECT_FALSE(states.Now().drawerOpen);
  EXPECT_TRUE(text().contains("Drawer: closed"));
  EXPECT_FALSE(text().contains("Printing stopped"));
  states.Set(TPrinterStates::TFlag::CoverOpen, true);
  EXPECT_TRUE(text().contains("Printing stopped"));
  // A state changed elsewhere (a fault cleared by time) shows on its box.
  for (QCheckBox* box : window->findChildren<QCheckBox*>()) {
    EXPECT_EQ(box->isChecked(), box->text() == "C&over open") << box->text().toStdString();
  }
}

// Each model is named in the header, with what it reads after ESC @.
TEST(PrinterWindowModels, HeaderNamesEachModel) {
  const std::pair<escpos::TModel, const char*> models[] = {
      {escpos::TModel::International, "Model: <b>international</b> (CP437"},
      {escpos::TModel::SimplifiedChinese, "Model: <b>Chinese</b> (GB18030"},
      {escpos::TModel::Japanese, "Model: <b>Japanese</b> (JIS or Shift JIS by FS C, KATAKANA"},
      {escpos::TModel::Korean, "Model: <b>Korean</b> (KS C 5601"},
      {escpos::TModel::TraditionalChinese, "Model: <b>Traditional Chinese</b> (Big5"},
  };
  for (const auto& [model, header] : models) {
    TTempDir dir;
    TEngineOptions options;
    options.fifo = dir / "lp";
    options.decoder.model = model;
    if (model == escpos::TModel::Japanese) options.decoder.codePage = "KATAKANA";
    TWindowFeed feed;
    TPrinterStates states;
    TEngine engine(options, feed, states);
    TPrinterWindow window(engine, feed, states, 576);
    QStringList texts;
    for (QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join('\n').contains(header)) << header;
  }
}

// The window keeps its size and place while its texts change: a stopped printer's long note,
// the flow control, a fast line's figures wrap in the width there is, whole in their tooltips.
// Save as PDF: the roll as it is, a page per cut; a folder that is not there is said.
TEST_F(PrinterWindow, SavesTheRollAsPdf) {
  feed.OnEvent(TEndpointKind::Serial, LineEvent("first"));
  escpos::TEvent cut;
  cut.kind = escpos::TEventKind::Cut;
  feed.OnEvent(TEndpointKind::Serial, cut);
  feed.OnEvent(TEndpointKind::Serial, LineEvent("second"));
  window->Drain();
  QString error;
  ASSERT_TRUE(window->SaveAsPdf(QString::fromStdString(dir / "roll.pdf"), error))
      << error.toStdString();
  const std::string pdf = ReadFile(dir / "roll.pdf");
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
  EXPECT_FALSE(window->SaveAsPdf(QString::fromStdString(dir / "none/roll.pdf"), error));
  EXPECT_NE(error.toStdString().find("none/roll.pdf"), std::string::npos) << error.toStdString();
}

TEST_F(PrinterWindow, KeepsItsSizeAndPlaceWhenItsTextsGrow) {
  window->resize(700, 500);
  window->move(40, 30);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  window->Drain();
  QTest::qWait(50);
  const QRect before = window->geometry();
  states.Set(TPrinterStates::TFlag::PaperOut, true);
  feed.OnHeld(4096);
  feed.OnFlow(true);
  feed.OnLineSpeed({4000000, 12});
  for (int i = 0; i < 20; ++i) feed.OnBytes(TEndpointKind::Serial, 123456789);
  window->Drain();
  QTest::qWait(50);
  EXPECT_EQ(window->geometry(), before);
  bool tipped = false;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->text().contains("Printing stopped")) continue;
    tipped = true;
    EXPECT_EQ(label->toolTip(), label->text());
    EXPECT_TRUE(label->text().contains("XOFF sent"));
    EXPECT_LE(label->width(), window->width());
  }
  EXPECT_TRUE(tipped);
  feed.OnFlow(false);
  states.Set(TPrinterStates::TFlag::PaperOut, false);
  window->Drain();
  QTest::qWait(50);
  EXPECT_EQ(window->geometry(), before);
}

// Any pixel in the rectangle that is not white paper.
bool Ink(const QImage& image, const QRect& area) {
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (image.pixel(x, y) != qRgb(255, 255, 255)) return true;
    }
  }
  return false;
}

TEST(Receipt, DrawsSpacingCutsAlignmentAndHumanReadableTextWhereTheyBelong) {
  constexpr int m = kPaperMargin;
  // Line spacing is paper fed below the line.
  escpos::TEvent line = LineEvent("Hello");
  line.lineSpacing = 80;
  const QImage spaced = DrawReceipt({MakeRollItem(line)}, 576);
  EXPECT_TRUE(Ink(spaced, {m, m, 100, 30}));
  EXPECT_FALSE(Ink(spaced, {m, m + 31, 576, 49}));

  // A full cut crosses the paper; a partial one leaves a bridge in the middle.
  escpos::TEvent cut;
  cut.kind = escpos::TEventKind::Cut;
  for (const bool partial : {false, true}) {
    cut.partial = partial;
    const TRollItem item = MakeRollItem(cut);
    const QImage drawn = DrawReceipt({item}, 576);
    EXPECT_EQ(Ink(drawn, {m + 288, m + item.height / 2, 1, 1}), !partial) << partial;
  }

  // ESC a places an image.
  escpos::TEvent image;
  image.kind = escpos::TEventKind::Image;
  image.width = 8;
  image.height = 4;
  image.bits.assign(4, 0xFF);
  image.align = escpos::TAlign::Right;
  const QImage right = DrawReceipt({MakeRollItem(image)}, 576);
  EXPECT_TRUE(Ink(right, {m + 568, m, 8, 4}));
  EXPECT_FALSE(Ink(right, {m, m, 560, 4}));

  // GS H: a line of text above, below, both or neither.
  escpos::TEvent code;
  code.kind = escpos::TEventKind::Barcode;
  code.type = "CODE39";
  code.text = "AB";
  code.width = 2;
  code.height = 60;
  std::vector<int> heights;
  for (std::uint8_t hri = 0; hri < 4; ++hri) {
    code.hri = hri;
    heights.push_back(MakeRollItem(code).height);
  }
  EXPECT_EQ(heights[1] - heights[0], heights[2] - heights[0]);
  EXPECT_GT(heights[1], heights[0]);
  EXPECT_EQ(heights[3] - heights[0], 2 * (heights[1] - heights[0]));
}

// Code 39, ITF and Codabar take GS w's thin and thick elements (2 and 5 dots at n = 2, 3 and 8
// at n = 3): the widths an encoder that lays out its own picture of the receipt expects.
TEST(Receipt, BinaryBarcodesTakeTheWidthsOfGsW) {
  struct TWidthCase {
    const char* type;
    const char* data;
    int module;
    int width;
  };
  const TWidthCase cases[] = {
      {"CODE39", "ABC1234567", 2, 346},  {"ITF", "1234567890", 2, 177},
      {"CODABAR", "A12345B", 2, 158},    {"CODE39", "ABC1234567", 3, 537},
      {"CODE39", "*AB*", 2, 4 * 29 - 2},  // the asterisks sent are the start and stop
  };
  for (const TWidthCase& c : cases) {
    escpos::TEvent code;
    code.kind = escpos::TEventKind::Barcode;
    code.type = c.type;
    code.text = c.data;
    code.width = c.module;
    code.height = 50;
    EXPECT_EQ(MakeRollItem(code).image.width(), c.width) << c.type << " " << c.data;
  }
}

// Box-drawing rules fill their cells and the line pitch, so that a table's borders join.
TEST(Receipt, BoxDrawingJoinsAcrossCellsAndLines) {
  constexpr int m = kPaperMargin;
  escpos::TEvent rule = LineEvent("──");
  rule.lineSpacing = 30;
  escpos::TEvent side = LineEvent("│");
  side.lineSpacing = 30;
  const QImage drawn =
      DrawReceipt({MakeRollItem(rule), MakeRollItem(side), MakeRollItem(side)}, 576);
  for (int x = m; x < m + 24; ++x) EXPECT_TRUE(Ink(drawn, {x, m + 11, 1, 2})) << x;
  for (int y = m + 30; y < m + 90; ++y) EXPECT_TRUE(Ink(drawn, {m + 5, y, 2, 1})) << y;
}

// Text placed by moves and a left margin lands where the spans say.
TEST(Receipt, SpansAreDrawnWhereTheyArePlaced) {
  constexpr int m = kPaperMargin;
  escpos::TEvent line = LineEvent("ab");
  line.spans = {{0, {}, 336, false}, {1, {}, 24, false}};
  line.lineSpacing = 24;
  const QImage drawn = DrawReceipt({MakeRollItem(line)}, 576);
  EXPECT_TRUE(Ink(drawn, {m + 336, m, 12, 24}));
  EXPECT_TRUE(Ink(drawn, {m + 24, m, 12, 24}));
  EXPECT_FALSE(Ink(drawn, {m, m, 24, 24}));
  EXPECT_FALSE(Ink(drawn, {m + 36, m, 300, 24}));
}

// The box that holds every inked pixel of a picture; empty when there is none.
QRect InkBox(const QImage& image) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) < 128) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// A page of page mode drawn in each direction: a 16 x 8 block where its corner is, and a line
// of text turned with the page, inside the box its event gives.
TEST(Receipt, PageModeTurnsThePageAsItsDirectionSays) {
  struct : TListener {
    std::vector<escpos::TEvent> pages;
    void OnEvent(TEndpointKind, const escpos::TEvent& e) override { pages.push_back(e); }
    void OnJob(TEndpointKind, bool) override {}
  } pages;
  struct TSinkTo : escpos::TSink {
    TListener* to;
    void OnEvent(const escpos::TEvent& e) override { to->OnEvent(TEndpointKind::File, e); }
  } sink;
  sink.to = &pages;
  constexpr int m = kPaperMargin;
  const struct {
    int direction;
    QRect block;  // on paper, the area being 200 x 100 at (40, 10)
  } cases[] = {
      {0, {40, 10, 16, 8}}, {1, {40, 94, 8, 16}}, {2, {224, 102, 16, 8}}, {3, {232, 10, 8, 16}}};
  for (const auto& c : cases) {
    pages.pages.clear();
    escpos::TDecoder decoder;
    const std::string area("\x1bL\x1bW\x28\x00\x0a\x00\xc8\x00\x64\x00\x1bT", 14);
    decoder.Feed(area + std::string(1, char(c.direction)) +
                     std::string("\x1dv0\x00\x02\x00\x08\x00", 8) + std::string(16, '\xff') +
                     "\x0c" + area + std::string(1, char(c.direction)) +
                     std::string("\x1d$\x1c\x00WW\n\x0c", 8),
                 sink);
    ASSERT_EQ(pages.pages.size(), 2u);
    const QImage block = DrawReceipt({MakeRollItem(pages.pages[0])}, 576);
    EXPECT_EQ(InkBox(block), c.block.translated(m, m)) << c.direction;
    // The text: inside its box on paper, and long the way it runs.
    const escpos::TPlaced& line = pages.pages[1].placed.at(0);
    const escpos::TBox box = escpos::PaperBox(c.direction, 200, 100, line);
    const QRect paper = QRect(box.x, box.y, box.width, box.height).translated(m + 40, m + 10);
    const QRect ink = InkBox(DrawReceipt({MakeRollItem(pages.pages[1])}, 576));
    EXPECT_TRUE(paper.contains(ink)) << c.direction;
    EXPECT_EQ(ink.width() > ink.height(), c.direction % 2 == 0) << c.direction;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
