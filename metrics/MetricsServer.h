#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RunMetrics.h"

namespace prometheus {
class Exposer;
}  // namespace prometheus
class TPushGroup;

// Where --metrics listens: "[ADDR:]PORT", ADDR an IPv4 address or an IPv6 one in brackets,
// 127.0.0.1 when left out (a wider one must be named); PORT 0 to 65535, 0: the kernel picks.
struct TListenAddress {
  std::string host;  // "127.0.0.1", "::1"
  int port = 0;
  bool v6 = false;
  // "127.0.0.1:9464", "[::1]:9464".
  std::string Text(int port) const;
};
// nullopt and `why` for a text that is none.
std::optional<TListenAddress> ParseListenAddress(std::string_view text, std::string* why);

// /metrics over HTTP while it lives (prometheus-cpp's Exposer, civetweb inside). Its threads
// start in the constructor: make it once the run's signals are blocked.
class TMetricsServer {
 public:
  // Throws TIoError with the errno of the listen (EADDRINUSE, EADDRNOTAVAIL...).
  TMetricsServer(const TListenAddress& where, const std::shared_ptr<TRunMetrics>& metrics);
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer&) = delete;
  TMetricsServer& operator=(const TMetricsServer&) = delete;
  // "http://127.0.0.1:40123/metrics", with the port it got.
  const std::string& Url() const { return url_; }

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  int port_ = 0;
  std::string url_;
};

// Where --metrics-push sends: "http://HOST:PORT" (https too), no path. nullopt and `why` for a
// text that is none.
struct TPushAddress {
  std::string base;  // "http://HOST"
  std::string port;
};
std::optional<TPushAddress> ParsePushAddress(std::string_view text, std::string* why);

// Pushes the run's series to a Pushgateway every `every` while it lives, and once more at
// Finish: job "vantrel", one grouping per port (port=NAME, base64 in the path, so that any name
// goes). A gateway that fails says so once on standard error; nothing else changes.
class TMetricsPush {
 public:
  static constexpr std::chrono::seconds kEvery{15};
  TMetricsPush(const TPushAddress& to, std::string url, std::shared_ptr<TRunMetrics> metrics,
               std::chrono::milliseconds every = kEvery);
  ~TMetricsPush();
  TMetricsPush(const TMetricsPush&) = delete;
  TMetricsPush& operator=(const TMetricsPush&) = delete;
  // Stops the pushes while it runs, then pushes the last figures. Whether every push went.
  bool Finish();

 private:
  bool PushAll();
  std::string url_;
  std::shared_ptr<TRunMetrics> metrics_;
  std::vector<std::unique_ptr<TPushGroup>> groups_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool warned_ = false;
  bool failed_ = false;
  std::thread thread_;
};
