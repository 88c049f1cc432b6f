/*
 * Turns listener callbacks into one JSON line each, built in the shared buffer line_ and handed to
 * Write. A job start records a steady-clock time per endpoint in starts_, and AppendMs closes
 * every event, job and flow line with the milliseconds since that endpoint's last start, or 0
 * before any start. State lines carry the wall clock instead of "ms".
 */
#include "EventLog.h"

#include <ctime>

namespace {

// "2026-12-14T13:56:26.123Z": UTC, so that no locale or time zone changes it.
void AppendWallClock(std::string& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char text[96];  // room for any int the format could see
  // Milliseconds come from truncating the nanoseconds, e.g. 123456789 ns gives "123".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1'000'000));
  out.append(text);
}

}  // namespace

void TEventLog::OnEvent(TEndpointKind from, const escpos::TEvent& event) {
  line_.clear();
  // AppendJson writes a complete object; its final character is dropped next so that AppendMs can
  // add "ms" and close the object itself.
  escpos::AppendJson(line_, event, EndpointName(from));
  line_.pop_back();  // the closing brace, after the time
  AppendMs(from);
  Write();
}

void TEventLog::OnJob(TEndpointKind from, bool start) {
  line_.assign(start ? "{\"kind\":\"job-start\",\"endpoint\":\""
                     : "{\"kind\":\"job-end\",\"endpoint\":\"");
  line_.append(EndpointName(from)).append("\"");
  if (start) {
    // Recorded before AppendMs, so a job-start line reports about 0 ms. The entry is not erased at
    // job end, so later lines from this endpoint count from this start until the next one.
    starts_[from] = TClock::now();
    line_.append(",\"time\":\"");
    AppendWallClock(line_);
    line_.push_back('"');
  }
  AppendMs(from);
  Write();
}

void TEventLog::OnState(const escpos::TPrinterState& s) {
  // Appends to line_, so it is only called after line_ has been reset below.
  const auto flag = [&](const char* name, bool on) {
    line_.append(",\"").append(name).append(on ? "\":true" : "\":false");
  };
  line_.assign("{\"kind\":\"state\"");
  flag("offline", s.offline);
  flag("paper_out", s.paperOut);
  flag("paper_near_end", s.paperNearEnd);
  flag("cover_open", s.coverOpen);
  flag("drawer_open", s.drawerOpen);
  line_.append(",\"time\":\"");
  AppendWallClock(line_);
  line_.append("\"}");
  Write();
}

void TEventLog::OnFlow(bool xoff) {
  line_.assign(xoff ? "{\"kind\":\"xoff\"" : "{\"kind\":\"xon\"");
  line_.append(",\"endpoint\":\"serial\"");
  // Flow control belongs to the serial line, so "ms" counts from the serial endpoint's job start.
  AppendMs(TEndpointKind::Serial);
  Write();
}

void TEventLog::AppendMs(TEndpointKind from) {
  // An endpoint that never started a job gets "ms":0.
  const auto it = starts_.find(from);
  const auto ms =
      it == starts_.end()
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - it->second)
                .count();
  line_.append(",\"ms\":").append(std::to_string(ms)).push_back('}');
}

void TEventLog::Write() {
  // Flushing after every line lets a reader following the output see each object whole as soon as
  // it happens.
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
  std::fflush(out_);
}
