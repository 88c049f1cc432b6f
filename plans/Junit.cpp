/*
 * Builds a JUnit XML report from per-port suites and writes it to disk. AddCase turns a finished
 * top-level step into a case and adds its time to the suite's total. JunitXml counts failures and
 * skips per suite and over all suites, writing a passed case as an empty element and any other
 * case with a skipped or failure child. WriteJunit writes that text to a temporary file and
 * renames it over the target.
 */
#include "Junit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace {

// Text for an XML attribute or element: the five specials escaped, and the control
// characters XML 1.0 does not allow at all replaced by a question mark.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default: {
        // Compared as unsigned so UTF-8 bytes (0x80 and up) pass through untouched; only 0x00 to
        // 0x1F, other than tab, newline and return, become '?'.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\n' && c != '\t' && c != '\r') {
          out += '?';
        } else {
          out += c;
        }
      }
    }
  }
  return out;
}

// Three decimals for the time attributes: 1.23456 gives "1.235".
std::string Seconds(double s) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", s);
  return buffer;
}

}  // namespace

void AddCase(TJunitSuite& suite, const TStepReport& report) {
  TJunitSuite::TCase c;
  // A report without a step still gets its path and a trailing space as the case name.
  c.name = report.path + " " + (report.step != nullptr ? report.step->name : std::string());
  c.result = report.result;
  c.seconds = std::chrono::duration<double>(report.took).count();
  c.reason = report.reason;
  c.failures = report.failures;
  // A suite's time is the sum of its cases' times, not the wall clock of the run.
  suite.seconds += c.seconds;
  suite.cases.push_back(std::move(c));
}

std::string JunitXml(const std::vector<TJunitSuite>& suites) {
  std::int64_t tests = 0, failures = 0, skipped = 0;
  double seconds = 0;
  std::string body;
  for (const TJunitSuite& suite : suites) {
    std::int64_t f = 0, s = 0;
    for (const auto& c : suite.cases) {
      // Each bool adds 0 or 1; any result that is neither Pass nor Skip is written as a failure,
      // so errors stays "0".
      f += c.result == TStepResult::Fail;
      s += c.result == TStepResult::Skip;
    }
    // The totals for the root element are summed here, which is why the header is built after the
    // loop.
    tests += static_cast<std::int64_t>(suite.cases.size());
    failures += f;
    skipped += s;
    seconds += suite.seconds;
    body += "  <testsuite name=\"" + Escape(suite.name) + "\" tests=\"" +
            std::to_string(suite.cases.size()) + "\" failures=\"" + std::to_string(f) +
            "\" errors=\"0\" skipped=\"" + std::to_string(s) + "\" time=\"" +
            Seconds(suite.seconds) + "\">\n";
    for (const auto& c : suite.cases) {
      // classname is the plan and the port joined by a dot.
      body += "    <testcase classname=\"" + Escape(suite.plan + "." + suite.name) + "\" name=\"" +
              Escape(c.name) + "\" time=\"" + Seconds(c.seconds) + "\"";
      if (c.result == TStepResult::Pass) {
        body += "/>\n";
        continue;
      }
      body += ">\n";
      if (c.result == TStepResult::Skip) {
        body += "      <skipped message=\"" + Escape(c.reason) + "\"/>\n";
      } else {
        // The message attribute holds the reason; the element's text holds the failed rounds where
        // there are any, otherwise the reason again.
        body += "      <failure message=\"" + Escape(c.reason) + "\" type=\"fail\">" +
                Escape(c.failures.empty() ? c.reason : c.failures) + "</failure>\n";
      }
      body += "    </testcase>\n";
    }
    body += "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" +
         std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + Seconds(seconds) +
         "\">\n" + body + "</testsuites>\n";
}

bool WriteJunit(const std::string& path, const std::vector<TJunitSuite>& suites) {
  const std::string xml = JunitXml(suites);
  const std::string temporary = path + ".tmp";
  // The temporary sits beside the target, so the rename leaves the path holding either the old
  // file or the whole new one.
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(xml.data(), 1, xml.size(), file) == xml.size();
  // Saved straight after fwrite, since fclose may change errno; a short write reports fwrite's
  // error, a failed close reports fclose's.
  const int writeErrno = errno;
  if (std::fclose(file) != 0 || !written) {
    const int err = written ? errno : writeErrno;
    ::unlink(temporary.c_str());
    errno = err;
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    errno = err;
    return false;
  }
  return true;
}
