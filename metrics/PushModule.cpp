#include "PushModule.h"

#include <prometheus/gateway.h>

namespace {

class TGatewayGroup : public TPushGroup {
 public:
  TGatewayGroup(const std::string& base, const std::string& port, const std::string& job,
                std::shared_ptr<prometheus::Collectable> what)
      : gateway_(base, port, job), what_(std::move(what)) {
    gateway_.RegisterCollectable(what_);
  }
  int Push() override { return gateway_.Push(); }

 private:
  prometheus::Gateway gateway_;
  std::shared_ptr<prometheus::Collectable> what_;
};

}  // namespace

extern "C" TPushGroup* VpMakePushGroup(const std::string& base, const std::string& port,
                                       const std::string& job,
                                       std::shared_ptr<prometheus::Collectable> what) {
  return new TGatewayGroup(base, port, job, std::move(what));
}
