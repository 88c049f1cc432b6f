// The plan file: what it means, and every error a person makes in it, named by line and column.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Plan.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;

TEST(PlanParse, ReadsEveryStepKind) {
  TTempDir dir;
  // The length of 7 keeps the zero byte, and the binary stream writes the bytes as they are; the
  // check on s[2].bytes expects them back unchanged.
  std::ofstream(dir / "r.bin", std::ios::binary) << std::string("\x1b@hi\n\0x", 7);
  // The content is not an image: parsing only needs the golden file to exist, as the "missing
  // golden" error case shows.
  std::ofstream(dir / "g.png") << "not looked at until the step runs";
  // The plan path is the base for relative names, so r.bin and g.png resolve inside dir, and
  // s[12].golden comes out as dir / "g.png".
  const TPlan plan = ParsePlan(R"(name: Bench
timeout: 2s
port: socket://127.0.0.1:9100
line: 19200 7E1 xonxoff
steps:
  - send: {text: "a\n"}
  - send: {hex: "1b40 0A", continue: true}
  - name: the receipt
    send: {file: r.bin}
  - batch: {lines: 3}
  - kick:
  - expect: {drawer: open, within: 1.5s}
  - expect: {state: Paper Out}
  - expect: {received: {regex: "ID[0-9]+"}, within: 250ms}
  - ask: {hex: "1D 49 01", bytes: 2, name: printer model}
  - prompt: Pull the paper out
  - wait: 1m
  - repeat:
      for: 8h
      steps:
        - repeat: {count: 3, steps: [{send: {text: x}}]}
  - receipt: {golden: g.png, tolerance: 0.5}
)",
                               dir / "plan.yaml");
  EXPECT_EQ(plan.name, "Bench");
  EXPECT_EQ(plan.timeout, milliseconds(2000));
  EXPECT_EQ(plan.port, "socket://127.0.0.1:9100");
  EXPECT_EQ(plan.baud, 19200);
  ASSERT_TRUE(plan.line);
  EXPECT_EQ(FrameText(*plan.line), "7E1");
  EXPECT_EQ(plan.line->Flow, TFlow::XonXoff);
  const auto& s = plan.steps;
  // Only top-level steps count; the nested repeats stay inside s[11].steps.
  ASSERT_EQ(s.size(), 13u);
  EXPECT_EQ(s[0].bytes, "a\n");
  // Spaces between hex pairs are skipped, and both "1b" and "0A" are read, so either letter case
  // works.
  EXPECT_EQ(s[1].bytes, "\x1b@\n");
  EXPECT_TRUE(s[1].keepGoing);
  EXPECT_EQ(s[2].bytes, std::string("\x1b@hi\n\0x", 7));  // a file's bytes as they are
  EXPECT_EQ(s[2].name, "the receipt");
  EXPECT_EQ(s[2].line, 8);
  EXPECT_EQ(s[3].lines, 3);
  EXPECT_EQ(s[4].kind, TStepKind::Kick);
  EXPECT_EQ(s[5].within, milliseconds(1500));
  EXPECT_FALSE(s[5].keepGoing);
  // State names are folded to lower case: "Paper Out" becomes "paper out".
  EXPECT_EQ(s[6].state, "paper out");
  EXPECT_EQ(s[6].within, milliseconds(2000));  // the plan's timeout
  EXPECT_TRUE(s[7].pattern);
  EXPECT_EQ(s[8].request, "\x1d\x49\x01");
  EXPECT_EQ(s[8].answerSize, 2u);
  EXPECT_EQ(s[8].name, "printer model");
  EXPECT_EQ(s[9].prompt, "Pull the paper out");
  EXPECT_EQ(s[10].wait, milliseconds(60'000));
  // 8h is 8 × 3'600'000 = 28'800'000 ms.
  EXPECT_EQ(s[11].forTime, milliseconds(8 * 3'600'000));
  ASSERT_EQ(s[11].steps.size(), 1u);
  EXPECT_EQ(s[11].steps[0].count, 3);
  EXPECT_EQ(s[12].kind, TStepKind::Receipt);
  EXPECT_EQ(s[12].golden, dir / "g.png");
  EXPECT_DOUBLE_EQ(s[12].tolerance, 0.5);
}

// Each mistake, where it is and in the words of the plan.
TEST(PlanParse, ErrorsNameTheLineAndColumn) {
  // Line and column are 1-based and point at the value at fault. For example, column 36 of "  -
  // expect: {state: ready, within: 3}" is the 3.
  const struct {
    const char* name;
    std::string yaml;
    int line, column;
    std::string says;
  } cases[] = {
      {"bad kind", "steps:\n  - send: {text: a}\n  - print: {text: a}\n", 3, 5,
       "no step kind `print`"},
      {"within without a unit", "steps:\n  - expect: {state: ready, within: 3}\n", 2, 36,
       "within takes a number and a unit"},
      {"bad hex digit", "steps:\n  - send:\n      hex: \"1B 4G\"\n", 3, 12, "\"4G\" at byte 2"},
      {"missing file", "steps:\n  - send: {file: nowhere.bin}\n", 2, 18,
       "file nowhere.bin: No such file"},
      {"missing golden", "steps:\n  - receipt: {golden: nowhere.png}\n", 2, 23,
       "file nowhere.png: No such file"},
      {"negative count", "steps:\n  - repeat:\n      count: -5\n      steps: [{kick: {}}]\n", 3, 14,
       "count takes a number of rounds, 1 or more: -5"},
      {"two kinds", "steps:\n  - send: {text: a}\n    kick: {}\n", 3, 5,
       "one kind; this one has send and kick"},
      {"unknown state", "steps:\n  - expect: {state: happy}\n", 2, 21, "state takes ready"},
      {"bad yaml", "steps:\n  - send: {text: \"a}\n", 3, 1, ""},
      {"no steps", "name: x\n", 1, 1, "the plan has no `steps:`"},
      {"unknown key", "name: x\nstep:\n  - kick: {}\n", 2, 1, "unknown plan key `step`"},
      {"expect of nothing", "steps:\n  - expect: {within: 1s}\n", 2, 13,
       "expect takes one of state, drawer or received"},
      {"bad regex", "steps:\n  - expect: {received: {regex: \"(\"}}\n", 2, 32,
       "regex does not parse"},
  };
  TTempDir dir;
  const std::string path = dir / "p.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParsePlan(c.yaml, path);
      ADD_FAILURE() << "parsed";
    } catch (const TPlanError& e) {
      EXPECT_EQ(e.Line(), c.line) << e.what();
      EXPECT_EQ(e.Column(), c.column) << e.what();
      // A case whose `says` is empty, like "bad yaml", matches any message, because find("")
      // returns 0.
      EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.what();
      // what() must start with "path:line:", so the message gives the file and line first.
      EXPECT_EQ(std::string(e.what()).rfind(path + ":" + std::to_string(c.line) + ":", 0), 0u)
          << e.what();
    }
  }
}

TEST(PlanParse, Durations) {
  const struct {
    const char* text;
    std::optional<milliseconds> want;
  } cases[] = {
      {"500ms", milliseconds(500)},  {"1.5s", milliseconds(1500)},
      {"2m", milliseconds(120'000)}, {"8h", milliseconds(28'800'000)},
      {"0s", milliseconds(0)},       {"3", std::nullopt},
      {"-1s", std::nullopt},         {"1d", std::nullopt},
      {"s", std::nullopt},           {"1e3s", std::nullopt},
  };
  // A value with no unit, a minus sign, an unknown unit, no number or an exponent gives nullopt,
  // not a duration.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

// The example that comes with the program parses, with every file it names.
TEST(PlanParse, TheExamplePlan) {
  // The file name is joined to VP_SOURCE_DIR by adjacent-literal concatenation, so that macro must
  // expand to a string literal.
  const TPlan plan = ReadPlanFile(VP_SOURCE_DIR "/data/plans/drawer-and-paper.yaml");
  EXPECT_EQ(plan.name, "Drawer and paper sensor");
  EXPECT_EQ(plan.steps.size(), 13u);
}

}  // namespace
