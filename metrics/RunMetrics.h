#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "JobRecord.h"
#include "PrinterStatus.h"

// Why a job failed, in the bounded set the failures series takes: paper_out, cover_open,
// offline, no_answer, stalled, gone, busy or other. The link's errno decides where the link
// failed; else what the printer answered; else bytes it never took.
std::string_view FailureKind(const TJobRecord& record);
// The printer_state value a status stands for: its indicator word, "unknown" where nothing is
// known (a link that cannot answer, nothing asked yet).
std::string_view StateOf(const TPrinterStatus& status);
// Every value printer_state takes, each a series of its own.
extern const std::vector<std::string_view> kPrinterStates;
// Every value failures_total's reason takes.
extern const std::vector<std::string_view> kFailureKinds;

// The series of one run, or of the window while it is open, per port (label `port`, the name as
// typed; the job a run runs is `print_job`, as Prometheus and the Pushgateway keep `job` for
// their own), fed by the records, the printer's statuses and the plan steps of its ports. Any
// thread feeds it; a scrape or push (Collect) sees every record whole: a record, a state change,
// never half of one.
class TRunMetrics : public prometheus::Collectable {
 public:
  TRunMetrics();

  // A port's series, at zero and its state unknown, so that a scrape shows every port from the
  // start; failures_total and cycles_total come with their first count. `key`: the records' and
  // statuses' port name (in the code page); `label`: the name as typed (UTF-8), as the series show
  // it; `job`: the job it runs, whose counts start at zero too (empty: none yet). Records of a port
  // never added make their series then.
  void AddPort(const std::string& key, const std::string& label, const std::string& job = {});
  // A finished job's or cycle's record (TRecordSink).
  void Record(const TJobRecord& record);
  // What the printer on `key` said of itself (TFormState::SetPrinterSink).
  void PrinterSaid(const std::string& key, const TPrinterStatus& status);
  // Bytes a serial port threw away at its close: nobody's job's, but never printed.
  void Dropped(const std::string& key, std::uint64_t bytes);
  // One step of a test plan on `key` ended with `result` (ok, failed, skipped...):
  // plan_steps_total{port,plan,result}.
  void StepDone(const std::string& key, const std::string& plan, const std::string& result);

  std::vector<prometheus::MetricFamily> Collect() const override;
  // Only the series of the port labelled `label` (a push's grouping).
  std::vector<prometheus::MetricFamily> CollectPort(const std::string& label) const;
  // The labels of the ports added, in order.
  std::vector<std::string> PortLabels() const;

 private:
  struct TPort {
    std::string label;
    prometheus::Counter* bytes = nullptr;
    prometheus::Counter* unsent = nullptr;
    prometheus::Gauge* drawer = nullptr;
    prometheus::Gauge* lastOk = nullptr;
    prometheus::Histogram* roundTrip = nullptr;
    std::map<std::string_view, prometheus::Gauge*> states;
    std::string_view state;  // the one at 1
  };
  TPort& Port(const std::string& key, const std::string* label = nullptr);  // under mutex_
  void Count(prometheus::Family<prometheus::Counter>& family, TPort& port,
             prometheus::Labels labels, double by = 1);

  mutable std::mutex mutex_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& jobs_;
  prometheus::Family<prometheus::Counter>& cycles_;
  prometheus::Family<prometheus::Counter>& bytes_;
  prometheus::Family<prometheus::Counter>& unsent_;
  prometheus::Family<prometheus::Counter>& failures_;
  prometheus::Family<prometheus::Gauge>& state_;
  prometheus::Family<prometheus::Gauge>& drawer_;
  prometheus::Family<prometheus::Histogram>& roundTrip_;
  prometheus::Family<prometheus::Gauge>& lastOk_;
  prometheus::Family<prometheus::Counter>& steps_;
  std::map<std::string, TPort> ports_;
  std::vector<std::string> order_;
};
