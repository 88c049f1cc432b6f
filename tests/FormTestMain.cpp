#include <glob.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "CodeSet.h"

namespace {

// Creating the window opens COM1, which is /dev/ttyS0: on build machines the kernel console.
// Refuse to run unless every /dev/ttyS* is /dev/null (scripts/mask-serial).
bool SerialPortsMasked() {
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return false;
  glob_t found{};
  const int r = glob("/dev/ttyS*", 0, nullptr, &found);
  bool masked = r == 0 || r == GLOB_NOMATCH;
  for (std::size_t i = 0; masked && r == 0 && i < found.gl_pathc; ++i) {
    struct stat st {};
    masked = stat(found.gl_pathv[i], &st) == 0 && st.st_rdev == null.st_rdev;
  }
  globfree(&found);
  return masked;
}

}  // namespace

int main(int argc, char* argv[]) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!SerialPortsMasked()) {
    std::fprintf(stderr,
                 "form_test: /dev/ttyS* are real ports here; run it through "
                 "scripts/mask-serial\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // What a machine without locale settings gives: no test depends on the caller's locale.
  SetCodePage("CP1252");
  return RUN_ALL_TESTS();
}
