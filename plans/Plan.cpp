// The plan file: YAML read with yaml-cpp, checked whole before anything runs. Every error
// names the line and column of the node it is about, in the words of the plan.
#include "Plan.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ErrorText.h"
#include "PrinterStatus.h"

namespace {

using std::chrono::milliseconds;

std::string Where(const std::string& file, int line, int column) {
  std::string out = file;
  if (line > 0) out += ":" + std::to_string(line) + ":" + std::to_string(column);
  return out;
}

// Reads one plan file; holds what every step's parse needs.
class TParser {
 public:
  TParser(std::string file, std::string folder)
      : file_(std::move(file)), folder_(std::move(folder)) {}

  [[noreturn]] void Fail(const YAML::Node& at, const std::string& message) const {
    const YAML::Mark mark = at.Mark();
    if (mark.is_null()) throw TPlanError(file_, 0, 0, message);
    throw TPlanError(file_, mark.line + 1, mark.column + 1, message);
  }

  // Top-level keys are checked in file order, but steps are parsed only after the loop, once
  // timeout_ holds the plan's timeout wherever `timeout:` sits in the file; expect and ask steps
  // without `within` take it.
  TPlan Plan(const YAML::Node& root) {
    TPlan plan;
    if (!root.IsMap()) Fail(root, "a plan is a mapping with `steps:` (and `name:`, `timeout:`)");
    for (const auto& entry : root) {
      const std::string key = Key(entry.first);
      const YAML::Node& value = entry.second;
      if (key == "name") {
        plan.name = Text(value, "name");
      } else if (key == "timeout") {
        plan.timeout = Duration(value, "timeout");
      } else if (key == "port") {
        plan.port = Text(value, "port");
      } else if (key == "line") {
        Line(value, plan);
      } else if (key != "steps") {
        Fail(entry.first, "unknown plan key `" + key + "` (name, timeout, port, line, steps)");
      }
    }
    timeout_ = plan.timeout;
    const YAML::Node steps = root["steps"];
    if (!steps) Fail(root, "the plan has no `steps:`");
    plan.steps = Steps(steps);
    return plan;
  }

 private:
  std::string file_;
  std::string folder_;
  // Overwritten by Plan before any step is parsed.
  milliseconds timeout_{10'000};

  std::string Key(const YAML::Node& key) const {
    if (!key.IsScalar()) Fail(key, "a key must be a word");
    return key.Scalar();
  }

  std::string Text(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) Fail(node, what + " takes a text");
    return node.Scalar();
  }

  // A non-scalar never reaches ParseDuration; the message names it "not a text".
  milliseconds Duration(const YAML::Node& node, const std::string& what) const {
    const std::optional<milliseconds> d =
        node.IsScalar() ? ParseDuration(node.Scalar()) : std::nullopt;
    if (!d) {
      Fail(node, what + " takes a number and a unit (ms, s, m, h), as 500ms or 10s: " +
                     (node.IsScalar() ? node.Scalar() : std::string("not a text")));
    }
    return *d;
  }

  // from_chars must consume the whole text, so "12x" and "1.5" are refused, as is any value
  // outside low to high.
  std::int64_t Whole(const YAML::Node& node, const std::string& what, std::int64_t low,
                     std::int64_t high) const {
    std::int64_t n = 0;
    const std::string text = node.IsScalar() ? node.Scalar() : std::string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low ||
        n > high) {
      Fail(node, what + " takes a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ": " + (text.empty() ? "nothing" : text));
    }
    return n;
  }

  // Only these four lowercase words are accepted: "True" or "on" fail.
  bool Flag(const YAML::Node& node, const std::string& what) const {
    const std::string text = node.IsScalar() ? node.Scalar() : std::string();
    if (text == "true" || text == "yes") return true;
    if (text == "false" || text == "no") return false;
    Fail(node, what + " takes true or false: " + text);
  }

  // Spaces, tabs and commas between pairs are skipped, but a pair cannot be split: "1B 40" and
  // "1b,40" both give two bytes, "1 B" fails at byte 1.
  std::string Hex(const YAML::Node& node) const {
    const std::string text = Text(node, "hex");
    std::string out;
    std::size_t i = 0;
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    while (i < text.size()) {
      if (text[i] == ' ' || text[i] == '\t' || text[i] == ',') {
        ++i;
        continue;
      }
      // At the end of the text substr gives one character, caught by the size check: "1B4" fails
      // on "4" at byte 2.
      const std::string pair = text.substr(i, 2);
      if (pair.size() < 2 || digit(pair[0]) < 0 || digit(pair[1]) < 0) {
        Fail(node, "hex takes pairs of hex digits (\"1B 40\"); \"" + pair + "\" at byte " +
                       std::to_string(out.size() + 1) + " is not one");
      }
      out.push_back(static_cast<char>(digit(pair[0]) * 16 + digit(pair[1])));
      i += 2;
    }
    if (out.empty()) Fail(node, "hex names no bytes");
    return out;
  }

