// The code page texts go out in: from the locale's name, or named outright.

#include <gtest/gtest.h>

#include <string>

#include "CodeSet.h"

namespace {

// Restores the code page a test changed.
class TCodePageGuard {
 public:
  // Saves the process-wide code page when built and restores it on destruction, so an ASSERT that
  // leaves a test early still puts the page back for later tests.
  TCodePageGuard() : saved_(CodePage()) {}
  ~TCodePageGuard() { SetCodePage(saved_); }

 private:
  std::string saved_;
};

struct TLocaleCase {
  const char* locale;
  const char* text;  // UTF-8
  // The bytes the text should encode to under the locale's page.
  std::string bytes;
};

// Each locale name is mapped to a page, the UTF-8 text is encoded in it, and the bytes are decoded
// and encoded again; characters the page lacks come out as '?', as with 한 under zh_CN.GB18030.
TEST(CodeSetTest, TextGoesOutInTheLocalesAnsiCodePage) {
  const TLocaleCase cases[] = {
      {"zh_CN.UTF-8", "中文", "\xd6\xd0\xce\xc4"},
      {"zh_SG", "中文", "\xd6\xd0\xce\xc4"},
      {"zh_CN.GB18030", "中한", "\xd6\xd0?"},  // the page, not the locale's code set
      {"zh_TW.UTF-8", "中文", "\xa4\xa4\xa4\xe5"},
      {"zh_HK.UTF-8", "中文", "\xa4\xa4\xa4\xe5"},
      {"ja_JP.UTF-8", "テスト", "\x83\x65\x83\x58\x83\x67"},
      {"ko_KR.EUC-KR", "한", "\xc7\xd1"},
      {"th_TH.UTF-8", "ก", "\xa1"},
      {"vi_VN", "đ", "\xf0"},
      {"pl_PL.ISO-8859-2", "ł", "\xb3"},
      {"sr_RS@latin", "š", "\x9a"},
      {"ru_RU.UTF-8", "Тест", "\xd2\xe5\xf1\xf2"},
      {"sr_RS", "ш", "\xf8"},
      {"el_GR.UTF-8", "Ω", "\xd9"},
      {"tr_TR.UTF-8", "ğ", "\xf0"},
      {"he_IL.UTF-8", "א", "\xe0"},
      {"ar_EG.UTF-8", "ع", "\xda"},
      {"lt_LT.UTF-8", "ų", "\xf8"},
      {"de_DE.UTF-8", "é", "\xe9"},
      {"en_US.UTF-8@euro", "€", "\x80"},
      {"C", "a中\tb", "a?\tb"},
      {"POSIX", "ä", "\xe4"},
      {"C.UTF-8", "中", "?"},
  };
  // Built after the table and before the first SetCodePage, so the page in force before the test
  // is the one restored.
  TCodePageGuard guard;
  for (const TLocaleCase& c : cases) {
    SetCodePage(AnsiCodePageOf(c.locale));
    EXPECT_EQ(ToCodeSet(QString::fromUtf8(c.text)), c.bytes) << c.locale << " " << c.text;
    // Back to the same text, but for what the page lacks.
    const QString back = FromCodeSet(c.bytes);
    // Compares bytes rather than text, because a '?' that stood for a missing character decodes to
    // '?' and not to the original character.
    EXPECT_EQ(ToCodeSet(back), c.bytes) << c.locale;
  }
}

// Only the page name is checked here; an empty locale name and English or western locales give
// CP1252.
TEST(CodeSetTest, EveryLanguageWithAPageOfItsOwnGetsIt) {
  const struct {
    const char* locale;
    const char* page;
  } cases[] = {
      {"zh_MO", "CP950"},
      {"zh", "CP936"},
      {"ja", "CP932"},
      {"cs_CZ", "CP1250"},
      {"sk_SK", "CP1250"},
      {"hu_HU", "CP1250"},
      {"ro_RO", "CP1250"},
      {"sl_SI", "CP1250"},
      {"hr_HR", "CP1250"},
      {"sq_AL", "CP1250"},
      {"uk_UA", "CP1251"},
      {"be_BY", "CP1251"},
      {"bg_BG", "CP1251"},
      {"mk_MK", "CP1251"},
      {"az_AZ", "CP1254"},
      {"fa_IR", "CP1256"},
      {"ur_PK", "CP1256"},
      {"et_EE", "CP1257"},
      {"lv_LV", "CP1257"},
      {"ko", "CP949"},
      {"fr_FR.UTF-8", "CP1252"},
      {"nl_NL@euro", "CP1252"},
      {"en", "CP1252"},
      {"", "CP1252"},
      {"sr_RS.UTF-8@latin", "CP1250"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiCodePageOf(c.locale), c.page) << c.locale;
}

// The first of the three arguments that is neither null nor empty wins; when none qualifies the
// result is "C".
TEST(CodeSetTest, LocaleNameIsTheFirstVariableSetAndNotEmpty) {
  EXPECT_EQ(LocaleNameOf("ja_JP.UTF-8", "ru_RU", "de_DE"), "ja_JP.UTF-8");
  EXPECT_EQ(LocaleNameOf("", "ru_RU", "de_DE"), "ru_RU");
  EXPECT_EQ(LocaleNameOf(nullptr, nullptr, "de_DE"), "de_DE");
  EXPECT_EQ(LocaleNameOf(nullptr, "", ""), "C");
  EXPECT_EQ(LocaleNameOf(nullptr, nullptr, nullptr), "C");
}

TEST(CodeSetTest, AnyPageIconvKnowsCanBeNamed) {
  TCodePageGuard guard;
  const TLocaleCase cases[] = {
      {"CP437", "é", "\x82"},
      {"CP858", "€", "\xd5"},
      {"GB18030", "한", "\x83\x36\x84\x33"},
      {"UTF-8", "中", "\xe4\xb8\xad"},
  };
  for (const TLocaleCase& c : cases) {
    // ASSERT stops the test at a page the conversion library lacks, before SetCodePage is called
    // with it.
    ASSERT_TRUE(IsKnownCodePage(c.locale)) << c.locale;
    SetCodePage(c.locale);
    EXPECT_EQ(ToCodeSet(QString::fromUtf8(c.text)), c.bytes) << c.locale;
    // Every character here exists in its page, so decoding gives back the exact text.
    EXPECT_EQ(FromCodeSet(c.bytes), QString::fromUtf8(c.text)) << c.locale;
  }
  EXPECT_FALSE(IsKnownCodePage("NO-SUCH-PAGE"));
  EXPECT_FALSE(IsKnownCodePage(""));
}

// An invalid byte, or a lead byte cut off at the end, decodes to a single '?', and the bytes
// around it decode as usual.
TEST(CodeSetTest, BytesThePageDoesNotHoldComeBackAsQuestionMarks) {
  TCodePageGuard guard;
  SetCodePage("CP936");
  EXPECT_EQ(FromCodeSet("\xd6\xd0\xff"), QStringLiteral("中?"));
  EXPECT_EQ(FromCodeSet("a\xd6"), QStringLiteral("a?"));  // cut short at the end
  SetCodePage("UTF-8");
  EXPECT_EQ(FromCodeSet("a\xe4z"), QStringLiteral("a?z"));
  EXPECT_EQ(ToCodeSet(QString()), "");
}

}  // namespace
