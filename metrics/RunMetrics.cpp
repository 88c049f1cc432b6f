/*
 * Turns job records, printer statuses, dropped bytes and plan steps into Prometheus series in one
 * registry, one set per port. Each feeding method takes mutex_ and then calls Port, which builds a
 * port's bytes, unsent, drawer, last-ok, round-trip and printer_state series the first time its
 * key is seen, and keeps pointers to them in ports_. Counters that take further labels go through
 * Count, which adds the port label. Collect takes the same mutex, so a scrape never sees half of
 * one update; CollectPort filters that result down to one port's series.
 */
#include "RunMetrics.h"

#include <cerrno>

#include <prometheus/histogram.h>

namespace {

using prometheus::Labels;

// The result label's three values; AddPort makes all three per job, so each starts at zero rather
// than appearing with its first count.
const std::vector<std::string_view> kResults = {"ok", "failed", "cancelled"};

// A record that is not ok is failed even when it was stopped; only an ok record can be cancelled
// (ok and stopped) or plain ok.
std::string_view ResultOf(const TJobRecord& r) {
  // "failed" counts as the log's "failed" does: a stopped job with bytes it never sent too.
  if (!r.ok) return "failed";
  return r.stopped ? "cancelled" : "ok";
}

// Seconds since the clock's epoch, fractions kept, for the last-ok gauge; system_clock counts Unix
// time.
double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Port makes one gauge per entry, and StateOf maps any word not listed here to the last entry,
// "unknown".
const std::vector<std::string_view> kPrinterStates = {"ready",      "paper near end", "paper out",
                                                      "cover open", "off line",       "drawer open",
                                                      "no answer",  "sent bytes",     "unknown"};
const std::vector<std::string_view> kFailureKinds = {
    "paper_out", "cover_open", "offline", "no_answer", "stalled", "gone", "busy", "other"};

// The errno decides first: every non-zero errno returns inside the switch, so the printer's state
// is read only when the link reported none. For example, ETIMEDOUT gives "stalled" whatever the
// printer said; error 0 with printerState "cover open" gives "cover_open"; error 0, state "ready",
// 12 bytes unsent and not stopped gives "stalled".
std::string_view FailureKind(const TJobRecord& r) {
  switch (r.error) {
    case 0:
      break;
    case ETIMEDOUT:
      return "stalled";
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case EIO:  // a serial adapter unplugged, its line hung up
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE:
    case ENOTCONN:
      return "gone";
    case EBUSY:
    case EAGAIN:
    case EACCES:  // another user's lock or a device not ours: taken, as far as we can tell
      return "busy";
    default:
      return "other";
  }
  if (r.printerState == "paper out") return "paper_out";
  if (r.printerState == "cover open") return "cover_open";
  if (r.printerState == "off line") return "offline";
  if (r.printerState == "no answer" || r.printerState == "sent bytes") return "no_answer";
  // Reached only when neither the link nor the printer named a fault: bytes left over on a job
  // nobody stopped fall in the same bucket as a link time-out.
  if (r.unsent > 0 && !r.stopped) return "stalled";
  return "other";
}

// Returns a view into kPrinterStates, never into `word`, which dies at return; TPort::state and
// the keys of TPort::states depend on that lifetime.
std::string_view StateOf(const TPrinterStatus& status) {
  const std::string word = status.Word();
  for (std::string_view s : kPrinterStates)
    if (s == word) return s;
  return "unknown";
}

// Every family is registered once, in the one registry Collect reads; TPort keeps pointers to
// series inside these families, and nothing here removes a series.
TRunMetrics::TRunMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      jobs_(
          prometheus::BuildCounter()
              .Name("vantrel_jobs_total")
              .Help(
                  "Jobs and cycles ended, by the --job they ran and result (ok, failed, cancelled)")
              .Register(*registry_)),
      cycles_(prometheus::BuildCounter()
                  .Name("vantrel_cycles_total")
                  .Help("Cycles of a continuous run ended, by result")
                  .Register(*registry_)),
      bytes_(prometheus::BuildCounter()
                 .Name("vantrel_bytes_delivered_total")
                 .Help("Bytes of jobs the printer has")
                 .Register(*registry_)),
      unsent_(prometheus::BuildCounter()
                  .Name("vantrel_bytes_unsent_total")
                  .Help("Bytes of jobs that never reached the printer")
                  .Register(*registry_)),
      failures_(prometheus::BuildCounter()
                    .Name("vantrel_failures_total")
                    .Help("Failed jobs and cycles, by reason")
                    .Register(*registry_)),
      state_(prometheus::BuildGauge()
                 .Name("vantrel_printer_state")
                 .Help("What the printer last said of itself: 1 for the state in force")
                 .Register(*registry_)),
      drawer_(prometheus::BuildGauge()
                  .Name("vantrel_drawer_open")
                  .Help("1 while the drawer sensor reads open (pin 3 high)")
                  .Register(*registry_)),
      roundTrip_(prometheus::BuildHistogram()
                     .Name("vantrel_status_roundtrip_seconds")
                     .Help("Time from a status request to the printer's whole answer")
                     .Register(*registry_)),
      lastOk_(prometheus::BuildGauge()
                  .Name("vantrel_last_ok_timestamp_seconds")
                  .Help("When the last successful job or cycle ended, Unix time")
                  .Register(*registry_)),
      steps_(prometheus::BuildCounter()
                 .Name("vantrel_plan_steps_total")
                 .Help("Test plan steps ended, by plan and result")
                 .Register(*registry_)) {}

// Finds or makes the port for `key`; the caller holds mutex_. The label is taken only when the
// port is made, so a port first seen by Record keeps its key as label even if AddPort comes later.
// order_ gets each new label once.
TRunMetrics::TPort& TRunMetrics::Port(const std::string& key, const std::string* label) {
  const auto found = ports_.find(key);
  if (found != ports_.end()) return found->second;
  TPort& p = ports_[key];
  p.label = label != nullptr ? *label : key;
  order_.push_back(p.label);
  const Labels port{{"port", p.label}};
  p.bytes = &bytes_.Add(port);
  p.unsent = &unsent_.Add(port);
  p.drawer = &drawer_.Add(port);
  p.lastOk = &lastOk_.Add(port);
  // A printer answers in milliseconds; seconds is one that holds the request behind its paper.
  // Few buckets: a scrape of a shelf of 64 printers stays small.
  p.roundTrip = &roundTrip_.Add(
      port, prometheus::Histogram::BucketBoundaries{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
  // One gauge per state, all at 0 except the one in force, so a query selects the state by its
  // label: nine series per port.
  for (std::string_view s : kPrinterStates)
    p.states[s] = &state_.Add({{"port", p.label}, {"state", std::string(s)}});
  // A new port has heard nothing yet, so "unknown" holds the single 1 until PrinterSaid moves it.
  p.state = "unknown";
  p.states[p.state]->Set(1);
  // The failures and cycles come with the first of them: a scrape is not eleven zeros longer
  // per port.
  return p;
}

// Labels come by value so the port label is added to a copy; Family::Add returns the existing
// series for labels already seen, so repeated counts land on one counter.
void TRunMetrics::Count(prometheus::Family<prometheus::Counter>& family, TPort& port, Labels labels,
                        double by) {
  labels.emplace("port", port.label);
  family.Add(labels).Increment(by);
}

// Uses the same lock and Port as the feeders, so a port added while records arrive is made once.
void TRunMetrics::AddPort(const std::string& key, const std::string& label,
                          const std::string& job) {
  std::lock_guard lock(mutex_);
  TPort& p = Port(key, &label);
  // With no job known, only the per-port series exist; the job's result series come with its first
  // record.
  if (job.empty()) return;
  for (std::string_view r : kResults)
    jobs_.Add({{"port", p.label}, {"print_job", job}, {"result", std::string(r)}});
}

// A cycle's record counts in jobs_total and also in cycles_total. Only a record that is ok and not
// stopped moves the last-ok time, set to its time plus its duration.
void TRunMetrics::Record(const TJobRecord& r) {
  std::lock_guard lock(mutex_);
  TPort& p = Port(r.port);
  const std::string result(ResultOf(r));
  Count(jobs_, p, {{"print_job", r.job}, {"result", result}});
  if (r.cycle > 0) Count(cycles_, p, {{"result", result}});
  p.bytes->Increment(static_cast<double>(r.bytes));
  p.unsent->Increment(static_cast<double>(r.unsent));
  if (!r.ok) Count(failures_, p, {{"reason", std::string(FailureKind(r))}});
  if (r.ok && !r.stopped) p.lastOk->Set(Seconds(r.time + r.duration));
}

void TRunMetrics::PrinterSaid(const std::string& key, const TPrinterStatus& status) {
  std::lock_guard lock(mutex_);
  TPort& p = Port(key);
  const std::string_view state = StateOf(status);
  // Moves the single 1 from the old state's gauge to the new one; an unchanged state writes
  // nothing.
  if (state != p.state) {
    p.states[p.state]->Set(0);
    p.states[state]->Set(1);
    p.state = state;
  }
  // A status that did not read the drawer or time its request leaves the gauge and the histogram
  // as they were.
  if (status.drawerHigh) p.drawer->Set(*status.drawerHigh ? 1 : 0);
  if (status.roundTrip)
    p.roundTrip->Observe(std::chrono::duration<double>(*status.roundTrip).count());
}

// Adds to the port's unsent counter, the same series as Record's unsent bytes, with no job
// counted.
void TRunMetrics::Dropped(const std::string& key, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Port(key).unsent->Increment(static_cast<double>(bytes));
}

void TRunMetrics::StepDone(const std::string& key, const std::string& plan,
                           const std::string& result) {
  std::lock_guard lock(mutex_);
  Count(steps_, Port(key), {{"plan", plan}, {"result", result}});
}

// The registry is read under mutex_, so a collect cannot interleave with any update above.
std::vector<prometheus::MetricFamily> TRunMetrics::Collect() const {
  std::lock_guard lock(mutex_);
  return registry_->Collect();
}

// Filters a full collect: a series without a port label is dropped as well as other ports', then
// empty families go, so one port's push carries only its own series.
std::vector<prometheus::MetricFamily> TRunMetrics::CollectPort(const std::string& label) const {
  std::vector<prometheus::MetricFamily> families = Collect();
  for (prometheus::MetricFamily& f : families) {
    std::erase_if(f.metric, [&](const prometheus::ClientMetric& m) {
      for (const auto& l : m.label)
        if (l.name == "port") return l.value != label;
      return true;
    });
  }
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  return families;
}

// A copy taken under the lock: the labels in the order their ports were first made.
std::vector<std::string> TRunMetrics::PortLabels() const {
  std::lock_guard lock(mutex_);
  return order_;
}
