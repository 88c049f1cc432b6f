// The virtual printer's engine in process, so that a test can stop and start the printer as
// its window's buttons do, fed through real endpoints: a pty, a loopback socket, a FIFO.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine.h"
#include "PrinterTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TFlag = TPrinterStates::TFlag;

// What the engine reported, from its thread.
class TRecorder : public TListener {
 public:
  void OnEvent(TEndpointKind, const escpos::TEvent& e) override {
    std::string json;
    escpos::AppendJson(json, e, "");
    std::lock_guard lock(mutex_);
    lines_ += e.kind == escpos::TEventKind::Line;
    if (e.kind != escpos::TEventKind::Line) others_.push_back(json);
  }
  void OnJob(TEndpointKind, bool start) override {
    std::lock_guard lock(mutex_);
    ends_ += !start;
  }
  void OnHeld(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    held_ = bytes;
  }
  std::size_t Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t JobsEnded() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::size_t Held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::vector<std::string> Others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  std::mutex mutex_;
  std::size_t lines_ = 0, held_ = 0, ends_ = 0;
  std::vector<std::string> others_;
};

// A sender's end of one endpoint, non-blocking, so that a full queue shows as EAGAIN.
struct TSender {
  TUniqueFd fd;
  bool answers = true;  // a FIFO carries nothing back

  // Writes until the queue stays full for a while or everything went; the bytes taken.
  std::size_t WriteUntilFull(std::string_view bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(fd.Get(), bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{fd.Get(), POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) break;
    }
    return sent;
  }
  void WriteAll(std::string_view bytes) const {
    const auto end = TClock::now() + 60s;
    while (!bytes.empty() && TClock::now() < end) {
      const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      pollfd p{fd.Get(), POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    ASSERT_TRUE(bytes.empty());
  }
  std::string Read(std::size_t size) const { return ReadAnswer(fd.Get(), size); }
};

TSender SerialSender(const std::string& link) {
  TSender s{TUniqueFd(::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))};
  termios t{};
  ::tcgetattr(s.fd.Get(), &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  ::tcsetattr(s.fd.Get(), TCSANOW, &t);
  return s;
}

TSender TcpSender(const std::string& address) {
  TSender s{TUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  // A small send buffer: the queue that fills is mostly the printer's.
  const int size = 4096;
  ::setsockopt(s.fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) s.fd.Reset();
  ::fcntl(s.fd.Get(), F_SETFL, ::fcntl(s.fd.Get(), F_GETFL) | O_NONBLOCK);
  return s;
}

TSender FifoSender(const std::string& path) {
  return {TUniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)), false};
}

class TRunningEngine {
 public:
  TRunningEngine(TEngineOptions options, TListener& listener, TPrinterStates& states)
      : engine_(std::move(options), listener, states), thread_([this] { engine_.Run(); }) {}
  ~TRunningEngine() { engine_.Stop(); }
  TEngine& Engine() { return engine_; }

