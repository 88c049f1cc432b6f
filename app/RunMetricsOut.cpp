/*
 * Creates the metrics series only when --metrics or --metrics-push is given, feeds each added
 * port's printer statuses into them, then starts the server and the pusher, which both share the
 * same series through one shared pointer.
 */
#include "RunMetricsOut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FormState.h"
#include "IoError.h"

TRunMetricsOut::TRunMetricsOut(const TRunOptions& options) : options_(options) {
  // Without either option metrics_ stays null, so AddPort returns early and Start has nothing to
  // start.
  if (options.MetricsAddress || options.MetricsPush) metrics_ = std::make_shared<TRunMetrics>();
}

void TRunMetricsOut::AddPort(TFormState& form, const std::string& key, const std::string& label,
                             const std::string& job) {
  if (!metrics_) return;
  metrics_->AddPort(key, label, job);
  form.SetPrinterSink(
      [metrics = metrics_, key](const TPrinterStatus& s) { metrics->PrinterSaid(key, s); });
}

std::string TRunMetricsOut::Start() {
  if (options_.MetricsAddress) {
    std::string why;
    // Read once already, when the options were: it parses.
    const std::optional<TListenAddress> where = ParseListenAddress(*options_.MetricsAddress, &why);
    try {
      server_.emplace(*where, metrics_);
    } catch (const TIoError& e) {
      return "--metrics " + where->Text(where->port) + ": " + std::strerror(e.Errno());
    }
    std::fprintf(stderr, "%s: metrics on %s\n", program_invocation_short_name,
                 server_->Url().c_str());
  }
  if (options_.MetricsPush) {
    std::string why;
    push_.emplace(*ParsePushAddress(*options_.MetricsPush, &why), *options_.MetricsPush, metrics_);
  }
  return {};
}

void TRunMetricsOut::Finish() {
  if (push_) push_->Finish();
}
