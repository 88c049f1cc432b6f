/*
 * Builds the built-in printer profiles once and serves them by name and as a listing, and reads a
 * profile in the printer database's JSON layout into a TProfile. ParseProfile starts from the
 * first built-in profile with the international model and overrides only the fields the JSON gives
 * that pass its checks. Paper dots are clamped and both fonts' columns recomputed from them before
 * any "fonts" entry sets columns itself. DecoderOptionsFor then carries a profile's paper, model,
 * features and name into the decoder's settings, and its code page map only when the profile does
 * not claim every page.
 */
#include "Profiles.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "CodePages.h"

namespace escpos {

namespace {

using TJson = nlohmann::json;

// Each ESC t number 0..255 that CodePageName names; a number whose name is empty is left out of
// the map.
std::map<int, std::string> AllPages() {
  std::map<int, std::string> pages;
  for (int n = 0; n < 256; ++n) {
    if (const char* name = CodePageName(n); *name != '\0') pages[n] = name;
  }
  return pages;
}

// Columns are whole cells across the paper: 576 dots give 576 / 12 = 48 for font A and 576 / 9 =
// 64 for font B.
TProfile Make(const char* name, const char* description, int mm, int dots, int dpi) {
  TProfile p;
  p.name = name;
  p.description = description;
  p.paperMm = mm;
  p.paperDots = dots;
  p.dpi = dpi;
  p.fontA.columns = dots / p.fontA.width;
  p.fontB.columns = dots / p.fontB.width;
  p.codePages = AllPages();
  p.model = TModel::International;
  return p;
}

// The first entry is the default: ProfileList marks it, and ParseProfile starts from it.
std::vector<TProfile> MakeBuiltIns() {
  std::vector<TProfile> all;
  // The printer this program always was: GB18030 after ESC @, every command.
  TProfile standard = Make("80mm-203dpi", "80 mm, 203 dpi, two-byte GB18030", 80, 576, 203);
  standard.model = TModel::SimplifiedChinese;
  all.push_back(standard);
  all.push_back(Make("80mm-180dpi", "80 mm, 180 dpi", 80, 512, 180));
  all.push_back(Make("58mm-203dpi", "58 mm, 203 dpi", 58, 384, 203));
  all.push_back(Make("112mm-203dpi", "112 mm, 203 dpi", 112, 832, 203));
  TProfile japanese =
      Make("80mm-203dpi-japanese", "80 mm, 203 dpi, two-byte JIS and Shift JIS", 80, 576, 203);
  japanese.model = TModel::Japanese;
  all.push_back(japanese);
  // Text, a cutter and a drawer: what the plainest impact and kiosk printers do.
  TProfile simple = Make("simple", "80 mm, text, cut and drawer only", 80, 576, 203);
  // Only these four pages, and everyPage false, so DecoderOptionsFor hands this map to the
  // decoder.
  simple.codePages = {{0, "CP437"}, {2, "CP850"}, {16, "CP1252"}, {19, "CP858"}};
  simple.everyPage = false;
  TFeatures& f = simple.features;
  f.rasterImages = f.columnImages = f.graphics = f.barcodes = f.qr = f.pdf417 = false;
  f.twoColours = f.pageMode = false;
  all.push_back(simple);
  return all;
}

// A number, or a decimal string of one; false for "Unknown" and the like.
bool Number(const TJson& j, int& out) {
  // Accepts 1..100000 only; NaN fails the negated test, and a fraction is cut: 80.7 gives 80. On
  // false `out` is untouched, so callers keep their default.
  if (j.is_number()) {
    const double v = j.get<double>();
    if (!(v >= 1 && v <= 100000)) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  int v = 0;
  // The whole string must be the digits: "80mm", " 80" and "+80" all fail.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 100000) return false;
  out = v;
  return true;
}

// The database's names for pages, as this printer's tables are named.
std::string PageName(int n, const std::string& name) {
  // Compared case-insensitively; a name not in this table is returned unchanged.
  static const std::pair<const char*, const char*> kSame[] = {
      {"ISO_8859-7", "ISO-8859-7"}, {"ISO_8859-2", "ISO-8859-2"}, {"ISO_8859-15", "ISO-8859-15"},
      {"CP853", "PC853"},           {"CP720", "PC720"},           {"CP1098", "PC1098"},
      {"CP774", "PC1118"},          {"CP772", "PC1119"},
  };
  for (const auto& [theirs, ours] : kSame) {
    if (::strcasecmp(name.c_str(), theirs) == 0) return ours;
  }
  // Page 1 is the half-width Katakana page, whatever two-byte set a database names for it.
  if (n == 1 &&
      (::strcasecmp(name.c_str(), "CP932") == 0 || ::strcasecmp(name.c_str(), "KATAKANA") == 0)) {
    return "KATAKANA";
  }
  return name;
}

// A key that is absent or not a boolean leaves the field as it was.
void ReadFeatures(const TJson& f, TFeatures& out) {
  const auto flag = [&](const char* key, bool& to) {
    if (const auto it = f.find(key); it != f.end() && it->is_boolean()) to = it->get<bool>();
  };
  flag("paperFullCut", out.fullCut);
  flag("paperPartCut", out.partialCut);
  flag("pulseStandard", out.drawer);
  flag("bitImageRaster", out.rasterImages);
  flag("bitImageColumn", out.columnImages);
  flag("graphics", out.graphics);
  flag("qrCode", out.qr);
  flag("pdf417Code", out.pdf417);
  flag("pageMode", out.pageMode);  // ours: the database has no such field
  // Either function of GS k counts as barcodes.
  const auto a = f.find("barcodeA"), b = f.find("barcodeB");
  // Set only when at least one key is a boolean: barcodeA false with barcodeB absent gives false,
  // barcodeA absent with barcodeB true gives true.
  if ((a != f.end() && a->is_boolean()) || (b != f.end() && b->is_boolean())) {
    out.barcodes = (a != f.end() && a->is_boolean() && a->get<bool>()) ||
                   (b != f.end() && b->is_boolean() && b->get<bool>());
  }
}

// Any one of the four keys is enough; used both for the root and for each member of a set.
bool LooksLikeProfile(const TJson& j) {
  return j.is_object() && (j.contains("media") || j.contains("fonts") || j.contains("codePages") ||
                           j.contains("features"));
}

}  // namespace

// Built on the first call and kept for the program's life, so the pointers FindProfile returns
// stay valid.
const std::vector<TProfile>& BuiltInProfiles() {
  static const std::vector<TProfile> all = MakeBuiltIns();
  return all;
}

// Exact, case-sensitive match.
const TProfile* FindProfile(std::string_view name) {
  for (const TProfile& p : BuiltInProfiles()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string ProfileList() {
  std::string out;
  for (const TProfile& p : BuiltInProfiles()) {
    std::string line = p.name;
    // Pads the name to 22 characters, or leaves two spaces after a longer one: "simple" becomes 22
    // characters, a 21-character name 23.
    line.resize(std::max<std::size_t>(line.size() + 2, 22), ' ');
    line += std::to_string(p.paperDots) + " dots, " + std::to_string(p.fontA.columns) + "/" +
            std::to_string(p.fontB.columns) + " columns, " + std::to_string(p.codePages.size()) +
            " code pages, " + ModelName(p.model) + " model: " + p.description;
    if (&p == &BuiltInProfiles().front()) line += " (the default)";
    out += line + "\n";
  }
  return out;
}

bool ParseProfile(std::string_view json, const std::string& pick, TProfile& out,
                  std::string& error) {
  // Parsing with exceptions off: malformed text yields a discarded value instead of throwing.
  const TJson root = TJson::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    error = "not a JSON object";
    return false;
  }
  // One profile, or the database's "profiles" (or a file of them) keyed by name.
  const TJson* p = nullptr;
  std::string name = pick;
  if (LooksLikeProfile(root)) {
    p = &root;
  } else {
    // A "profiles" object is searched when there is one; otherwise the root's own members.
    const TJson& set =
        root.contains("profiles") && root["profiles"].is_object() ? root["profiles"] : root;
    if (!pick.empty()) {
      if (const auto it = set.find(pick); it != set.end() && LooksLikeProfile(*it)) p = &*it;
      if (p == nullptr) {
        error = "no profile " + pick + " in it";
        return false;
      }
    } else {
      // With no pick, exactly one member must look like a profile; its key becomes the name.
      for (auto it = set.begin(); it != set.end(); ++it) {
        if (!LooksLikeProfile(*it)) continue;
        if (p != nullptr) {
          error = "it holds several profiles: name one as FILE:NAME";
          return false;
        }
        p = &*it;
        name = it.key();
      }
    }
    if (p == nullptr) {
      error = "no profile in it (no media, fonts, codePages or features)";
      return false;
    }
  }
  const TJson& j = *p;
  // The model is reset so that a file naming no model is international, not the default's two-byte
  // model.
  out = BuiltInProfiles().front();
  out.model = TModel::International;
  if (const auto it = j.find("name"); it != j.end() && it->is_string()) {
    out.name = it->get<std::string>();
  } else {
    out.name = name.empty() ? "file" : name;
  }
  out.description = "from a file";
  if (const auto media = j.find("media"); media != j.end() && media->is_object()) {
    // Number's result is ignored: an unusable dpi keeps 203. The dpi is read first because the
    // width in mm below is converted with it.
    if (const auto dpi = media->find("dpi"); dpi != media->end()) Number(*dpi, out.dpi);
    if (const auto width = media->find("width"); width != media->end() && width->is_object()) {
      bool dotsGiven = false;
      if (const auto mm = width->find("mm"); mm != width->end()) Number(*mm, out.paperMm);
      if (const auto px = width->find("pixels"); px != width->end()) {
        dotsGiven = Number(*px, out.paperDots);
      }
      // Only the width in mm: the dots at the resolution.
      if (!dotsGiven && width->contains("mm")) {
        // The head spans nine tenths of the paper, in whole bytes of dots.
        out.paperDots = static_cast<int>(out.paperMm * 0.9 * out.dpi / 25.4 / 8 + 0.5) * 8;
      }
    }
  }
  // Clamped whether or not the file gave a width; columns follow the clamped dots, then "fonts"
  // may override them.
  out.paperDots = std::clamp(out.paperDots, 96, 4096);
  out.fontA.columns = out.paperDots / out.fontA.width;
  out.fontB.columns = out.paperDots / out.fontB.width;
  if (const auto fonts = j.find("fonts"); fonts != j.end() && fonts->is_object()) {
    for (const auto& [key, font] : fonts->items()) {
      // Key "0" is font A, "1" font B; any other key is skipped.
      TProfile::TFont* f = key == "0" ? &out.fontA : key == "1" ? &out.fontB : nullptr;
      if (f == nullptr || !font.is_object()) continue;
      if (const auto columns = font.find("columns"); columns != font.end()) {
        Number(*columns, f->columns);
      }
    }
  }
  if (const auto pages = j.find("codePages"); pages != j.end() && pages->is_object()) {
    // A "codePages" object replaces the whole map and clears everyPage, even when it is empty.
    out.codePages.clear();
    out.everyPage = false;
    for (const auto& [key, page] : pages->items()) {
      int n = -1;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
      // Keys must be whole decimal numbers 0..255; a non-string value is kept as an empty name.
      if (ec != std::errc() || end != key.data() + key.size() || n < 0 || n > 255) continue;
      out.codePages[n] = page.is_string() ? PageName(n, page.get<std::string>()) : "";
    }
  }
  if (const auto features = j.find("features"); features != j.end() && features->is_object()) {
    ReadFeatures(*features, out.features);
  }
  if (const auto colors = j.find("colors"); colors != j.end() && colors->is_object()) {
    // Two or more colour entries mean two colours; one or none sets it false.
    out.features.twoColours = colors->size() > 1;
  }
  // Ours: the two-byte model, which the database does not name.
  if (const auto model = j.find("model"); model != j.end() && model->is_string()) {
    ParseModel(model->get<std::string>(), out.model);
  }
  return true;
}

TDecoderOptions DecoderOptionsFor(const TProfile& profile) {
  TDecoderOptions d;
  d.paperDots = profile.paperDots;
  d.model = profile.model;
  // The starting page: KATAKANA for the Japanese model, CP437 for every other.
  d.codePage = profile.model == TModel::Japanese ? "KATAKANA" : "CP437";
  d.features = profile.features;
  d.modelName = profile.name;
  // With everyPage true the decoder keeps its own codePages.
  if (!profile.everyPage) d.codePages = profile.codePages;
  return d;
}

}  // namespace escpos
