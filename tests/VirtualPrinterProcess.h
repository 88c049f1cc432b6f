/*
 * Runs the headless virtual printer with its serial link and standard error inside a private temp
 * folder; Started waits up to 20 seconds for that link to appear, and destruction ends and reaps
 * the program.
 */
#pragma once

#include <signal.h>

#include <QTest>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

// vantrel-virtual-printer --headless on a pty of its own, read at the line's baud rate.
class TVirtualPrinter {
 public:
  explicit TVirtualPrinter(std::vector<std::string> args) {
    std::vector<std::string> all = {VP_PRINTER, "--headless", "--serial", Link()};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = Spawn(std::move(all), {}, dir_ / "stderr.txt");
  }
  ~TVirtualPrinter() {
    ::kill(pid_, SIGTERM);
    // Reaping here, before dir_ is destroyed, removes the folder only once the program has
    // stopped.
    Reap(pid_);
  }
  std::string Link() const { return dir_ / "printer"; }
  bool Started() const {
    return QTest::qWaitFor([&] { return std::filesystem::is_symlink(Link()); }, 20'000);
  }

 private:
  TTempDir dir_;
  pid_t pid_ = -1;
};
