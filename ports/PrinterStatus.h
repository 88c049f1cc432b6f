#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a receipt printer says of itself. ESC/POS printers answer the real-time requests
// DLE EOT 1..4 with one byte each (bits 1 and 4 set, 0 and 7 clear), on every link they have,
// and may send automatic status back (GS a): four bytes, the first with bit 4 set and bits 0, 1
// and 7 clear. A parallel port or USB printer gives its port status (LPGETSTATUS) instead.
struct TPrinterStatus {
  enum class TLink { None, Serial, Parallel, Network };
  TLink link = TLink::None;  // None: the link cannot answer (a file, a FIFO)
  std::string port;          // the port's name as the status line shows it
  bool answered = false;     // false on a link that can answer: "no answer"
  // The printer answered on this link earlier in the run: a "no answer" now means it stopped
  // answering, not that it never can.
  bool known = false;
  bool offline = false;
  bool coverOpen = false;
  bool paperOut = false;
  bool paperNearEnd = false;
  bool error = false;              // a cutter or other error that stops printing
  std::optional<bool> drawerHigh;  // pin 3 of the drawer connector, where the printer says
  std::string raw;                 // the bytes as they came, for a person to read
  std::string note;                // what a check made of it: "drawer stayed closed"
  std::string unasked;             // the last bytes the printer sent that answer no request
  // How long the answer took, from the request reaching the printer's link to its last answer
  // byte; only where a printer answered a request.
  std::optional<std::chrono::nanoseconds> roundTrip;

  // The word for the indicator: "ready", "off line", "paper near end", "paper out", "cover
  // open", "drawer open", "no answer"; "sent bytes" when the printer answered no request but
  // sent something; empty where the link cannot answer.
  std::string Word() const;
  // Whether the printer says it cannot print: paper out, cover open, off line or an error.
  bool Stopped() const { return answered && (offline || coverOpen || paperOut || error); }
  // Why it cannot print, for the status line's tooltip ("Paper out"); empty when it can.
  std::string Reason() const;
  // The raw bytes in hex, "12 12 12 12".
  std::string RawHex() const;
};

// Bytes as a person reads them: "12 12 1A 72".
std::string HexBytes(std::string_view bytes);

// The request for all four states, and how many bytes answer it.
inline constexpr std::string_view kStatusRequest{"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04",
                                                 12};
inline constexpr std::size_t kStatusAnswerSize = 4;
// The request for the printer state alone (its drawer bit), answered by one byte.
inline constexpr std::string_view kDrawerRequest{"\x10\x04\x01", 3};

// Reads the answers to kStatusRequest from what came back; bytes that are no DLE EOT answer
// (automatic status, noise) are skipped. Not answered unless all four came.
TPrinterStatus StatusFromAnswers(std::string_view bytes, TPrinterStatus::TLink link);
// The number of DLE EOT answer bytes in `bytes`: enough once it reaches kStatusAnswerSize.
std::size_t CountAnswers(std::string_view bytes);
// Automatic status back: the last whole frame in `bytes`, if any.
std::optional<TPrinterStatus> StatusFromAutomatic(std::string_view bytes);
// A parallel or USB printer's port status (LPGETSTATUS, as the IEEE 1284 status lines).
TPrinterStatus StatusFromPort(int lines);
