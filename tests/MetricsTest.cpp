// The run's series in process: which failure reason a record counts under, the printer's state
// set, and where --metrics and --metrics-push may point.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "MetricsServer.h"
#include "RunMetrics.h"

namespace {

// Builds a failed LPT1 batch record in which only the error, the printer state, the unsent byte
// count and the stop flag vary, so each case below changes just the inputs FailureKind weighs.
TJobRecord Failed(int error, std::string printerState, std::uint64_t unsent = 0,
                  bool stopped = false) {
  TJobRecord r;
  r.port = "LPT1";
  r.job = "batch";
  r.ok = false;
  r.error = error;
  r.printerState = std::move(printerState);
  r.unsent = unsent;
  r.stopped = stopped;
  return r;
}

TEST(MetricsTest, AFailureCountsUnderOneBoundedReason) {
  const struct {
    TJobRecord record;
    std::string_view kind;
  } cases[] = {
      {Failed(0, "paper out"), "paper_out"},
      {Failed(0, "cover open"), "cover_open"},
      {Failed(0, "off line"), "offline"},
      {Failed(0, "no answer"), "no_answer"},
      {Failed(0, "sent bytes"), "no_answer"},
      {Failed(ETIMEDOUT, ""), "stalled"},
      // The link's failure decides over a state a printer reported before it.
      {Failed(ETIMEDOUT, "paper out"), "stalled"},
      {Failed(ENODEV, ""), "gone"},
      {Failed(ECONNRESET, ""), "gone"},
      {Failed(ECONNREFUSED, ""), "gone"},
      {Failed(EIO, ""), "gone"},
      {Failed(ENOENT, ""), "gone"},
      {Failed(EBUSY, ""), "busy"},
      {Failed(EACCES, ""), "busy"},
      {Failed(ENOSPC, ""), "other"},
      // Bytes the printer never took, with no error of the link: it stalled; a stop is nobody's.
      {Failed(0, "", 412), "stalled"},
      {Failed(0, "", 412, true), "other"},
      {Failed(0, "ready"), "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureKind(c.record), c.kind)
        << "errno " << c.record.error << ", state '" << c.record.printerState << "'";
    // Every expected kind must also be in kFailureKinds, so no case can pass with a reason outside
    // the fixed list.
    EXPECT_NE(std::find(kFailureKinds.begin(), kFailureKinds.end(), c.kind), kFailureKinds.end());
  }
}

// The state series of `port`: state -> value.
std::map<std::string, double> States(const TRunMetrics& metrics, const std::string& port) {
  // Keeps only the vantrel_printer_state family of the port and maps each sample's "state" label
  // to its gauge value; a second sample with the same label would overwrite the first.
  std::map<std::string, double> states;
  for (const prometheus::MetricFamily& f : metrics.CollectPort(port)) {
    if (f.name != "vantrel_printer_state") continue;
    for (const prometheus::ClientMetric& m : f.metric)
      for (const auto& l : m.label)
        if (l.name == "state") states[l.value] = m.gauge.value;
  }
  return states;
}

// Statuses go to COM1 in step order. After each step the set must still have one entry per
// kPrinterStates, with only the named state at 1. A null step feeds nothing, so the first check
// sees the state before any report. The last step feeds a default status and expects unknown
// again.
TEST(MetricsTest, ThePrinterStateSetHasExactlyTheStateInForceAtOne) {
  TRunMetrics metrics;
  metrics.AddPort("COM1", "COM1");
  metrics.AddPort("LPT1", "LPT1");
  TPrinterStatus ready;
  ready.link = TPrinterStatus::TLink::Serial;
  ready.answered = true;
  TPrinterStatus paperOut = ready;
  paperOut.paperOut = true;
  TPrinterStatus coverAndPaper = paperOut;  // the cover comes first, as the indicator says
  coverAndPaper.coverOpen = true;
  // A network link that never answered reads as no answer, while the default status, with neither
  // link nor answer set, reads as unknown.
  TPrinterStatus silent;
  silent.link = TPrinterStatus::TLink::Network;
  TPrinterStatus none;
  TPrinterStatus drawer = ready;
  drawer.drawerHigh = true;
  const struct {
    const TPrinterStatus* status;  // null: nothing said yet
    std::string state;
  } steps[] = {{nullptr, "unknown"},
               {&ready, "ready"},
               {&paperOut, "paper out"},
               {&paperOut, "paper out"},
               {&coverAndPaper, "cover open"},
               {&silent, "no answer"},
               {&drawer, "drawer open"},
               {&ready, "ready"},
               {&none, "unknown"}};
  for (const auto& step : steps) {
    if (step.status != nullptr) metrics.PrinterSaid("COM1", *step.status);
    const std::map<std::string, double> states = States(metrics, "COM1");
    // An ASSERT, so a step whose set gained or lost a state ends the loop; the per-state check
    // below could not see a state that is missing.
    ASSERT_EQ(states.size(), kPrinterStates.size());
    for (const auto& [state, value] : states)
      EXPECT_EQ(value, state == step.state ? 1 : 0) << state << " after " << step.state;
    // The other port heard nothing.
    EXPECT_EQ(States(metrics, "LPT1").at("unknown"), 1);
  }
}

// A bare port binds 127.0.0.1. Otherwise the host must be numeric IPv4 or bracketed IPv6 with a
// port. Host names, ports beyond 65535, negative ports and unbracketed IPv6 are refused, as is
// empty text. A refusal must fill `why`, and a success must leave it empty.
TEST(MetricsTest, ListenAndPushAddresses) {
  const struct {
    std::string text;
    std::string listen;  // empty: refused
  } listens[] = {{"9464", "127.0.0.1:9464"},
                 {"0", "127.0.0.1:0"},
                 {"0.0.0.0:80", "0.0.0.0:80"},
                 {"[::1]:9464", "[::1]:9464"},
                 {"65536", ""},
                 {"-1", ""},
                 {"localhost:9464", ""},
                 {"::1:9464", ""},
                 {"[::1]", ""},
                 {"", ""}};
  for (const auto& c : listens) {
    std::string why;
    const std::optional<TListenAddress> got = ParseListenAddress(c.text, &why);
    EXPECT_EQ(got ? got->Text(got->port) : std::string(), c.listen) << c.text;
    EXPECT_EQ(why.empty(), got.has_value()) << c.text;
  }
  const struct {
    std::string text;
    std::string base, port;  // empty: refused
  } pushes[] = {{"http://127.0.0.1:9091", "http://127.0.0.1", "9091"},
                {"http://gw.lab:9091/", "http://gw.lab", "9091"},
                {"https://[::1]:9091", "https://[::1]", "9091"},
                {"http://gw.lab", "", ""},
                {"http://[::1]", "", ""},
                {"http://gw.lab:9091/metrics", "", ""},
                {"gw.lab:9091", "", ""},
                {"http://gw.lab:0", "", ""}};
  // The base keeps the scheme and host, and an explicit nonzero port is required. A trailing slash
  // is dropped, but any other path, a missing port or a missing scheme is refused. Only base and
  // port are compared here, not `why`.
  for (const auto& c : pushes) {
    std::string why;
    const std::optional<TPushAddress> got = ParsePushAddress(c.text, &why);
    EXPECT_EQ(got ? got->base : std::string(), c.base) << c.text;
    EXPECT_EQ(got ? got->port : std::string(), c.port) << c.text;
  }
}

}  // namespace