  // A file the plan names, relative to its folder, read now.
  std::string ReadFile(const YAML::Node& node, std::string* absolute = nullptr) const {
    // Relative names resolve against the plan's folder, not the working directory; the reason is
    // errno where set, else ENOENT.
    const std::string name = Text(node, "file");
    std::filesystem::path path(name);
    if (path.is_relative()) path = std::filesystem::path(folder_) / path;
    if (absolute != nullptr) *absolute = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(node, "file " + name + ": " + FileReason(errno != 0 ? errno : ENOENT));
    // The file is read now, at load, so a missing file fails the plan before anything runs.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) Fail(node, "file " + name + ": " + FileReason(errno != 0 ? errno : EIO));
    return bytes.str();
  }

  void Line(const YAML::Node& node, TPlan& plan) const {
    std::istringstream words(Text(node, "line"));
    std::string word;
    while (words >> word) {
      // An all-digit word is the baud rate, 50 to 4000000; a later one replaces an earlier one.
      if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
        std::int64_t baud = 0;
        std::from_chars(word.data(), word.data() + word.size(), baud);
        if (baud < 50 || baud > 4'000'000) Fail(node, "line: no baud rate " + word);
        plan.baud = static_cast<std::int32_t>(baud);
      } else if (const auto frame = ParseFrame(word)) {
        const TFlow flow = plan.line ? plan.line->Flow : TFlow::None;
        plan.line = *frame;
        plan.line->Flow = flow;
      } else if (const auto flow = ParseFlow(word)) {
        // A flow word before any frame starts from default line settings.
        if (!plan.line) plan.line = TLineSettings{};
        plan.line->Flow = *flow;
      } else {
        Fail(node,
             "line takes a baud rate, a frame (8N1) and a flow control (none, rtscts, "
             "dtrdsr, xonxoff): " +
                 word);
      }
    }
  }

  std::vector<TPlanStep> Steps(const YAML::Node& node) {
    // An empty list is refused as well as a non-list; steps keep file order, nested repeats
    // through the same call.
    if (!node.IsSequence() || node.size() == 0) Fail(node, "steps takes a list of steps");
    std::vector<TPlanStep> steps;
    steps.reserve(node.size());
    for (const YAML::Node& step : node) steps.push_back(Step(step));
    return steps;
  }

  // A step: a mapping with one kind key, and maybe `name` and `continue` beside it (or in the
  // kind's own mapping).
  TPlanStep Step(const YAML::Node& node) {
    if (!node.IsMap())
      Fail(node, "a step is a kind and what it takes, as `send: {text: \"hi\\n\"}`");
    TPlanStep step;
    // Kept 1-based so a run can point back at the step in the plan.
    step.line = node.Mark().line + 1;
    step.column = node.Mark().column + 1;
    std::optional<std::pair<std::string, YAML::Node>> kind;
    for (const auto& entry : node) {
      const std::string key = Key(entry.first);
      if (key == "name") {
        step.name = Text(entry.second, "name");
      } else if (key == "continue") {
        step.keepGoing = Flag(entry.second, "continue");
      } else if (kind) {
        Fail(entry.first, "a step has one kind; this one has " + kind->first + " and " + key);
      } else {
        // KindOf checks the word and sets step.kind, which the switch below reads; its return
        // value is not needed.
        kind.emplace(key, entry.second);
        (void)KindOf(entry.first, key, step);
      }
    }
    if (!kind)
      Fail(node,
           "a step needs a kind: send, batch, kick, expect, ask, prompt, wait, repeat or receipt");
    YAML::Node value = kind->second;
    // `name` and `continue` may also sit in the kind's mapping.
    if (value.IsMap()) {
      // Read after the keys beside the kind, so a value inside the kind's mapping wins where both
      // are given.
      if (const YAML::Node n = value["name"]) step.name = Text(n, "name");
      if (const YAML::Node c = value["continue"]) step.keepGoing = Flag(c, "continue");
    }
    switch (step.kind) {
      case TStepKind::Send:
        Send(value, step);
        break;
      case TStepKind::Batch:
        Batch(value, step);
        break;
      case TStepKind::Kick:
        // An empty list: kick takes nothing but name and continue.
        Only(value, "kick", {});
        if (step.name.empty()) step.name = "kick";
        break;
      case TStepKind::Expect:
        Expect(value, step);
        break;
      case TStepKind::Ask:
        Ask(value, step);
        break;
      case TStepKind::Prompt:
        Prompt(value, step);
        break;
      case TStepKind::Wait:
        Wait(value, step);
        break;
      case TStepKind::Repeat:
        Repeat(value, step);
        break;
      case TStepKind::Receipt:
        Receipt(value, step);
        break;
    }
    return step;
  }

