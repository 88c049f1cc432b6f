#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "LineSettings.h"

// A test plan: a YAML file of steps that a bench runs on a printer, each step passing or
// failing by what the printer did (PlanRun.h runs it). Read whole before anything is sent: a
// plan that does not parse, or names a file that is not there, sends nothing.
//
//   name: Drawer and paper sensor
//   timeout: 10s                 # the default `within` of every expect
//   port: /dev/ttyUSB0           # used when the command line names no --port
//   line: 9600 8N1 none          # baud, frame, flow: any of them, in any order
//   steps:
//     - send: {text: "Plan check\n"}     # or {hex: "1B 40"}, or {file: receipt.bin}
//     - batch: {lines: 20}
//     - kick: {}
//     - expect: {drawer: open, within: 1s}
//     - expect: {state: paper out}       # or {received: {hex: "..."}} / {received: {regex: ...}}
//     - ask: {hex: "1D 49 01", bytes: 1, name: printer model}
//     - prompt: "Pull the paper out, then press OK"
//     - wait: 500ms
//     - repeat: {count: 100, steps: [...]}   # or {for: 8h, steps: [...]}
//     - receipt: {golden: golden.png, tolerance: 0.5}
//
// Every step may carry `name` and `continue: true` (its failure does not stop the plan).
// Durations are a number and a unit: ms, s, m or h ("500ms", "1.5s", "8h").

enum class TStepKind { Send, Batch, Kick, Expect, Ask, Prompt, Wait, Repeat, Receipt };

// The kind as a plan spells it: "send", "batch", ...
std::string_view KindName(TStepKind kind);

// What an expect waits for.
enum class TExpectWhat {
  State,     // the indicator's word for the printer (TPrinterStatus::Word): "ready", "paper out"
  Drawer,    // the drawer open or closed
  Received,  // bytes the printer sent that no status request took: hex, or a regex over them
};

struct TPlanStep {
  TStepKind kind = TStepKind::Send;
  // The step's `name`, or one made from what it does ("send hex", "expect state: ready"): what
  // reports, records and the window show.
  std::string name;
  bool keepGoing = false;  // `continue: true`
  int line = 0;            // where the step starts in the plan file, 1-based
  int column = 0;

  // send: the bytes, and how they were given ("text", "hex", "file") for the record; a file's
  // bytes are read when the plan is parsed. `label` names them on the status line.
  std::string bytes;
  std::string source;
  std::string label;

  // batch: its entries; none: the form's line count.
  std::optional<std::int32_t> lines;

  // expect. `within` is the step's own or the plan's timeout.
  TExpectWhat expect = TExpectWhat::State;
  std::string state;                  // State: the word, lower case
  bool drawerOpen = true;             // Drawer
  std::string receivedBytes;          // Received as hex: these bytes, in this order
  std::optional<std::regex> pattern;  // Received as a regex: searched in the bytes as text
  std::string patternText;            // its source, for reports
  std::chrono::milliseconds within{0};

  // ask: `bytes` goes out (as `request`), and `answerSize` bytes must come back within `within`.
  std::string request;
  std::size_t answerSize = 1;

  // prompt: what the operator reads.
  std::string prompt;

  // wait.
  std::chrono::milliseconds wait{0};

  // repeat: `count` rounds (0 with `forTime`), or rounds until `forTime` has passed.
  std::int64_t count = 0;
  std::optional<std::chrono::milliseconds> forTime;
  std::vector<TPlanStep> steps;

  // receipt: the golden picture (a path made absolute from the plan's folder) and the percent
  // of a band's pixels that may differ (as the virtual printer's --tolerance; its default).
  std::string golden;
  double tolerance = 0.02;
};

struct TPlan {
  std::string name;  // `name`, or the file's name
  std::string path;  // the plan file, as given
  std::string folder;
  std::chrono::milliseconds timeout{10'000};
  // `port:` and `line:`; the command line's --port, --baud and --line win.
  std::string port;
  std::optional<std::int32_t> baud;
  std::optional<TLineSettings> line;
  std::vector<TPlanStep> steps;
};

// Why a plan does not parse, where: `line` and `column` are 1-based (0: the file as a whole).
// what() reads "plan.yaml:12:5: within takes a number and a unit (ms, s, m, h): 3".
class TPlanError : public std::runtime_error {
 public:
  TPlanError(const std::string& file, int line, int column, const std::string& message);
  int Line() const { return line_; }
  int Column() const { return column_; }
  const std::string& Message() const { return message_; }

 private:
  int line_;
  int column_;
  std::string message_;
};

// Reads a plan file; files it names are relative to its folder, and are read now. Throws
// TPlanError.
TPlan ReadPlanFile(const std::string& path);
// Reads a plan from `text`, as if it were the file `path` (whose folder resolves the files it
// names). Throws TPlanError.
TPlan ParsePlan(std::string_view text, const std::string& path);

// "500ms", "1.5s", "2m", "8h"; none for anything else (a bare number has no unit).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);
