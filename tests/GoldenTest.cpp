// The golden check at its default tolerance, with the golden picture gone through a PNG file as
// a CI job keeps it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <string>

#include "Decoder.h"
#include "Golden.h"
#include "Receipt.h"
#include "TestSupport.h"

namespace {

std::vector<TRollItem> Items(const std::string& bytes) {
  escpos::TDecoderOptions options;
  options.model = escpos::TModel::International;
  escpos::TDecoder decoder(options);
  TReceiptCollector items;
  struct TSink : escpos::TSink {
    TReceiptCollector* to = nullptr;
    void OnEvent(const escpos::TEvent& e) override { to->OnEvent(TEndpointKind::File, e); }
  } sink;
  sink.to = &items;
  decoder.Feed(bytes, sink);
  decoder.EndJob(sink);
  return items.items;
}

// A receipt with a logo (GS v 0, 32 x 24 dots) after `logoMargin` dots of left margin, a title
// and priced lines.
std::string Receipt(const std::string& price = "3,00", int logoMargin = 0, bool tea = true) {
  std::string b = "\x1b@";
  b += std::string("\x1dL") + char(logoMargin) + '\0';
  b += std::string("\x1dv0\0\x04\0\x18\0", 8);
  for (int i = 0; i < 4 * 24; ++i) b += char(i % 8 < 4 ? 0xf0 : 0x0f);
  b += std::string("\x1dL\0\0", 4);
  b += "VANTREL CAFE\n";
  b += "Coffee              " + price + "\n";
  if (tea) b += "Tea                 2,20\n";
  b += "Total               5,20\n";
  return b;
}

struct TCase {
  const char* name;
  std::string drawn;
  bool fails;
  const char* there;  // a golden row the first differing region shows; empty: any
};

TEST(GoldenCheck, FindsEachChangeAndPassesTheSameReceipt) {
  TTempDir dir;
  const std::vector<TRollItem> goldenItems = Items(Receipt());
  const std::string goldenFile = dir / "golden.png";
  ASSERT_TRUE(DrawReceipt(goldenItems, 576).save(QString::fromStdString(goldenFile), "PNG"));
  QImage golden;
  ASSERT_TRUE(golden.load(QString::fromStdString(goldenFile), "PNG"));

  const TCase cases[] = {
      {"two drawings of one receipt", Receipt(), false, ""},
      {"a changed digit", Receipt("3,50"), true, "Coffee              3,00"},
      {"a missing line", Receipt("3,00", 0, false), true, "Tea                 2,20"},
      {"a logo moved by 8 dots", Receipt("3,00", 8), true, "image 32 x 24"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TRollItem> items = Items(c.drawn);
    const TComparison result = CompareReceipts(DrawReceipt(items, 576), golden);
    EXPECT_EQ(!result.regions.empty(), c.fails) << result.worstBandPercent << "% of a band";
    if (!c.fails) {
      EXPECT_EQ(result.difference.size(), golden.size()) << "nothing enlarged for a match";
      continue;
    }
    ASSERT_FALSE(result.regions.empty());
    // Where: the golden picture's own rows overlapping the first region name the change.
    const TDifferingRegion& r = result.regions.front();
    bool named = false;
    for (const TReceiptRow& row : RowsOf(golden)) {
      named |= row.top < r.bottom && row.bottom > r.top && row.text == QLatin1String(c.there);
    }
    EXPECT_TRUE(named) << "region " << r.top << "-" << r.bottom;
    // The whole receipt and, beside it, the region enlarged.
    EXPECT_GT(result.difference.width(), golden.width() + 2 * (r.right - r.left));
  }
}

// The old measure, a share of the whole picture, let a changed digit pass at 0.1 %; a band does
// not, and an empty capture is no near match either.
TEST(GoldenCheck, TheToleranceBoundsTheWorstBand) {
  const QImage golden = DrawReceipt(Items(Receipt()), 576);
  const TComparison digit = CompareReceipts(DrawReceipt(Items(Receipt("3,50")), 576), golden, 0.1);
  EXPECT_LT(digit.differingPercent, 0.1);
  EXPECT_FALSE(digit.regions.empty());
  const TComparison empty = CompareReceipts(DrawReceipt({}, 576), golden, 1);
  EXPECT_GT(empty.worstBandPercent, 1);
  EXPECT_FALSE(empty.regions.empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
