/*
 * Serves the run's metrics over HTTP and pushes them to a Pushgateway. ParseListenAddress and
 * ParsePushAddress turn command-line texts into addresses, or give a reason. TMetricsServer wraps
 * a prometheus Exposer; when the listen fails it recovers the errno with a bind of its own, and it
 * shuts the listening socket before the Exposer is destroyed. TMetricsPush loads a push module
 * with dlopen, builds one push group per port label and pushes from its own thread on a timed wait
 * until Finish or the destructor sets done_; only the first failure is reported.
 */
#include "MetricsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <dlfcn.h>

#include <prometheus/exposer.h>

#include "IoError.h"
#include "PortWait.h"
#include "PushModule.h"
#include "UniqueFd.h"

namespace {

// Accepts only a whole decimal text in 0 to 65535: "9464" gives 9464, while "", "94x" (text left
// over) and "70000" give nullopt.
std::optional<int> PortNumber(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535)
    return {};
  return port;
}

// Why the listen failed: the server says only that it did, so a socket of our own tries the
// same bind and keeps its errno.
int ListenErrno(const TListenAddress& where) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (where.v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(where.port));
    ::inet_pton(AF_INET6, where.host.c_str(), &a.sin6_addr);
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(where.port));
    ::inet_pton(AF_INET, where.host.c_str(), &a.sin_addr);
    size = sizeof a;
  }
  const TUniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With SO_REUSEADDR, connections still in TIME_WAIT on the port do not fail this bind.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return errno;
  return EADDRINUSE;  // free for us: the server could not take it
}

// civetweb's listener waits for connections in rounds of 2 s, and its stop waits for the round
// to end: a run would last 2 s longer. The listening socket shut down ends the round at once.
void ShutListener(int port) {
  std::error_code error;
  // With the error code, an unreadable /proc gives an empty loop and nothing is shut.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    // Only listening sockets count; getsockopt fails on descriptors that are not sockets, so those
    // are skipped too.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
      continue;
    sockaddr_storage address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    // Every listening socket of the process on that port is shut, IPv4 or IPv6.
    if ((address.ss_family == AF_INET && ntohs(v4.sin_port) == port) ||
        (address.ss_family == AF_INET6 && ntohs(v6.sin6_port) == port))
      ::shutdown(fd, SHUT_RDWR);
  }
}

// Encodes as base64url with '=' padding: each 6 bits take one digit, a last partial group is
// filled with zero bits, and '=' pads to a multiple of four. Example: 2 bytes are 16 bits, giving
// two full digits, one from the last 4 bits, then one '='.
std::string Base64Url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Only the low `count` bits (at most 13) are read later, so bits shifted out of the 32 do not
    // matter.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kDigits[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// One port's series, for its own grouping.
class TPortView : public prometheus::Collectable {
 public:
  TPortView(std::shared_ptr<TRunMetrics> metrics, std::string label)
      : metrics_(std::move(metrics)), label_(std::move(label)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Each view collects only its own port's series from the shared metrics, so one push group
    // carries one port.
    return metrics_->CollectPort(label_);
  }

 private:
  std::shared_ptr<TRunMetrics> metrics_;
  std::string label_;
};

}  // namespace

std::string TListenAddress::Text(int p) const {
  // Brackets go only around an IPv6 host, as in "[::1]:9464".
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(p);
}

std::optional<TListenAddress> ParseListenAddress(std::string_view text, std::string* why) {
  TListenAddress where;
  where.host = "127.0.0.1";
  std::string_view port = text;
  // A text without any colon, such as "9464", keeps the default host and is all port.
  if (text.starts_with('[')) {
    // For "[::1]:9464" close is 4, giving host "::1" and port "9464"; a bracket without "]:" is
    // rejected.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      *why = "an IPv6 address takes the form [ADDR]:PORT";
      return {};
    }
    where.host.assign(text.substr(1, close - 1));
    where.v6 = true;
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    where.host.assign(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned char buffer[sizeof(in6_addr)];
  // The buffer is sized for in6_addr, enough for either family; only the result is used.
  if (::inet_pton(where.v6 ? AF_INET6 : AF_INET, where.host.c_str(), buffer) != 1) {
    *why = "'" + where.host + "' is no IP" + (where.v6 ? "v6" : "v4") + " address";
    return {};
  }
  const std::optional<int> number = PortNumber(port);
  if (!number) {
    *why = "the port takes 0 to 65535, not '" + std::string(port) + "'";
    return {};
  }
  where.port = *number;
  return where;
}

TMetricsServer::TMetricsServer(const TListenAddress& where,
                               const std::shared_ptr<TRunMetrics>& metrics) {
  try {
    // Two threads: a scrape never waits for another scraper's slow connection.
    exposer_ = std::make_unique<prometheus::Exposer>(where.Text(where.port), 2);
  } catch (const std::exception&) {
    // Debian 12's civetweb is built without IPv6: an IPv6 address it cannot take says so.
    const int err = ListenErrno(where);
    // EADDRINUSE from ListenErrno means our own bind took the address, so for an IPv6 address the
    // Exposer's failure is reported as missing IPv6 support.
    ThrowIoError(where.v6 && err == EADDRINUSE ? EAFNOSUPPORT : err,
                 "listen on " + where.Text(where.port));
  }
  const std::vector<int> ports = exposer_->GetListeningPorts();
  // With port 0 the kernel picks: the Exposer's first listening port is the one it got, so the URL
  // names the real port.
  port_ = ports.empty() ? where.port : ports.front();
  url_ = "http://" + where.Text(port_) + "/metrics";
  exposer_->RegisterCollectable(metrics);
}

TMetricsServer::~TMetricsServer() {
  // Shut before the reset, so the Exposer's stop finds its listener's round already ended.
  ShutListener(port_);
  exposer_.reset();
}

std::optional<TPushAddress> ParsePushAddress(std::string_view text, std::string* why) {
  TPushAddress to;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.starts_with(scheme)) {
      to.base.assign(scheme);
      rest = text.substr(scheme.size());
    }
  }
  if (to.base.empty()) {
    *why = "it takes http://HOST:PORT";
    return {};
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t colon = rest.rfind(':');
  const std::size_t bracket = rest.rfind(']');
  // Rejected: no colon, a last colon inside brackets ("[::1]" has it before the last bracket), an
  // empty host, or any path. "[::1]:9091" passes, its colon after the bracket.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket) ||
      colon == 0 || rest.find('/') != std::string_view::npos) {
    *why = "it takes http://HOST:PORT, a port and no path";
    return {};
  }
  const std::optional<int> number = PortNumber(rest.substr(colon + 1));
  // Port 0 is refused here, unlike the listen address, where the kernel picks one.
  if (!number || *number == 0) {
    *why = "the port takes 1 to 65535";
    return {};
  }
  to.base.append(rest.substr(0, colon));
  to.port = std::to_string(*number);
  return to;
}

