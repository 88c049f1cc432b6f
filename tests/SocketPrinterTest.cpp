// Network printers (socket://) through the parallel writer and the parallel jobs, against
// printers played by listeners on loopback. No test here reaches any other address.

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ErrorText.h"
#include "FormState.h"
#include "JobRecord.h"
#include "JobSupport.h"
#include "Jobs.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrintLoops.h"
#include "PrinterAsk.h"
#include "PrinterStatus.h"
#include "SocketPrinter.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A receipt printer on a loopback port the kernel picks, taking one connection after another.
class TLoopbackPrinter {
 public:
  enum class TMode {
    ReadAll,     // reads every byte, closes at the sender's end of data
    NeverRead,   // accepts and takes nothing (off line)
    CloseEarly,  // closes after taking the first bytes
    NeverClose,  // reads every byte but keeps its side open
  };

  explicit TLoopbackPrinter(TMode mode = TMode::ReadAll, const char* address = "127.0.0.1")
      : mode_(mode) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(address, "0", &hints, &list) != 0) return;
    listen_ = TUniqueFd(::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool ok = listen_ && ::bind(listen_.Get(), list->ai_addr, list->ai_addrlen) == 0 &&
                    ::listen(listen_.Get(), 8) == 0;
    ::freeaddrinfo(list);
    if (!ok) {
      listen_.Reset();
      return;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const std::string host = std::string(address).find(':') == std::string::npos
                                 ? std::string(address)
                                 : "[" + std::string(address) + "]";
    name_ = "socket://" + host + ":" + std::to_string(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TLoopbackPrinter() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  TLoopbackPrinter(const TLoopbackPrinter&) = delete;
  TLoopbackPrinter& operator=(const TLoopbackPrinter&) = delete;

  bool Listening() const { return static_cast<bool>(listen_); }
  const std::string& Name() const { return name_; }

  // The bytes of each connection that has ended, once `count` of them have (or the bound passed).
  std::vector<std::string> Jobs(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return jobs_.size() >= count; });
    return jobs_;
  }
  int Accepted() const { return accepted_.load(); }

 private:
  // Waits for fd to be readable; false when the printer is being stopped.
  bool Readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }

  void Serve() {
    std::vector<TUniqueFd> held;  // connections a NeverRead or NeverClose printer keeps open
    while (Readable(listen_.Get())) {
      TUniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ++accepted_;
      if (mode_ == TMode::NeverRead) {
        held.push_back(std::move(conn));
        continue;
      }
      std::string got;
      char chunk[65536];
      while (Readable(conn.Get())) {
        const ssize_t n = ::read(conn.Get(), chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        if (mode_ == TMode::CloseEarly && got.size() >= 100'000) break;
      }
      if (mode_ == TMode::NeverClose) held.push_back(std::move(conn));
      conn.Reset();
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(got));
      }
      ended_.notify_all();
    }
  }

  const TMode mode_;
  TUniqueFd listen_;
  TUniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  int port_ = 0;
  std::string name_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::string> jobs_;
  std::thread thread_;
};

// A loopback port that nothing listens on.
std::string ClosedPortName() {
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  return "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(SocketNameTest, ReadsHostAndPort) {
  const struct {
    const char* name;
    const char* host;
    const char* port;
  } cases[] = {
      {"socket://printer", "printer", "9100"},
      {"socket://printer:9101", "printer", "9101"},
      {"SOCKET://Printer.Lan:1/", "Printer.Lan", "1"},
      {"socket://127.0.0.7", "127.0.0.7", "9100"},
      {"socket://127.0.0.7:65535", "127.0.0.7", "65535"},
      {"socket://[::1]", "::1", "9100"},
      {"socket://[fe80::1%eth0]:9100", "fe80::1%eth0", "9100"},
  };
  for (const auto& c : cases) {
    const std::optional<TSocketAddress> address = ParseSocketName(c.name);
    ASSERT_TRUE(address.has_value()) << c.name;
    EXPECT_EQ(address->host, c.host) << c.name;
    EXPECT_EQ(address->port, c.port) << c.name;
  }
  for (const char* other : {"out.txt", "LPT1", "/dev/usb/lp0", "socket:/printer", "socket:"})
    EXPECT_FALSE(ParseSocketName(other).has_value()) << other;
}

TEST(SocketNameTest, MalformedNamesFailToOpen) {
  for (const char* name :
       {"socket://", "socket://:9100", "socket://printer:", "socket://printer:0",
        "socket://printer:65536", "socket://printer:91a", "socket://printer:+1", "socket://::1",
        "socket://fe80::1:9100", "socket://[::1", "socket://[printer]:9100", "socket://[::1]9100",
        "socket://a b", "socket://printer/queue"}) {
    TLptWriter writer;
    EXPECT_EQ(ErrnoOf([&] { writer.Open(name); }), EINVAL) << name;
    EXPECT_FALSE(writer.IsOpen()) << name;
  }
}

