#pragma once

// Child processes and an X server of our own (Xvfb) with a client that looks at windows the way a
// window manager would: for the tests and benchmarks that run the real program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace xtest {

inline std::runtime_error Failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~TFd() { Reset(); }
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// A child process in a process group of its own. It dies with the test process (PDEATHSIG), and
// whatever ends the test, the destructor ends the whole group and reaps the child.
class TChild {
 public:
  struct TSpawn {
    std::vector<std::string> Argv;
    std::vector<std::string> Env;
    int OutputFd = -1;  // stdout and stderr go here; -1 keeps the test's own
    int KeepFd = -1;    // left open across exec (Xvfb's -displayfd)
  };

  explicit TChild(const TSpawn& spawn) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& a : spawn.Argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : spawn.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throw Failure("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      if (spawn.OutputFd >= 0) {
        ::dup2(spawn.OutputFd, STDOUT_FILENO);
        ::dup2(spawn.OutputFd, STDERR_FILENO);
      }
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (spawn.KeepFd >= 0) ::fcntl(spawn.KeepFd, F_SETFD, 0);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that a kill right after fork reaches the group
  }
  pid_t Pid() const { return pid_; }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { Stop(); }

  // The wait status once the child has ended, nullopt while it runs.
  std::optional<int> Poll() {
    if (!status_) {
      siginfo_t info{};
      // WNOWAIT keeps the zombie, so the group id cannot be reused before the group is killed.
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        Reap();
    }
    return status_;
  }

  std::optional<int> WaitFor(std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Poll() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return status_;
  }

  // Asks the group to end, then forces it.
  void Stop() {
    if (status_) return;
    ::kill(-pid_, SIGTERM);
    if (!WaitFor(std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      Reap();
    }
  }

 private:
  void Reap() {
    ::kill(-pid_, SIGKILL);  // leftovers of the group; the leader has already ended
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Drops every NAME=... of the environment, then adds the given entries.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& drop,
                                                const std::vector<std::string>& add) {
  auto env = Environment();
  std::erase_if(env, [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    return std::find(drop.begin(), drop.end(), name) != drop.end();
  });
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// An Xvfb of our own on a display it picks itself.
class TXvfb {
 public:
  TXvfb(int width, int height) : log_(MakeLog()) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw Failure("pipe2");
    TFd readEnd(pipeFds[0]);
    TFd writeEnd(pipeFds[1]);
    server_ = std::make_unique<TChild>(
        TChild::TSpawn{{"Xvfb", "-displayfd", std::to_string(writeEnd.Get()), "-screen", "0",
                        std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                        "tcp", "-noreset"},
                       Environment(),
                       log_.Get(),
                       writeEnd.Get()});
    writeEnd.Reset();  // EOF on the read end if the server dies before it is ready

    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{readEnd.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
        throw std::runtime_error("Xvfb did not report its display in time; its output:\n" + Log());
      char c;
      const ssize_t n = ::read(readEnd.Get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Xvfb ended before it was ready; its output:\n" + Log());
      number += c;
    }
    number.pop_back();
    display_ = ":" + number;
  }

  const std::string& Display() const { return display_; }

  std::string Log() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(log_.Get(), buf, sizeof buf, at)) > 0; at += n)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  static TFd MakeLog() {
    char name[] = "/tmp/vp-xvfb-log-XXXXXX";
    TFd fd(::mkstemp(name));
    if (fd.Get() < 0) throw Failure("mkstemp");
    ::unlink(name);
    return fd;
  }

  TFd log_;
  std::unique_ptr<TChild> server_;
  std::string display_;
};

struct TFreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using TReply = std::unique_ptr<T, TFreeReply>;

struct TProperty {
  xcb_atom_t Type = XCB_NONE;
  uint8_t Format = 0;
  std::string Bytes;

  std::vector<uint32_t> Cards() const {
    std::vector<uint32_t> cards(Format == 32 ? Bytes.size() / 4 : 0);
    if (!cards.empty()) std::memcpy(cards.data(), Bytes.data(), cards.size() * 4);
    return cards;
  }
};

// A client connection that inspects windows the way a window manager would.
class TXClient {
 public:
  explicit TXClient(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_.get()))
      throw std::runtime_error("cannot connect to X display " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
  }

  xcb_connection_t* Get() const { return connection_.get(); }

  xcb_atom_t Atom(const char* name) const {
    TReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        Get(), xcb_intern_atom(Get(), 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    if (!reply) throw std::runtime_error(std::string("cannot intern atom ") + name);
    return reply->atom;
  }

  TProperty Property(xcb_window_t window, xcb_atom_t atom) const {
    TReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        Get(), xcb_get_property(Get(), 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr));
    TProperty property;
    if (!reply) return property;  // the window went away meanwhile
    property.Type = reply->type;
    property.Format = reply->format;
    property.Bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    return property;
  }

  // A mapped top-level window with this title, XCB_NONE if there is none yet. Without a window
  // manager the program's top-level windows are children of the root.
  xcb_window_t FindWindow(const std::string& title) const {
    TReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(Get(), xcb_query_tree(Get(), root_), nullptr));
    if (!tree) return XCB_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const xcb_atom_t netWmName = Atom("_NET_WM_NAME");
    for (int i = 0; i < count; ++i) {
      const xcb_window_t w = children[i];
      if (Property(w, netWmName).Bytes != title && Property(w, XCB_ATOM_WM_NAME).Bytes != title)
        continue;
      TReply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(Get(), xcb_get_window_attributes(Get(), w), nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return w;
    }
    return XCB_NONE;
  }

 private:
  struct TDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  std::unique_ptr<xcb_connection_t, TDisconnect> connection_;
  xcb_window_t root_ = XCB_NONE;
};

}  // namespace xtest
