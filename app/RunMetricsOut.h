#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MetricsServer.h"
#include "RunMetrics.h"
#include "RunOptions.h"

class TFormState;

// --metrics and --metrics-push for a run without a window, a job's or a plan's alike: the
// series, the server that serves them and the pusher that sends them.
class TRunMetricsOut {
 public:
  // The series exist only when one of the options asks for them.
  explicit TRunMetricsOut(const TRunOptions& options);

  bool On() const { return metrics_ != nullptr; }
  const std::shared_ptr<TRunMetrics>& Series() const { return metrics_; }
  // A port's series from the start (`key` its records' name, `label` as typed, `job` the job it
  // runs, empty: none counted yet), fed by the printer's statuses on `form`.
  void AddPort(TFormState& form, const std::string& key, const std::string& label,
               const std::string& job);
  // Each record, for the job counters; safe without the options (does nothing).
  void Record(const TJobRecord& record) {
    if (metrics_) metrics_->Record(record);
  }
  void Step(const std::string& key, const std::string& plan, std::string_view result) {
    if (metrics_) metrics_->StepDone(key, plan, std::string(result));
  }
  void Dropped(const std::string& key, std::uint64_t bytes) {
    if (metrics_) metrics_->Dropped(key, bytes);
  }
  // Starts serving and pushing: their threads start here, so call it once the run's signals are
  // blocked. A port that cannot be listened on gives the usage error's text; empty when all is
  // well.
  std::string Start();
  // Pushes the last figures, equal to the log's totals; a gateway that is down changes nothing.
  void Finish();

 private:
  const TRunOptions& options_;
  std::shared_ptr<TRunMetrics> metrics_;
  std::optional<TMetricsServer> server_;
  std::optional<TMetricsPush> push_;
};