  // Sets and returns the kind; an unknown word fails at the key's own position.
  TStepKind KindOf(const YAML::Node& at, const std::string& key, TPlanStep& step) const {
    static const std::pair<const char*, TStepKind> kinds[] = {
        {"send", TStepKind::Send},      {"batch", TStepKind::Batch},
        {"kick", TStepKind::Kick},      {"expect", TStepKind::Expect},
        {"ask", TStepKind::Ask},        {"prompt", TStepKind::Prompt},
        {"wait", TStepKind::Wait},      {"repeat", TStepKind::Repeat},
        {"receipt", TStepKind::Receipt}};
    for (const auto& [name, kind] : kinds) {
      if (key == name) return step.kind = kind;
    }
    Fail(at, "no step kind `" + key +
                 "` (send, batch, kick, expect, ask, prompt, wait, repeat, receipt)");
  }

  // A kind's mapping holds only `allowed` keys (and name, continue); a kind without arguments
  // may be written `kick: {}` or `kick:`.
  void Only(const YAML::Node& value, const std::string& kind,
            std::initializer_list<const char*> allowed) const {
    // A null value, as `kick:`, passes with nothing to check; name and continue are allowed in
    // every kind.
    if (value.IsNull()) return;
    if (!value.IsMap()) Fail(value, kind + " takes a mapping, as " + kind + ": {...}");
    for (const auto& entry : value) {
      const std::string key = Key(entry.first);
      if (key == "name" || key == "continue") continue;
      bool known = false;
      std::string list;
      for (const char* a : allowed) {
        known = known || key == a;
        // The allowed keys are joined only to name them in the error.
        list += (list.empty() ? "" : ", ") + std::string(a);
      }
      if (!known) {
        Fail(entry.first,
             kind + " takes no `" + key + "`" + (list.empty() ? std::string() : " (" + list + ")"));
      }
    }
  }

  void Send(const YAML::Node& value, TPlanStep& step) const {
    Only(value, "send", {"text", "hex", "file"});
    int given = 0;
    if (value.IsMap()) {
      if (const YAML::Node n = value["text"]) {
        ++given;
        step.bytes = Text(n, "text");
        step.source = "text";
        step.label = "text";
      }
      if (const YAML::Node n = value["hex"]) {
        ++given;
        step.bytes = Hex(n);
        step.source = "hex";
        step.label = "hex bytes";
      }
      if (const YAML::Node n = value["file"]) {
        ++given;
        step.bytes = ReadFile(n);
        step.source = "file";
        step.label = n.Scalar();
      }
    }
    // Exactly one of text, hex or file; none or two of them fails, after each given one has been
    // read.
    if (given != 1) Fail(value, "send takes one of text, hex or file");
    // Defaults to "send text", "send hex" or "send file".
    if (step.name.empty()) step.name = "send " + step.source;
  }

  void Batch(const YAML::Node& value, TPlanStep& step) const {
    Only(value, "batch", {"lines"});
    // lines is optional, 1 to 999999; without it step.lines keeps its default.
    if (value.IsMap() && value["lines"])
      step.lines = static_cast<std::int32_t>(Whole(value["lines"], "lines", 1, 999999));
    if (step.name.empty()) step.name = "batch";
  }

