// The printer's state in the window: the indicator beside the status line.

#include <QMouseEvent>
#include <map>

#include "FormFixture.h"
#include "Payloads.h"
#include "PrinterStatus.h"
#include "RunMetrics.h"

namespace {

TEST_F(FormTest, TheIndicatorShowsWhatThePrinterSaidAndAsksAgainOnRequest) {
  std::atomic<bool> paperOut{true};
  TAnsweringPrinter printer(pty, [&](int n) -> std::optional<unsigned char> {
    if (n == 2) return paperOut ? 0x32 : 0x12;
    if (n == 4) return paperOut ? 0x72 : 0x12;
    return paperOut && n == 1 ? 0x1A : 0x12;
  });
  UsePty();
  EXPECT_FALSE(form->Indicator->isVisible());  // nothing asked yet
  Click("BitBtn1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->Indicator->isVisible(); }, 10000));
  EXPECT_TRUE(form->Indicator->text().endsWith(" paper out"))
      << form->Indicator->text().toStdString();
  EXPECT_EQ(form->Indicator->accessibleName(), "Serial printer: paper out");
  for (const char* part : {"Paper out", "1A 32 12 72", "port"})
    EXPECT_TRUE(form->Indicator->toolTip().contains(part)) << part;

  // The paper is back: a double click, or Enter on the focused indicator, asks at once.
  paperOut = false;
  const int asked = printer.Requests(4);
  QTest::mouseDClick(form->Indicator, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->Indicator->text().endsWith(" ready"); }, 10000));
  WaitForJobs();  // a request while one runs is not asked twice
  EXPECT_EQ(printer.Requests(4), asked + 1);
  form->Indicator->setFocus();
  QTest::keyClick(form->Indicator, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return printer.Requests(4) == asked + 2; }, 10000));
  WaitForJobs();
  EXPECT_EQ(printer.Received().find("abc"), 0u);  // the job, then only the requests

  // What the printer sends unasked: automatic status back, and bytes that answer nothing.
  ASSERT_EQ(::write(pty.Master(), "\x18\x00\x0c\x00", 4), 4);  // off line, paper out
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return form->Indicator->text().endsWith(" paper out"); }, 10000));
  ASSERT_EQ(::write(pty.Master(), "\x13", 1), 1);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return form->Indicator->toolTip().contains("Sent unasked: 13"); }, 10000));
  EXPECT_TRUE(form->Indicator->text().endsWith(" paper out"));  // the state it said stays
}

// A series' value for `port` with `labels` among its own (a histogram: its count); -1: none.
double Value(const TRunMetrics& metrics, const std::string& port, const std::string& name,
             const std::map<std::string, std::string>& labels = {}) {
  for (const prometheus::MetricFamily& f : metrics.CollectPort(port)) {
    if (f.name != name) continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      std::size_t matched = 0;
      for (const auto& l : m.label)
        if (const auto want = labels.find(l.name); want != labels.end() && want->second == l.value)
          ++matched;
      if (matched != labels.size()) continue;
      if (f.type == prometheus::MetricType::Histogram)
        return static_cast<double>(m.histogram.sample_count);
      return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return -1;
}

// --metrics with the window: its jobs' records and what its printer says reach the series.
TEST_F(FormTest, TheWindowsJobsAndPrinterFeedItsMetrics) {
  const auto metrics = std::make_shared<TRunMetrics>();
  form->SetMetrics(metrics);
  std::atomic<bool> paperOut{true};
  TAnsweringPrinter printer(pty, [&](int n) -> std::optional<unsigned char> {
    if (n == 4) return paperOut ? 0x72 : 0x12;
    return 0x12;
  });
  UsePty();
  const std::string port = pty.Link();
  Click("BitBtn1");
  const auto value = [&](const std::string& name, std::map<std::string, std::string> labels = {}) {
    return Value(*metrics, port, name, labels);
  };
  EXPECT_EQ(value("vantrel_jobs_total", {{"print_job", "text"}, {"result", "failed"}}), 1);
  EXPECT_EQ(value("vantrel_failures_total", {{"reason", "paper_out"}}), 1);
  EXPECT_EQ(value("vantrel_printer_state", {{"state", "paper out"}}), 1);
  EXPECT_EQ(value("vantrel_status_roundtrip_seconds"), 1);
  const auto text = static_cast<double>(TextJob(form->PrintText()).size());
  EXPECT_EQ(value("vantrel_bytes_delivered_total"), text);  // the printer took them all

  paperOut = false;
  Click("BitBtn1");
  EXPECT_EQ(value("vantrel_jobs_total", {{"print_job", "text"}, {"result", "ok"}}), 1);
  EXPECT_EQ(value("vantrel_printer_state", {{"state", "paper out"}}), 0);
  EXPECT_EQ(value("vantrel_printer_state", {{"state", "ready"}}), 1);
  EXPECT_GT(value("vantrel_last_ok_timestamp_seconds"), 0);
  EXPECT_EQ(value("vantrel_bytes_delivered_total"), 2 * text);
}

}  // namespace