 private:
  TEngine engine_;
  std::jthread thread_;
};

// A stopped printer takes a receive buffer's worth and then nothing, so the sender's queue
// fills; it answers DLE EOT meanwhile, once; when the fault clears every line prints.
TEST(PrinterFaults, StopEachEndpointButAnswerStatusAndPrintWhatWaited) {
  struct TEndpointCase {
    const char* name;
    TFlag fault;
    std::function<void(TEngineOptions&, const TTempDir&)> configure;
    std::function<TSender(TEngine&)> connect;
  };
  const TEndpointCase cases[] = {
      {"serial", TFlag::PaperOut,
       [](TEngineOptions& o, const TTempDir& dir) {
         o.serialLink = dir / "printer";
         o.pacing = false;
       },
       [](TEngine& e) { return SerialSender(e.SerialLink()); }},
      {"tcp", TFlag::CoverOpen, [](TEngineOptions& o, const TTempDir&) { o.tcp = "127.0.0.1:0"; },
       [](TEngine& e) { return TcpSender(e.TcpAddress()); }},
      {"fifo", TFlag::Offline, [](TEngineOptions& o, const TTempDir& dir) { o.fifo = dir / "lp"; },
       [](TEngine& e) { return FifoSender(e.FifoPath()); }},
  };
  std::string job = "\x10\x04\x01";
  constexpr int kLines = 40000;
  for (int i = 0; i < kLines; ++i) job += "line " + std::to_string(100000 + i) + "\n";
  for (const TEndpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    TEngineOptions options;
    c.configure(options, dir);
    TRecorder recorder;
    TPrinterStates states;
    states.Set(c.fault, true);
    TRunningEngine running(options, recorder, states);
    const TSender sender = c.connect(running.Engine());
    ASSERT_TRUE(sender.fd);

    const std::size_t taken = sender.WriteUntilFull(job);
    ASSERT_LT(taken, job.size()) << "the queue never filled";
    EXPECT_TRUE(Eventually([&] { return recorder.Held() == kReceiveBuffer; }));
    if (sender.answers) {
      EXPECT_EQ(sender.Read(1), "\x1a");  // off line, drawer closed
    }
    EXPECT_EQ(recorder.Lines(), 0u);

    states.Set(c.fault, false);
    sender.WriteAll(std::string_view(job).substr(taken));
    EXPECT_TRUE(Eventually([&] { return recorder.Lines() == kLines; })) << recorder.Lines();
    EXPECT_EQ(recorder.Held(), 0u);
    EXPECT_EQ(recorder.Others(),
              std::vector<std::string>{"{\"kind\":\"status\",\"n\":1,\"reply\":\"1A\"}"});
  }
}

// A sender that goes while its bytes wait on a stopped printer: they print once it runs, as one
// job, and the next sender's bytes, read meanwhile, print after them.
TEST(PrinterFaults, ASenderGoneWhileItsBytesWaitStillPrints) {
  TTempDir dir;
  TEngineOptions options;
  options.tcp = "127.0.0.1:0";
  options.fifo = dir / "lp";
  TRecorder recorder;
  TPrinterStates states;
  states.Set(TFlag::Offline, true);
  TRunningEngine running(options, recorder, states);
  {
    const TSender tcp = TcpSender(running.Engine().TcpAddress());
    const TSender fifo = FifoSender(running.Engine().FifoPath());
    tcp.WriteAll("tcp\n");
    fifo.WriteAll("fifo\n");
    EXPECT_TRUE(Eventually([&] { return recorder.Held() == 9; }));
  }
  const TSender next = TcpSender(running.Engine().TcpAddress());
  next.WriteAll("next\n");
  std::this_thread::sleep_for(100ms);  // room to go wrong: nothing may print yet
  EXPECT_EQ(recorder.Lines(), 0u);
  states.Set(TFlag::Offline, false);
  EXPECT_TRUE(Eventually([&] { return recorder.Lines() == 3 && recorder.JobsEnded() == 2; }));
}

// Bytes that look like DLE EOT inside an image's data are answered on arrival, as a printer
// scanning its buffer does, but they stay the image's data when it prints.
TEST(PrinterFaults, ARequestInsideDataIsStillData) {
  TTempDir dir;
  TEngineOptions options;
  options.tcp = "127.0.0.1:0";
  TRecorder recorder;
  TPrinterStates states;
  states.Set(TFlag::PaperOut, true);
  TRunningEngine running(options, recorder, states);
  const TSender sender = TcpSender(running.Engine().TcpAddress());
  // GS v 0: 1 byte by 3 rows, whose data is DLE EOT 4; then a real request.
  sender.WriteAll(std::string("\x1dv0\x00\x01\x00\x03\x00\x10\x04\x04\x10\x04\x02", 14));
  EXPECT_EQ(sender.Read(2), "\x7e\x32");
  states.Set(TFlag::PaperOut, false);
  EXPECT_TRUE(Eventually([&] { return recorder.Others().size() == 3; }));
  EXPECT_EQ(recorder.Others(),
            (std::vector<std::string>{"{\"kind\":\"status\",\"n\":4,\"reply\":\"7E\"}",
                                      "{\"kind\":\"status\",\"n\":2,\"reply\":\"32\"}",
                                      "{\"kind\":\"image\",\"width\":8,\"height\":3}"}));
}

// Out of paper it is still a printer: it reads on into its receive buffer, answers real-time
// requests as they come, hears a sender go and takes the next one, whose bytes queue behind the
// first's. Once the paper is back both print, each sender its own job, and the printer's own
// answers (GS I) come back on every link that answers.
TEST(PrinterFaults, OutOfPaperItServesSenderAfterSender) {
  struct TEndpointCase {
    const char* name;
    std::function<void(TEngineOptions&, const TTempDir&)> configure;
    std::function<TSender(TEngine&)> connect;
    // After both senders went and their bytes printed. A FIFO's second writer may open it
    // before the printer saw the first go: then the two are one job, as on a real port.
    std::size_t jobsEnded, jobsEndedAtLeast;
  };
  const TEndpointCase cases[] = {
      {"serial",
       [](TEngineOptions& o, const TTempDir& dir) {
         o.serialLink = dir / "printer";
         o.pacing = false;
       },
       [](TEngine& e) { return SerialSender(e.SerialLink()); }, 0, 0},  // one stream, no cut
      {"tcp", [](TEngineOptions& o, const TTempDir&) { o.tcp = "127.0.0.1:0"; },
       [](TEngine& e) { return TcpSender(e.TcpAddress()); }, 2, 2},
      {"fifo", [](TEngineOptions& o, const TTempDir& dir) { o.fifo = dir / "lp"; },
       [](TEngine& e) { return FifoSender(e.FifoPath()); }, 2, 1},
  };
  for (const TEndpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    TEngineOptions options;
    c.configure(options, dir);
    TRecorder recorder;
    TPrinterStates states;
    states.Set(TFlag::PaperOut, true);
    TRunningEngine running(options, recorder, states);
    {
      const TSender first = c.connect(running.Engine());
      ASSERT_TRUE(first.fd);
      first.WriteAll("one\n\x10\x04\x01");
      if (first.answers) {
        EXPECT_EQ(first.Read(1), "\x1a");  // stopped
      }
      EXPECT_TRUE(Eventually([&] { return recorder.Held() == 7; }));
    }
    {
      const TSender second = c.connect(running.Engine());
      ASSERT_TRUE(second.fd);
      second.WriteAll("two\n\x10\x04\x04");
      if (second.answers) {
        EXPECT_EQ(second.Read(1), "\x7e");  // paper out
      }
      EXPECT_TRUE(Eventually([&] { return recorder.Held() == 14; }));
      EXPECT_EQ(recorder.Lines(), 0u);

      states.Set(TFlag::PaperOut, false);
      EXPECT_TRUE(Eventually([&] { return recorder.Lines() == 2; })) << recorder.Lines();
      // GS I 1 and GS I C: model ID, then "_VP-80mm-203dpi" and NUL.
      second.WriteAll("\x1dI\x01\x1dIC");
      if (second.answers) {
        EXPECT_EQ(second.Read(17), std::string("\x20_VP-80mm-203dpi\0", 17));
      }
    }
    EXPECT_TRUE(Eventually([&] { return recorder.JobsEnded() >= c.jobsEndedAtLeast; }));
    EXPECT_LE(recorder.JobsEnded(), c.jobsEnded);
    EXPECT_EQ(recorder.Held(), 0u);
    const std::vector<std::string> others = recorder.Others();
    EXPECT_EQ(std::count_if(others.begin(), others.end(),
                            [](const std::string& e) { return e.find("\"GS I\"") != e.npos; }),
              2);
  }
}

}  // namespace
