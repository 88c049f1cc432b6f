#pragma once

#include <chrono>
#include <string>

#include "Engine.h"
#include "Golden.h"
#include "Profiles.h"
#include "Receipt.h"

// The command line.
struct TOptions {
  bool headless = false;
  std::string events;  // FILE or "-"; empty for none
  std::string serial;  // link path
  std::string tcp;     // [HOST:]PORT
  std::string fifo;
  std::string decode;                   // FILE: decode once and exit
  std::string expect;                   // GOLDEN.png: the decoded receipt is compared with it
  double tolerance = kGoldenTolerance;  // percent of any band's pixels that may differ
  std::string diff;  // where the difference image goes; empty: beside the golden one
  std::string png;   // DIR for receipt-NNNN.png
  bool pacing = true;
  bool xonXoff = false;  // --flow xonxoff
  int paper = 0;         // --paper in mm; 0: the profile's width
  escpos::TProfile profile = escpos::BuiltInProfiles().front();
  bool listProfiles = false;                              // --profiles
  TUnsupportedMode unsupported = TUnsupportedMode::Mark;  // on the receipts drawn
  bool strict = false;   // --decode exits 1 when something was unsupported
  std::string pdf;       // FILE: every receipt, a page each
  std::string codePage;  // empty: CP437
  int chinese = -1;      // --chinese: 1 on, 0 off, -1 not given
  std::string model;     // --model NAME; empty: not given
  std::string capture;   // FILE for the raw bytes of every job
  bool paperOut = false, coverOpen = false, offline = false, paperNearEnd = false;
  std::chrono::milliseconds drawerCloseAfter{3000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds faultsClearAfter{0};
  bool help = false, version = false;

  // What the engine serves: the endpoints named, or the serial link and TCP (when free).
  TEngineOptions Engine() const;
  escpos::TDecoderOptions Decoder() const;
};

// Throws std::invalid_argument with a message for the user.
TOptions ParseOptions(int argc, char** argv);
std::string DefaultSerialLink();
const char* Usage();
