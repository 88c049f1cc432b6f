#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Decoder.h"

namespace escpos {

// What a printer has, as the open printer database describes one: software that configures
// itself for a printer reads these, so a mismatch shows up as a missing command or page.
struct TProfile {
  std::string name;
  std::string description;  // one line, for --profiles
  int paperMm = 80;
  int paperDots = 576;
  int dpi = 203;
  // Font A and font B: the cell in dots and the columns across the paper.
  struct TFont {
    int width, height, columns;
  };
  TFont fontA{12, 24, 48}, fontB{9, 17, 64};
  // ESC t n -> code page name; a name this printer has no table for is kept as given.
  std::map<int, std::string> codePages;
  // Every page of the ESC t table: one without a table here is unknown, not lacked.
  bool everyPage = true;
  TModel model = TModel::SimplifiedChinese;
  TFeatures features;
};

// The built-in profiles, the default first. They name no maker.
const std::vector<TProfile>& BuiltInProfiles();
// Null for a name that is none of them.
const TProfile* FindProfile(std::string_view name);
// One line a profile: name, paper, dots, columns, model and what it lacks.
std::string ProfileList();

// A profile in the open printer database's layout: one profile object (with "media", "fonts",
// "codePages", "features"), or a file of them keyed by name, of which the only one or the one
// named `pick` is taken. Fields it lacks keep the default's values; fields not used here are
// ignored. False with a message in `error` when the text is not such a profile.
bool ParseProfile(std::string_view json, const std::string& pick, TProfile& out,
                  std::string& error);

// The decoder's settings for a profile.
TDecoderOptions DecoderOptionsFor(const TProfile& profile);

}  // namespace escpos
