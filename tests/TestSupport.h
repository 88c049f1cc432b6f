#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IoError.h"
#include "PortLock.h"
#include "UniqueFd.h"

// A fresh folder under /tmp, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    char name[] = "/tmp/vp-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// UUCP lock files are looked for, and made, in a temp folder while this lives: no test needs
// the system's lock folders, nor leaves anything there.
class TLockFolder {
 public:
  TLockFolder() : saved_(TUucpLock::Folders()) { TUucpLock::SetFolders({dir_.Path().string()}); }
  ~TLockFolder() { TUucpLock::SetFolders(saved_); }
  TLockFolder(const TLockFolder&) = delete;
  TLockFolder& operator=(const TLockFolder&) = delete;
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TTempDir dir_;
  std::vector<std::string> saved_;
};

// The errno of the TIoError that fn throws; 0 when it throws none.
template <typename Fn>
int ErrnoOf(Fn&& fn) {
  try {
    fn();
  } catch (const TIoError& e) {
    return e.Errno();
  }
  return 0;
}

// A TCP listener on 127.0.0.1, on a port the kernel picks, and its name for the parallel chooser
// ("socket://127.0.0.1:PORT"). Throws when there is none.
struct TLoopbackListener {
  explicit TLoopbackListener(int backlog = 8) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd.Get(), backlog) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback listener");
    this->address = address;
    port = ntohs(address.sin_port);
    name = "socket://127.0.0.1:" + std::to_string(port);
  }
  TUniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  int port = 0;
  std::string name;
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char chunk[1 << 16];  // in blocks: a byte-wise read of a big file is slow in sanitizer builds
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Standard error goes into a temp file for as long as this lives.
class TStderrCapture {
 public:
  TStderrCapture() : saved_(::dup(2)) {
    std::fflush(stderr);
    const TUniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!saved_ || !file || ::dup2(file.Get(), 2) < 0) throw std::runtime_error("no stderr");
  }
  ~TStderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_.Get(), 2);
  }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // The lines written so far that hold `part`.
  std::vector<std::string> Lines(const std::string& part) const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  TTempDir dir_;
  std::string path_ = dir_ / "stderr";
  TUniqueFd saved_;
};

// A pseudo-terminal whose slave is reached through a symlink in a temp folder, the way a user
// types a device path: a test never names /dev/pts/N itself, whose prefixes may be someone's
// terminal. The slave descriptor stays open, so the master never sees the slave hang up; the
// port under test puts the slave in raw mode, so the master reads exactly the bytes sent.
class TTestPty {
 public:
  TTestPty() {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    master_ = TUniqueFd(master);
    slave_ = TUniqueFd(slave);
    // Programs a test or benchmark starts must not hold the pty open.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    char name[256];
    if (::ttyname_r(slave, name, sizeof name) != 0) throw std::runtime_error("ttyname failed");
    device_ = name;
    link_ = dir_ / "port";
    std::filesystem::create_symlink(device_, link_);
  }

  int Master() const { return master_.Get(); }
  int Slave() const { return slave_.Get(); }
  const std::string& Link() const { return link_; }
  const std::string& Device() const { return device_; }
  const TTempDir& Dir() const { return dir_; }
  void CloseMaster() { master_.Reset(); }
  // For a port that another process opens: one that holds the slave open is some other
  // program's port, which the serial link refuses. What was sent stays readable at the master.
  void CloseSlave() { slave_.Reset(); }
  // The slave's line settings as they stand, looked at through a new descriptor.
  termios SlaveSettings() const {
    termios t{};
    TUniqueFd slave(::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave || ::tcgetattr(slave.Get(), &t) != 0) throw std::runtime_error("tcgetattr failed");
    return t;
  }

  // Reads from the master until `size` bytes came or `limit` passed.
  std::string Read(std::size_t size,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::string got;
    std::vector<char> buffer(64 * 1024);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < size && std::chrono::steady_clock::now() < end) {
      pollfd p{Master(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(Master(), buffer.data(), std::min(buffer.size(), size - got.size()));
      if (n > 0) got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
  }

  // Reads from the master until nothing has come for `quiet`.
  std::string ReadUntilQuiet(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) const {
    std::string got;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd p{Master(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      const ssize_t n = ::read(Master(), buffer.data(), buffer.size());
      if (n <= 0) return got;
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  TTempDir dir_;
  TUniqueFd master_;
  TUniqueFd slave_;
  std::string device_;
  std::string link_;
};

// A printer at the master side of a pty that answers DLE EOT n with answer(n), and keeps every
// byte it read. answer() may change what it says while it runs; an empty one never answers.
class TAnsweringPrinter {
 public:
  using TAnswer = std::function<std::optional<unsigned char>(int n)>;
  TAnsweringPrinter(const TTestPty& pty, TAnswer answer)
      : pty_(pty),
        answer_(std::move(answer)),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  std::string Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int Requests(int n) const {
    std::lock_guard lock(mutex_);
    return requests_[n & 7];
  }

 private:
  void Run(const std::stop_token& stop) {
    std::string pending;
    char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t got = ::read(pty_.Master(), buffer, sizeof buffer);
      if (got <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t i = 0; i + 2 < pending.size(); ++i) {
          if (pending[i] != '\x10' || pending[i + 1] != '\x04') continue;
          const int n = pending[i + 2];
          ++requests_[n & 7];
          if (const std::optional<unsigned char> a = answer_(n)) reply += static_cast<char>(*a);
          i += 2;
        }
      }
      pending.erase(0, pending.size() > 2 ? pending.size() - 2 : 0);
      if (!reply.empty()) {
        [[maybe_unused]] const ssize_t put = ::write(pty_.Master(), reply.data(), reply.size());
      }
    }
  }

  const TTestPty& pty_;
  TAnswer answer_;
  mutable std::mutex mutex_;
  std::string received_;
  int requests_[8] = {};
  std::jthread thread_;  // last: it goes first
};

// Network printers on loopback that read every job, answer each status request "ready" and
// close once the job's sender closed.
class TPrinterShelf {
 public:
  explicit TPrinterShelf(int count) {
    for (int i = 0; i < count; ++i) listeners_.push_back(std::make_unique<TLoopbackListener>());
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& l : listeners_) names.push_back(l->name);
    return names;
  }

 private:
  void Serve(const std::stop_token& stop) {
    std::vector<TUniqueFd> clients;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      for (const auto& l : listeners_) fds.push_back({l->fd.Get(), POLLIN, 0});
      for (const auto& c : clients) fds.push_back({c.Get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (fds[i].revents & POLLIN)
          clients.emplace_back(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = listeners_.size(); i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::shutdown(fds[i].fd, SHUT_RDWR);
          continue;
        }
        std::string answers;
        for (ssize_t k = 0; k + 1 < n; ++k)
          if (buffer[k] == '\x10' && buffer[k + 1] == '\x04') answers += '\x12';
        if (!answers.empty()) [[maybe_unused]]
          const ssize_t put = ::write(fds[i].fd, answers.data(), answers.size());
      }
      std::erase_if(clients, [](const TUniqueFd& c) {
        pollfd p{c.Get(), 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
      });
    }
  }
  std::vector<std::unique_ptr<TLoopbackListener>> listeners_;
  std::jthread thread_;
};

extern char** environ;

// Starts `args` (the program first) with standard output and error going to files (an empty name
// leaves that stream as it is); its PID. Throws when it cannot start.
inline pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [fd, path] : {std::pair{1, &out}, std::pair{2, &err}}) {
    if (!path->empty())
      posix_spawn_file_actions_addopen(&actions, fd, path->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// The exit status of a child, as a shell gives it.
inline int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