// A loopback listener whose backlog one connection that is never accepted fills: the kernel
// drops every further SYN, so a connect to it waits, as to a host that does not answer.
class TFullBacklog {
 public:
  TFullBacklog() {
    const auto* to = reinterpret_cast<const sockaddr*>(&listener_.address);
    filled_ = filler_ && ::connect(filler_.Get(), to, sizeof listener_.address) == 0;
  }
  bool Ready() const { return filled_; }
  std::string Port() const { return std::to_string(listener_.port); }
  const std::string& Name() const { return listener_.name; }

 private:
  TLoopbackListener listener_{0};
  TUniqueFd filler_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  bool filled_ = false;
};

class SocketPrinterTest : public ::testing::Test {
 protected:
  SocketPrinterTest() { form_.SetPrintText("abc\r\n"); }
  ~SocketPrinterTest() override {
    form_.SetRunning(TRunMode::Lpt, false);
    loops.Join();
    SetDeviceTimeout(10s);
    SetResolver(nullptr);
  }

  // Runs a job and returns how long it took.
  Clock::duration Timed(void (*job)(TJobContext&)) {
    const auto start = Clock::now();
    RunOn(form_, TRunMode::Lpt, job);
    return Clock::now() - start;
  }

  TFormState form_;
  TPrintLoops loops{form_};
};

const std::string kAsk(kStatusRequest);

std::string Batch(std::string_view header, int n, const std::string& text) {
  std::string out(header);
  for (int i = 2; i <= n; ++i) AppendNumberedLine(out, i, text);
  return out;
}

TEST_F(SocketPrinterTest, EachJobIsOneConnectionWithExactlyItsBytes) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    TLoopbackPrinter printer(TLoopbackPrinter::TMode::ReadAll, address);
    if (!printer.Listening()) {
      RecordProperty("no_loopback_listener", address);  // e.g. IPv6 turned off on this machine
      continue;
    }
    const std::string& d = printer.Name();
    form_.SetLptName(d);
    form_.SetLineCount(3000);

    RunOn(form_, TRunMode::Lpt, SendTextJob);
    EXPECT_EQ(form_.Status(), d + " data send");
    RunOn(form_, TRunMode::Lpt, OpenBoxJob);
    EXPECT_EQ(form_.Status(), d + " data send");
    RunOn(form_, TRunMode::Lpt, BatchJob);
    EXPECT_EQ(form_.Status(), "NO3000:SENDabc\r\n");

    const std::vector<std::string> jobs = printer.Jobs(3);
    ASSERT_EQ(jobs.size(), 3u) << address;
    // Each job asks the printer its state before it closes, a kick for the drawer alone.
    EXPECT_EQ(jobs[0], "abc\r\n\n" + kAsk);
    EXPECT_EQ(jobs[1], DrawerKick() + std::string(kDrawerRequest));
    EXPECT_TRUE(jobs[2] == Batch(LptBatchHeader(), 3000, "abc\r\n") + kAsk) << address;
  }
}

TEST_F(SocketPrinterTest, EachCycleIsOneConnection) {
  TLoopbackPrinter printer;
  ASSERT_TRUE(printer.Listening());
  form_.SetLptName(printer.Name());
  form_.SetLineCount(500);
  form_.SetIntervalSec(0);
  form_.SetRunning(TRunMode::Lpt, true);
  StartLoop(loops, form_, TRunMode::Lpt);
  const std::vector<std::string> jobs = printer.Jobs(2);
  form_.SetRunning(TRunMode::Lpt, false);
  loops.Join();
  ASSERT_GE(jobs.size(), 2u);
  const std::string cycle = Batch(CycleHeader(), 500, "abc\r\n") + kAsk;
  EXPECT_TRUE(jobs[0] == cycle);
  EXPECT_TRUE(jobs[1] == cycle);
  // The stop ends the cycle it meets where it stands: that connection has its start only.
  const std::vector<std::string> all = printer.Jobs(0);
  for (const std::string& job : all) EXPECT_TRUE(cycle.compare(0, job.size(), job) == 0);
  EXPECT_EQ(form_.Status(), "print over!");
}

