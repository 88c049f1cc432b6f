#pragma once

#include <string>
#include <vector>

#include "PlanRun.h"

// One port's run of a plan as JUnit counts it: a testsuite, a testcase per top-level step.
struct TJunitSuite {
  std::string name;  // the port
  std::string plan;  // the plan's name
  struct TCase {
    std::string name;
    TStepResult result = TStepResult::Pass;
    double seconds = 0;
    std::string reason;    // a failure's message, or why it was skipped
    std::string failures;  // a repeat's failed rounds, the failure's text
  };
  std::vector<TCase> cases;
  double seconds = 0;
};

// Adds a top-level step's report to its suite (the observer's StepEnded with depth 0).
void AddCase(TJunitSuite& suite, const TStepReport& report);

// The JUnit XML that Jenkins' junit step and GitLab's reports:junit read: a testsuites element
// holding one testsuite per port, each with tests, failures, errors, skipped and time.
std::string JunitXml(const std::vector<TJunitSuite>& suites);
// Writes it to `path` whole (a temporary file renamed over it); false with errno set on failure.
bool WriteJunit(const std::string& path, const std::vector<TJunitSuite>& suites);