TMetricsPush::TMetricsPush(const TPushAddress& to, std::string url,
                           std::shared_ptr<TRunMetrics> metrics, std::chrono::milliseconds every)
    : url_(std::move(url)), metrics_(std::move(metrics)) {
  // Loaded once and kept: its libraries stay until the program ends.
  std::error_code error;
  // The module is looked up under the executable's grandparent directory: for /usr/bin/prog that
  // is /usr joined with kPushModule.
  const std::filesystem::path module =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() /
      kPushModule;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto make = handle != nullptr
                        ? reinterpret_cast<TMakePushGroup>(::dlsym(handle, kMakePushGroup))
                        : nullptr;
  // Without the module there are no groups and no thread: failed_ makes Finish return false, and
  // this warning is the only one.
  if (make == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "%s: warning: no pushes to %s: %s\n", program_invocation_short_name,
                 url_.c_str(), why != nullptr ? why : module.c_str());
    warned_ = failed_ = true;
    return;
  }
  for (const std::string& label : metrics_->PortLabels()) {
    // The grouping key in the path: "port@base64" takes a name with slashes or any byte.
    groups_.emplace_back(make(to.base, to.port, "vantrel/port@base64/" + Base64Url(label),
                              std::make_shared<TPortView>(metrics_, label)));
  }
  thread_ = std::thread([this, every] {
    std::unique_lock lock(mutex_);
    // wait_for returns false on each timeout, which leads to a push, so the first push comes one
    // `every` after construction; done_ ends the loop at once.
    while (!wake_.wait_for(lock, every, [this] { return done_; })) {
      // Unlocked for the push, since PushAll takes mutex_ itself and a push may be slow; the
      // destructor can set done_ meanwhile.
      lock.unlock();
      PushAll();
      lock.lock();
    }
  });
}

TMetricsPush::~TMetricsPush() {
  {
    std::lock_guard lock(mutex_);
    // The destructor makes no last push; that is left to Finish.
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TMetricsPush::Finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The last push runs on the caller's thread after the pusher has left, so two pushes never
  // overlap.
  PushAll();
  // failed_ stays set once any push failed, so an earlier failure makes Finish false even when
  // this push went.
  return !failed_;
}

bool TMetricsPush::PushAll() {
  // Empty groups mean either no port labels (true) or a module that never loaded (false, through
  // failed_).
  if (groups_.empty()) return !failed_;
  bool ok = true;
  int status = 0;
  // The first group that fails ends the round, and its status chooses the warning.
  for (const auto& group : groups_) {
    status = group->Push();  // an HTTP status, or below 100 where none came
    if (status < 200 || status >= 300) {
      ok = false;
      break;
    }
  }
  std::lock_guard lock(mutex_);
  if (!ok) {
    failed_ = true;
    // Only the first failure is printed; later ones just keep failed_ set.
    if (!warned_) {
      warned_ = true;
      if (status == kPushTimedOut) {
        std::fprintf(stderr, "%s: warning: the Pushgateway at %s did not answer within %lld s\n",
                     program_invocation_short_name, url_.c_str(),
                     static_cast<long long>(kPushTimeout.count()));
      } else if (status < 100) {
        std::fprintf(stderr, "%s: warning: the Pushgateway at %s cannot be reached\n",
                     program_invocation_short_name, url_.c_str());
      } else {
        std::fprintf(stderr, "%s: warning: the Pushgateway at %s refused the metrics (HTTP %d)\n",
                     program_invocation_short_name, url_.c_str(), status);
      }
    }
  }
  return ok;
}