// A name that does not resolve and a port that nothing listens on fail at once.
TEST_F(SocketPrinterTest, MissingPrinterFailsAtOnce) {
  const struct {
    std::string name;
    int err;
  } cases[] = {
      {ClosedPortName(), ECONNREFUSED},
      {"socket://printer.invalid", ENXIO},
      {"socket://Printer.Invalid.:9100", ENXIO},
  };
  for (const auto& c : cases) {
    form_.SetLptName(c.name);
    EXPECT_LT(Timed(SendTextJob), 5s) << c.name;
    EXPECT_EQ(form_.Status(), c.name + " data send error");
    EXPECT_LT(Timed(BatchJob), 5s) << c.name;
    EXPECT_EQ(form_.Status(), c.name + " data error");
    TLptWriter writer;
    EXPECT_EQ(ErrnoOf([&] { writer.Open(c.name); }), c.err) << c.name;
    EXPECT_FALSE(writer.IsOpen());
  }
}

// A printer that takes nothing: the batch fails after the device time-out.
TEST_F(SocketPrinterTest, PrinterThatTakesNothingFailsAfterTheTimeout) {
  TLoopbackPrinter printer(TLoopbackPrinter::TMode::NeverRead);
  ASSERT_TRUE(printer.Listening());
  SetDeviceTimeout(300ms);
  form_.SetLptName(printer.Name());
  form_.SetPrintText(std::string(1000, 'x'));
  form_.SetLineCount(40'000);  // 40 MB: more than both sides' socket buffers hold
  const auto took = Timed(BatchJob);
  EXPECT_EQ(form_.Status(), printer.Name() + " data error");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 60s);
}

