#include "EventLog.h"

void TEventLog::OnEvent(TEndpointKind from, const escpos::TEvent& event) {
  line_.clear();
  escpos::AppendJson(line_, event, EndpointName(from));
  Write();
}

void TEventLog::OnJob(TEndpointKind from, bool start) {
  line_.assign(start ? "{\"kind\":\"job-start\",\"endpoint\":\""
                     : "{\"kind\":\"job-end\",\"endpoint\":\"");
  line_.append(EndpointName(from)).append("\"}");
  Write();
}

void TEventLog::Write() {
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
  std::fflush(out_);
}