  void Expect(const YAML::Node& value, TPlanStep& step) const {
    Only(value, "expect", {"state", "drawer", "received", "within"});
    // Set before the mapping is read, so a `within` anywhere in it overrides the plan's timeout.
    step.within = timeout_;
    int given = 0;
    if (value.IsMap()) {
      if (const YAML::Node n = value["within"]) step.within = Duration(n, "within");
      if (const YAML::Node n = value["state"]) {
        ++given;
        step.expect = TExpectWhat::State;
        step.state = Text(n, "state");
        // ASCII letters only are lowered, so "Paper Out" matches "paper out"; the eight words are
        // kPrinterStates without "unknown".
        for (char& c : step.state) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        static const char* words[] = {"ready",      "off line",    "paper near end", "paper out",
                                      "cover open", "drawer open", "no answer",      "sent bytes"};
        bool known = false;
        for (const char* w : words) known = known || step.state == w;
        if (!known) {
          Fail(n,
               "state takes ready, off line, paper near end, paper out, cover open, drawer "
               "open, no answer or sent bytes: " +
                   n.Scalar());
        }
        if (step.name.empty()) step.name = "expect state: " + step.state;
      }
      if (const YAML::Node n = value["drawer"]) {
        ++given;
        step.expect = TExpectWhat::Drawer;
        const std::string d = Text(n, "drawer");
        // Matched exactly: "Open" fails.
        if (d != "open" && d != "closed") Fail(n, "drawer takes open or closed: " + d);
        step.drawerOpen = d == "open";
        if (step.name.empty()) step.name = "expect drawer: " + d;
      }
      if (const YAML::Node n = value["received"]) {
        ++given;
        step.expect = TExpectWhat::Received;
        Received(n, step);
      }
    }
    if (given != 1) Fail(value, "expect takes one of state, drawer or received");
  }

  void Received(const YAML::Node& n, TPlanStep& step) const {
    Only(n, "received", {"hex", "regex"});
    // Exactly one of hex and regex; both or neither fails.
    if (n.IsMap() && n["hex"] && !n["regex"]) {
      step.receivedBytes = Hex(n["hex"]);
      // patternText is set in both branches, so the default name shows either the bytes or the
      // regex.
      step.patternText = HexBytes(step.receivedBytes);
    } else if (n.IsMap() && n["regex"] && !n["hex"]) {
      step.patternText = Text(n["regex"], "regex");
      try {
        // Compiled now with the ECMAScript grammar, so a bad pattern fails the plan at load, not
        // during a run.
        step.pattern.emplace(step.patternText, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        Fail(n["regex"], "regex does not parse: " + step.patternText);
      }
    } else {
      Fail(n, "received takes hex or regex, as received: {hex: \"31\"}");
    }
    if (step.name.empty()) step.name = "expect received: " + step.patternText;
  }

  void Ask(const YAML::Node& value, TPlanStep& step) const {
    Only(value, "ask", {"hex", "bytes", "within"});
    if (!value.IsMap() || !value["hex"]) Fail(value, "ask takes hex: the request's bytes");
    step.request = Hex(value["hex"]);
    // The answer is 1 byte unless `bytes` says 1 to 4096; the wait is the plan's timeout unless
    // `within` is given.
    step.answerSize =
        value["bytes"] ? static_cast<std::size_t>(Whole(value["bytes"], "bytes", 1, 4096)) : 1;
    step.within = value["within"] ? Duration(value["within"], "within") : timeout_;
    if (step.name.empty()) step.name = "ask " + HexBytes(step.request);
  }

  void Prompt(const YAML::Node& value, TPlanStep& step) const {
    if (value.IsMap()) {
      Only(value, "prompt", {"text"});
      if (!value["text"]) Fail(value, "prompt takes the text the operator reads");
      step.prompt = Text(value["text"], "prompt");
    } else {
      // The short form, `prompt: "Tear off the paper"`, is the text itself.
      step.prompt = Text(value, "prompt");
    }
    if (step.name.empty()) step.name = "prompt: " + step.prompt;
  }

  void Wait(const YAML::Node& value, TPlanStep& step) const {
    // wait takes a bare duration, as `wait: 2s`; Duration has already refused a non-scalar, so
    // Scalar is the text as written.
    step.wait = Duration(value, "wait");
    if (step.name.empty()) step.name = "wait " + value.Scalar();
  }

  void Repeat(const YAML::Node& value, TPlanStep& step) {
    Only(value, "repeat", {"count", "for", "steps"});
    if (!value.IsMap()) Fail(value, "repeat takes count or for, and steps");
    const YAML::Node count = value["count"];
    const YAML::Node during = value["for"];
    // Exactly one of count and for; both or neither fails.
    if ((count && during) || (!count && !during)) Fail(value, "repeat takes one of count or for");
    if (count) {
      // A negative count says so; yaml gives it as text, so it is looked at before the range.
      if (count.IsScalar() && !count.Scalar().empty() && count.Scalar()[0] == '-')
        Fail(count, "count takes a number of rounds, 1 or more: " + count.Scalar());
      // From 1 to 10^12 rounds.
      step.count = Whole(count, "count", 1, 1'000'000'000'000);
    }
    if (during) step.forTime = Duration(during, "for");
    if (!value["steps"]) Fail(value, "repeat takes steps");
    // A repeat's steps go through Steps, so they are checked like the top level's and may hold
    // repeats of their own.
    step.steps = Steps(value["steps"]);
    if (step.name.empty()) {
      // "repeat 3 times" or "repeat for 10m", from the text as written.
      step.name = count ? "repeat " + count.Scalar() + " times" : "repeat for " + during.Scalar();
    }
  }

  void Receipt(const YAML::Node& value, TPlanStep& step) const {
    Only(value, "receipt", {"golden", "tolerance"});
    if (!value.IsMap() || !value["golden"]) Fail(value, "receipt takes golden: the picture");
    // Read only to prove the file is there and readable; the bytes are dropped, and step.golden
    // keeps the resolved path.
    ReadFile(value["golden"], &step.golden);  // there, and readable
    if (const YAML::Node t = value["tolerance"]) {
      double v = -1;
      const std::string text = t.IsScalar() ? t.Scalar() : std::string();
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars can yield NaN from "nan", which fails both comparisons and is refused with
      // every value outside 0 to 100.
      if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0 && v <= 100))
        Fail(t, "tolerance takes a percent from 0 to 100: " + text);
      step.tolerance = v;
    }
    if (step.name.empty()) step.name = "receipt " + value["golden"].Scalar();
  }
};

}  // namespace

