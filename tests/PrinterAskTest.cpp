// Jobs ask the printer its state when they are done, on every link that can answer.

#include "PrinterAsk.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "FormState.h"
#include "JobRecord.h"
#include "JobSupport.h"
#include "Jobs.h"
#include "LptWriter.h"
#include "PrintLoops.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The answers of a printer in a given state to DLE EOT 1..4.
struct TState {
  const char* name;
  unsigned char printer, offline, error, paper;
  std::string word;
};
const TState kReady{"ready", 0x12, 0x12, 0x12, 0x12, "ready"};
const TState kStates[] = {
    kReady,
    {"paper out", 0x1A, 0x32, 0x12, 0x72, "paper out"},
    {"cover open", 0x1A, 0x16, 0x12, 0x12, "cover open"},
    {"paper near end", 0x12, 0x12, 0x12, 0x1E, "paper near end"},
};

std::optional<unsigned char> Answer(const TState& s, int n) {
  switch (n) {
    case 1:
      return s.printer;
    case 2:
      return s.offline;
    case 3:
      return s.error;
    case 4:
      return s.paper;
    default:
      return std::nullopt;
  }
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A network printer on loopback: reads the job, answers DLE EOT as `state` says (or never),
// closes once the sender has closed its side.
class TAnsweringTcpPrinter {
 public:
  explicit TAnsweringTcpPrinter(const TState* state) : state_(state) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  const std::string& Name() const { return listener_.name; }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      TUniqueFd peer(::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string pending;
      char buffer[4096];
      for (ssize_t n;
           !stop.stop_requested() && (n = ::recv(peer.Get(), buffer, sizeof buffer, 0)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::string reply;
        for (std::size_t i = 0; state_ != nullptr && i + 2 < pending.size(); ++i) {
          if (pending[i] == '\x10' && pending[i + 1] == '\x04') {
            if (auto a = Answer(*state_, pending[i + 2])) reply += static_cast<char>(*a);
            i += 2;
          }
        }
        pending.erase(0, pending.size() > 2 ? pending.size() - 2 : 0);
        if (!reply.empty()) ::send(peer.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  const TState* state_;
  TLoopbackListener listener_;
  std::jthread thread_;
};

class PrinterAsk : public ::testing::Test {
 protected:
  PrinterAsk() {
    form.SetPrintText("abc\r\n");
    form.SetComName(pty.Link());
  }
  ~PrinterAsk() override {
    form.SetRunning(TRunMode::Com, false);
    loops.Join();
    CloseComPort(form);
    TLptWriter::SetPortStatusReader(nullptr);
  }

  TTestPty pty;
  TFormState form;
  TPrintLoops loops{form};
};

TEST_F(PrinterAsk, SerialAndNetworkJobsShowWhatThePrinterSays) {
  for (const TState& state : kStates) {
    SCOPED_TRACE(state.name);
    {
      TAnsweringPrinter printer(pty, [&](int n) { return Answer(state, n); });
      ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
      RunOn(form, TRunMode::Com, SendTextJob);
      EXPECT_EQ(form.PrinterStatus().Word(), state.word);
      // A printer that cannot print fails a single job as it fails a cycle, and says why.
      const bool stopped = form.PrinterStatus().Stopped();
      EXPECT_EQ(form.Status(), stopped ? "abc\r\nSend Error!" : "Send ok!abc\r\n");
      EXPECT_EQ(form.Reason(), form.PrinterStatus().Reason());
      CloseComPort(form);
    }
    TAnsweringTcpPrinter network(&state);
    form.SetLptName(network.Name());
    RunOn(form, TRunMode::Lpt, SendTextJob);
    EXPECT_EQ(form.PrinterStatus().Word(), state.word);
    EXPECT_EQ(form.PrinterStatus().link, TPrinterStatus::TLink::Network);
    const bool stopped = form.PrinterStatus().Stopped();
    EXPECT_EQ(form.Status(), network.Name() + (stopped ? " data send error" : " data send"));
  }
}

// A printer that never answers costs a job half a second, and says so; a file or a FIFO cannot
// answer and shows nothing.
TEST_F(PrinterAsk, APrinterThatNeverAnswersIsNoAnswerAndAFileIsNothing) {
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  const auto start = Clock::now();
  RunOn(form, TRunMode::Com, SendTextJob);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(form.PrinterStatus().Word(), "no answer");

  TAnsweringTcpPrinter silent(nullptr);
  form.SetLptName(silent.Name());
  RunOn(form, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form.Status(), silent.Name() + " data send");
  EXPECT_EQ(form.PrinterStatus().Word(), "no answer");

  TTempDir dir;
  form.SetPrinterStatus({});
  form.SetLptName(dir / "out.prn");
  RunOn(form, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(ReadFile(dir / "out.prn"), "abc\r\n\n");  // no request in a file
  EXPECT_EQ(form.PrinterStatus().Word(), "");
}

// A printer that missed requests (off for a moment, bytes lost on the line) and answers the
// next ones is read right at the next ask, and every ask after it is its own.
TEST(PrinterAskLink, APrinterThatMissedRequestsIsReadAgainAtTheNextAsk) {
  const struct {
    const char* name;
    int missed;  // the first requests it never answers
  } cases[] = {{"a whole ask", 4}, {"the first request", 1}, {"three of four", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLockFolder locks;
    TTestPty pty;
    std::atomic<int> requests{0};
    TAnsweringPrinter printer(pty, [&](int n) -> std::optional<unsigned char> {
      if (requests.fetch_add(1) < c.missed) return std::nullopt;
      return Answer(kReady, n);
    });
    TComm comm;
    OpenForPrinter(comm, pty.Link(), 115200);
    EXPECT_LT(comm.Ask(kStatusRequest, kStatusAnswerSize, kAnswerMargin, nullptr).size(),
              kStatusAnswerSize);
    for (int ask = 2; ask <= 3; ++ask) {
      SCOPED_TRACE(ask);
      EXPECT_EQ(HexBytes(comm.Ask(kStatusRequest, kStatusAnswerSize, kAnswerMargin, nullptr)),
                "12 12 12 12");
    }
  }
}

// A printer that answered and then stops answering fails the job: its buffer may be full, or it
// froze. One that never answered (no receive wire, no ESC/POS printer) cannot be told from one
// that printed: its jobs pass, recorded as unconfirmed.
TEST_F(PrinterAsk, APrinterThatStopsAnsweringFailsOneThatNeverAnsweredIsUnconfirmed) {
  const struct {
    const char* name;
    int answered;  // the requests it answers before it goes quiet
    bool ok[2];    // of the two jobs
    bool confirmed[2];
  } cases[] = {{"never answers", 0, {true, true}, {false, false}},
               {"stops after the first job", 4, {true, false}, {true, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    form.SetComName("");  // another printer: nothing known of it
    form.SetComName(pty.Link());
    std::atomic<int> requests{0};
    TAnsweringPrinter printer(pty, [&](int n) -> std::optional<unsigned char> {
      if (requests.fetch_add(1) >= c.answered) return std::nullopt;
      return Answer(kReady, n);
    });
    ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
    std::vector<TJobRecord> records;
    form.SetRecordSink([&](const TJobRecord& r) { records.push_back(r); });
    for (int i = 0; i < 2; ++i) {
      TJob job;
      RunOn(form, TRunMode::Com, job, SendTextJob);
    }
    form.SetRecordSink(nullptr);
    CloseComPort(form);
    ASSERT_EQ(records.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].ok, c.ok[i]);
      EXPECT_EQ(records[i].confirmed, c.confirmed[i]);
      EXPECT_EQ(records[i].printerState, i == 0 && c.answered > 0 ? "ready" : "no answer");
      EXPECT_EQ(records[i].reason, c.ok[i] ? "" : "The printer did not answer its status request");
    }
  }
}

// No parallel port exists here: the port status lines come through a stand-in for the ioctl.
TEST_F(PrinterAsk, APrinterDeviceGivesItsPortStatus) {
  form.SetLptName("/dev/null");  // a character device, as /dev/usb/lp0 is
  RunOn(form, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form.PrinterStatus().Word(), "");  // no printer port: nothing to show
  TLptWriter::SetPortStatusReader([](int, int* lines) {
    *lines = 0x38;  // paper out, selected, no error
    return 0;
  });
  RunOn(form, TRunMode::Lpt, SendTextJob);
  EXPECT_EQ(form.Status(), "/dev/null data send error");
  EXPECT_EQ(form.Reason(), "Paper out");
  EXPECT_EQ(form.PrinterStatus().Word(), "paper out");
  EXPECT_EQ(form.PrinterStatus().link, TPrinterStatus::TLink::Parallel);
}

// A cycle on a printer that says it cannot print failed, and the mode goes on trying.
TEST_F(PrinterAsk, ACycleOnAPrinterThatCannotPrintFailsAndTheModeGoesOn) {
  const TState& paperOut = kStates[1];
  TAnsweringPrinter printer(pty, [&](int n) { return Answer(paperOut, n); });
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  std::mutex mutex;
  std::vector<TJobRecord> failed;
  form.SetRecordSink([&](const TJobRecord& r) {
    std::lock_guard lock(mutex);
    if (!r.ok) failed.push_back(r);
  });
  form.SetLineCount(2);
  form.SetIntervalSec(60);  // a failed cycle is tried again after a short pause, not the interval
  form.SetRunning(TRunMode::Com, true);
  StartLoop(loops, form, TRunMode::Com);
  EXPECT_TRUE(Eventually([&] { return printer.Requests(4) >= 2; }));  // and the next cycle came
  form.SetRunning(TRunMode::Com, false);
  loops.Join();
  form.SetRecordSink(nullptr);
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0].failure, pty.Link() + " data error");
  EXPECT_EQ(failed[0].reason, "Paper out");
  EXPECT_EQ(failed[0].printerState, "paper out");
  EXPECT_EQ(form.Status(), "Print over!");
}

// After a kick, the drawer sensor is watched for a second.
TEST_F(PrinterAsk, AKickTellsWhetherTheDrawerOpened) {
  struct TCase {
    const char* name;
    std::chrono::milliseconds opensAfter;  // 0: never
    bool answers;
    std::string note, word;
  };
  const TCase cases[] = {
      {"opens", 180ms, true, "drawer opened after ", "drawer open"},
      {"stays closed", 0ms, true, "drawer stayed closed", "ready"},
      {"no answer", 0ms, false, "", "no answer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<Clock::rep> kickedAt{0};
    TAnsweringPrinter printer(pty, [&](int n) -> std::optional<unsigned char> {
      if (!c.answers) return std::nullopt;
      if (kickedAt == 0) kickedAt = Clock::now().time_since_epoch().count();
      const bool open =
          c.opensAfter.count() > 0 &&
          Clock::now() - Clock::time_point(Clock::duration(kickedAt.load())) >= c.opensAfter;
      return n == 1 ? static_cast<unsigned char>(open ? 0x16 : 0x12) : Answer(kReady, n);
    });
    ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
    RunOn(form, TRunMode::Com, OpenBoxJob);
    EXPECT_EQ(form.Status(), "Send openbox");
    EXPECT_EQ(form.Reason().substr(0, c.note.size()), c.note);
    EXPECT_EQ(form.PrinterStatus().Word(), c.word);
    EXPECT_EQ(printer.Received().substr(0, 5), std::string("\x1b\x70\x00\x3c\xff", 5));
    CloseComPort(form);
  }
}

}  // namespace
