#include "PushModule.h"

#include <curl/curl.h>
#include <prometheus/text_serializer.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

// libcurl itself rather than prometheus::Gateway: the Gateway sets no time-out and takes none,
// and a gateway that takes the connection and never answers would hold the run's end for ever.

namespace {

struct TCurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The gateway's answer is no business of the run's: its standard output carries records.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

class TCurlGroup : public TPushGroup {
 public:
  TCurlGroup(const std::string& base, const std::string& port, const std::string& job,
             std::shared_ptr<prometheus::Collectable> what)
      : url_(base + ":" + port + "/metrics/job/" + job),
        what_(std::move(what)),
        curl_(curl_easy_init()),
        headers_(curl_slist_append(nullptr, "Content-Type: text/plain; version=0.0.4")) {}

  int Push() override {
    if (!curl_ || !headers_) return 0;
    const std::string body = prometheus::TextSerializer().Serialize(what_->Collect());
    CURL* curl = curl_.get();
    // One handle per group, reset each time: the connection to the gateway is kept between
    // pushes, the options are not.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // PUT, as the Gateway's Push: the group is replaced whole, series gone from the run go.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // Time-outs without SIGALRM: the pushes run on a thread of their own.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const long limit = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kPushTimeout).count());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
    const CURLcode done = curl_easy_perform(curl);
    if (done == CURLE_OPERATION_TIMEDOUT) return kPushTimedOut;
    long status = 0;
    if (done != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      return 0;
    }
    return static_cast<int>(status);
  }

 private:
  std::string url_;
  std::shared_ptr<prometheus::Collectable> what_;
  std::unique_ptr<CURL, TCurlFree> curl_;
  std::unique_ptr<curl_slist, TCurlFree> headers_;
};

}  // namespace

extern "C" TPushGroup* VpMakePushGroup(const std::string& base, const std::string& port,
                                       const std::string& job,
                                       std::shared_ptr<prometheus::Collectable> what) {
  // Once, on the thread that loads the module, before any push thread runs; where it fails,
  // curl_easy_init does too and every push says the gateway cannot be reached. No cleanup: the
  // module stays loaded until the program ends.
  [[maybe_unused]] static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return new TCurlGroup(base, port, job, std::move(what));
}