// Cancelling a job that waits for a printer that takes nothing ends it at once, whether it is
// connecting (the backlog of a listener that accepts nothing is full) or writing.
TEST_F(SocketPrinterTest, ACancelEndsAJobOnAStalledPrinterAtOnce) {
  TLoopbackPrinter printer(TLoopbackPrinter::TMode::NeverRead);
  ASSERT_TRUE(printer.Listening());
  TFullBacklog full;
  ASSERT_TRUE(full.Ready());
  SetDeviceTimeout(60s);
  form_.SetPrintText(std::string(1000, 'x'));
  form_.SetLineCount(40'000);
  for (const std::string& d : {printer.Name(), full.Name()}) {
    form_.SetLptName(d);
    TJob job;
    std::atomic<bool> done{false};
    std::jthread thread([&] {
      RunOn(form_, TRunMode::Lpt, job, BatchJob);
      done = true;
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(done) << d;
    const auto cancelled = Clock::now();
    form_.CancelJob(job);
    thread.join();
    EXPECT_LT(Clock::now() - cancelled, 5s) << d;
    EXPECT_EQ(form_.Status(), d + " cancelled");
  }
}

// A host's addresses share the job's one deadline: addresses that do not answer leave time for
// the next one. Four that do not answer come before the printer: sharing, the job is done within
// the time-out; were each given all of it, it would take four times that.
TEST_F(SocketPrinterTest, AddressesThatDoNotAnswerLeaveTimeForTheNext) {
  TLoopbackPrinter printer;
  ASSERT_TRUE(printer.Listening());
  TFullBacklog full;
  ASSERT_TRUE(full.Ready());
  static std::string silent, answering;
  silent = full.Port();
  answering = printer.Name().substr(printer.Name().rfind(':') + 1);
  SetResolver([](const char*, const char*, const addrinfo* hints, addrinfo** result) {
    addrinfo numeric = *hints;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    numeric.ai_socktype = SOCK_STREAM;
    *result = nullptr;
    addrinfo** tail = result;
    for (int i = 0; i < 5; ++i) {
      const std::string& port = i < 4 ? silent : answering;
      if (int rc = ::getaddrinfo("127.0.0.1", port.c_str(), &numeric, tail); rc != 0) {
        if (*result != nullptr) ::freeaddrinfo(*result);
        return rc;
      }
      while (*tail != nullptr) tail = &(*tail)->ai_next;  // glibc frees a list node by node
    }
    return 0;
  });
  SetDeviceTimeout(2s);
  form_.SetLptName("socket://printer.test");
  const auto took = Timed(SendTextJob);
  EXPECT_EQ(form_.Status(), "socket://printer.test data send");
  EXPECT_LT(took, 3 * DeviceTimeout());
  EXPECT_EQ(printer.Jobs(1).at(0), "abc\r\n\n" + kAsk);
}

TEST_F(SocketPrinterTest, PrinterClosingMidJobIsAnErrorNotSigpipe) {
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;  // a SIGPIPE would end the test run
  ::sigaction(SIGPIPE, &dfl, &old);
  TLoopbackPrinter printer(TLoopbackPrinter::TMode::CloseEarly);
  ASSERT_TRUE(printer.Listening());

  TLptWriter writer;
  writer.Open(printer.Name());
  const int err = ErrnoOf([&] {
    for (int k = 0; k < 400; ++k) writer.Write(std::string(100'000, 'x'));
    writer.Close();
  });
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
  EXPECT_FALSE(writer.IsOpen());

  form_.SetLptName(printer.Name());
  form_.SetPrintText(std::string(1000, 'x'));
  form_.SetLineCount(40'000);
  RunOn(form_, TRunMode::Lpt, BatchJob);
  EXPECT_EQ(form_.Status(), printer.Name() + " data error");
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A printer whose TCP stack took every byte and that neither answers the status request nor
// closes is "no answer", as a serial printer that does not answer: a job that expects it ready
// fails after the device time-out; otherwise the job passes, unconfirmed. Where no request is
// sent, its close is waited for only briefly.
TEST_F(SocketPrinterTest, APrinterThatNeitherAnswersNorClosesIsNoAnswer) {
  TLoopbackPrinter printer(TLoopbackPrinter::TMode::NeverClose);
  ASSERT_TRUE(printer.Listening());
  form_.SetLptName(printer.Name());
  SetDeviceTimeout(700ms);
  form_.SetAskPolicy({.expectReady = true});
  RunOn(form_, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form_.Status(), printer.Name() + " data send error");
  EXPECT_EQ(form_.Reason(), "The printer did not answer its status request");
  EXPECT_EQ(form_.PrinterStatus().Word(), "no answer");
  EXPECT_EQ(printer.Jobs(1).at(0), "abc\r\n\n" + kAsk);
  form_.SetAskPolicy({});
  RunOn(form_, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form_.Status(), printer.Name() + " data send");

  form_.SetAskPolicy({.ask = false});
  const auto took = Timed(SendTextJob);
  form_.SetAskPolicy({});
  EXPECT_EQ(form_.Status(), printer.Name() + " data send");
  EXPECT_LT(took, 10s);
  EXPECT_EQ(printer.Jobs(3).at(2), "abc\r\n\n");
}

// A printer on loopback that takes one connection, reads `readFirst` bytes and then nothing: its
// small receive buffer shuts the window after a few kilobytes. With `reset` it then goes as a
// killed printer does, resetting the connection. Rest() reads what still reaches it afterwards.
class TStalledPeer {
 public:
  explicit TStalledPeer(std::size_t readFirst = 0, bool reset = false) {
    const int small = 4096;
    ::setsockopt(listener_.fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this, readFirst, reset] {
      pollfd fd{listener_.fd.Get(), POLLIN, 0};
      if (::poll(&fd, 1, 30'000) != 1) return;
      conn_ = TUniqueFd(::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      char chunk[512];
      while (conn_ && got_.size() < readFirst) {
        const ssize_t n =
            ::read(conn_.Get(), chunk, std::min(sizeof chunk, readFirst - got_.size()));
        if (n <= 0) return;
        got_.append(chunk, static_cast<std::size_t>(n));
      }
      if (reset && conn_) {
        // Most likely after the sender handed every byte over and waits for them to be taken.
        std::this_thread::sleep_for(300ms);
        const linger now{1, 0};
        ::setsockopt(conn_.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        conn_.Reset();
      }
    });
  }
  ~TStalledPeer() {
    if (thread_.joinable()) thread_.join();
  }
  TStalledPeer(const TStalledPeer&) = delete;
  TStalledPeer& operator=(const TStalledPeer&) = delete;

  const std::string& Name() const { return listener_.name; }
  // Everything it read, its first bytes and then what reaches it until the sender is gone.
  std::string Rest() {
    if (thread_.joinable()) thread_.join();
    char chunk[65536];
    while (conn_) {
      pollfd fd{conn_.Get(), POLLIN, 0};
      if (::poll(&fd, 1, 10'000) != 1) break;
      const ssize_t n = ::read(conn_.Get(), chunk, sizeof chunk);
      if (n <= 0) break;
      got_.append(chunk, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  TLoopbackListener listener_;
  TUniqueFd conn_;
  std::string got_;
  std::thread thread_;
};

// The records of the jobs run while it lives.

// Where each entry of a batch of `n` ends.
std::vector<std::uint64_t> EntryEnds(std::string_view header, int n, const std::string& text) {
  std::vector<std::uint64_t> ends{header.size()};
  for (int i = 2; i <= n; ++i) ends.push_back(ends.back() + NumberedLine(i, text).size());
  return ends;
}

// A printer whose window stays shut fails the job after the device time-out, asked or not: what
// its TCP stack acknowledged is delivered, the rest unsent, and the reset connection lets none of
// the rest reach it later (a retry would print it twice).
TEST_F(SocketPrinterTest, AShutWindowFailsTheJobAndTheRestNeverReachesThePrinter) {
  const std::string text(200, 'x');
  const int n = 2000;  // 400 KB: more than both sides' buffers hold with a shut window
  const std::vector<std::uint64_t> ends = EntryEnds(LptBatchHeader(), n, text);
  for (const bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "asked" : "--no-status");
    TStalledPeer peer;
    SetDeviceTimeout(1s);
    form_.SetAskPolicy({.ask = ask});
    form_.SetLptName(peer.Name());
    form_.SetPrintText(text);
    form_.SetLineCount(n);
    TRecords records(form_);
    TJob job;
    RunOn(form_, TRunMode::Lpt, job, BatchJob);
    form_.SetAskPolicy({});
    EXPECT_EQ(form_.Status(), peer.Name() + " data error");
    EXPECT_EQ(form_.Reason().rfind(FailureReason(ETIMEDOUT, TPortKind::Printer), 0), 0u)
        << form_.Reason();
    EXPECT_NE(form_.Reason().find("bytes were not sent"), std::string::npos) << form_.Reason();
    const std::vector<TJobRecord> got = records.Get();
    ASSERT_EQ(got.size(), 1u);
    const TJobRecord& r = got[0];
    EXPECT_FALSE(r.ok);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_GT(r.unsent, 0u);
    EXPECT_EQ(r.bytes + r.unsent, ends.back());
    EXPECT_EQ(r.lines, std::upper_bound(ends.begin(), ends.end(), r.bytes) - ends.begin());
    const std::string reached = peer.Rest();
    EXPECT_LE(reached.size(), r.bytes);
    EXPECT_TRUE(Batch(LptBatchHeader(), n, text).compare(0, reached.size(), reached) == 0);
  }
}

// A printer that resets the connection (killed) fails the job at once, with its own reason.
TEST_F(SocketPrinterTest, AResetConnectionFailsTheJobAtOnce) {
  const struct {
    const char* what;
    int lines;  // more than the printer's buffer holds, so bytes are left when it goes
  } cases[] = {{"small", 100}, {"large", 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TStalledPeer peer(1000, /*reset=*/true);
    SetDeviceTimeout(60s);
    form_.SetLptName(peer.Name());
    form_.SetPrintText(std::string(200, 'x'));
    form_.SetLineCount(c.lines);
    TRecords records(form_);
    TJob job;
    const auto start = Clock::now();
    RunOn(form_, TRunMode::Lpt, job, BatchJob);
    EXPECT_LT(Clock::now() - start, 20s);  // the time-out is 60 s
    EXPECT_EQ(form_.Status(), peer.Name() + " data error");
    EXPECT_EQ(form_.Reason().rfind("The printer closed the connection", 0), 0u) << form_.Reason();
    const std::vector<TJobRecord> got = records.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_GE(got[0].bytes, 1000u);
    EXPECT_GT(got[0].unsent, 0u);
  }
}

// Names are looked up on a helper thread: a lookup that hangs fails after the device time-out.
int LoopbackResolver(const char*, const char* port, const addrinfo* hints, addrinfo** result) {
  addrinfo numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  return ::getaddrinfo("127.0.0.1", port, &numeric, result);
}
// A lookup that hangs until the test lets it go (a minute at most, should the test fail first).
struct THang {
  std::mutex mutex;
  std::condition_variable over;
  bool released = false;
  void Release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    over.notify_all();
  }
} hang;
int HangingResolver(const char*, const char*, const addrinfo*, addrinfo**) {
  std::unique_lock lock(hang.mutex);
  hang.over.wait_for(lock, 60s, [] { return hang.released; });
  return EAI_AGAIN;
}

TEST_F(SocketPrinterTest, ALookupThatHangsFailsAfterTheTimeout) {
  TLoopbackPrinter printer;
  ASSERT_TRUE(printer.Listening());
  const std::string port = printer.Name().substr(printer.Name().rfind(':'));
  SetResolver(LoopbackResolver);
  form_.SetLptName("socket://printer.test" + port);
  RunOn(form_, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form_.Status(), "socket://printer.test" + port + " data send");
  EXPECT_EQ(printer.Jobs(1).at(0), "abc\r\n\n" + kAsk);

  SetResolver(HangingResolver);
  SetDeviceTimeout(300ms);
  const auto took = Timed(SendTextJob);
  hang.Release();
  EXPECT_EQ(form_.Status(), "socket://printer.test" + port + " data send error");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10 * DeviceTimeout());  // the lookup hangs until released
}

}  // namespace
