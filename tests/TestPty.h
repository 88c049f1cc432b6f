#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A pseudo-terminal whose slave is reached through a symlink in a fresh temp folder, so that a
// test never names /dev/pts/N itself (a prefix of it may be someone's terminal). The port under
// test puts the slave in raw mode, so the master reads exactly the bytes written.
class TestPty {
 public:
  TestPty() {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    const std::string slavePath = ttyname(slave);
    ::close(slave);  // the port under test opens it again by name
    char dir[] = "/tmp/vp-pty-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir_ / "port";
    std::filesystem::create_symlink(slavePath, path_);
  }
  ~TestPty() {
    if (master_ >= 0) ::close(master_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  const std::string Path() const { return path_.string(); }
  int Master() const { return master_; }
  void CloseMaster() {
    ::close(master_);
    master_ = -1;
  }

  // Reads from the master until `count` bytes arrived or `limit` passed; returns what came.
  std::string Read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path path_;
};