// what() carries the position and message together, as "plan.yaml:3:7: message"; line, column and
// message are also kept apart.
TPlanError::TPlanError(const std::string& file, int line, int column, const std::string& message)
    : std::runtime_error(Where(file, line, column) + ": " + message),
      line_(line),
      column_(column),
      message_(message) {}

std::string_view KindName(TStepKind kind) {
  switch (kind) {
    case TStepKind::Send:
      return "send";
    case TStepKind::Batch:
      return "batch";
    case TStepKind::Kick:
      return "kick";
    case TStepKind::Expect:
      return "expect";
    case TStepKind::Ask:
      return "ask";
    case TStepKind::Prompt:
      return "prompt";
    case TStepKind::Wait:
      return "wait";
    case TStepKind::Repeat:
      return "repeat";
    case TStepKind::Receipt:
      return "receipt";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Leading digits and dots form the number, and the rest, after spaces, the unit: " 1.5 s" gives
// 1500 ms, "2.5m" 150000. "1.2.3s" fails because from_chars stops before the end of the digit run;
// a bare number, a sign or an unknown unit gives nullopt.
std::optional<milliseconds> ParseDuration(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
    ++digits;
  if (digits == 0) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
  std::string_view unit = text.substr(digits);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  double ms = 0;
  if (unit == "ms") {
    ms = value;
  } else if (unit == "s") {
    ms = value * 1000;
  } else if (unit == "m") {
    ms = value * 60'000;
  } else if (unit == "h") {
    ms = value * 3'600'000;
  } else {
    return std::nullopt;
  }
  // Past a year is no bench's plan; the bound keeps the count in range.
  if (!std::isfinite(ms) || ms > 365.0 * 24 * 3'600'000) return std::nullopt;
  // Rounded to the nearest millisecond: "0.4ms" becomes 0, "2.6ms" 3.
  return milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

TPlan ParsePlan(std::string_view text, const std::string& path) {
  YAML::Node root;
  try {
    // A syntax error becomes a TPlanError at yaml-cpp's position, made 1-based like the checks'
    // own.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw TPlanError(path, e.mark.is_null() ? 0 : e.mark.line + 1,
                     e.mark.is_null() ? 0 : e.mark.column + 1, e.msg);
  }
  const std::filesystem::path file(path);
  // The folder is the path's parent, or "." for a bare name, so relative files then resolve
  // against the working directory.
  TParser parser(path, file.has_parent_path() ? file.parent_path().string() : std::string("."));
  TPlan plan = parser.Plan(root);
  plan.path = path;
  plan.folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
  // Without `name:` the plan takes the file's stem: "plans/smoke.yaml" gives "smoke".
  if (plan.name.empty()) plan.name = file.stem().string();
  return plan;
}

TPlan ReadPlanFile(const std::string& path) {
  // Cleared so the reason reported is the open's own, or ENOENT where it set none.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TPlanError(path, 0, 0, FileReason(errno != 0 ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  // The whole file is read first; ParsePlan then checks all of it before any step can run.
  return ParsePlan(text.str(), path);
}
