#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <prometheus/collectable.h>

// The Pushgateway client (libcurl, with its TLS and Kerberos behind it) is a module of its own,
// loaded only by a run that pushes: linked into the program, its libraries would add some 20 ms to
// every start, the window's too.

// One group on a gateway: its series, pushed whole (PUT) each time.
class TPushGroup {
 public:
  virtual ~TPushGroup() = default;
  // An HTTP status, or below 100 where none came: kPushTimedOut where none came in time.
  virtual int Push() = 0;
};

// The longest one push may take, connection included. A gateway answers in milliseconds; one
// that takes the connection and never answers must not hold the run's end, where Ctrl-C no
// longer reaches it: a push under way and the last one, twice this at most.
inline constexpr std::chrono::seconds kPushTimeout{5};
inline constexpr int kPushTimedOut = -1;

// The module's one entry, kMakePushGroup: the group `job` (the job's name and its grouping key,
// as the path has them) on the gateway at `base` ("http://HOST") and `port`.
using TMakePushGroup = TPushGroup* (*)(const std::string& base, const std::string& port,
                                       const std::string& job,
                                       std::shared_ptr<prometheus::Collectable> what);
inline constexpr char kMakePushGroup[] = "VpMakePushGroup";
// Where the module lies, from the program's folder: "../lib/vantrel-print-demo/", installed and
// in the build tree alike.
inline constexpr char kPushModule[] = "lib/vantrel-print-demo/vp-metrics-push.so";
