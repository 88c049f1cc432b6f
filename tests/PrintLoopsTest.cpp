#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "FormState.h"
#include "JobLog.h"
#include "JobRecord.h"
#include "JobSupport.h"
#include "Jobs.h"
#include "LinkPolicy.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrintLoops.h"
#include "PrinterStatus.h"
#include "SingleJobs.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// The form as the workers see it, keeping every status text it was given.
class RecordingForm : public TFormState {
 public:
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), text));
  }

 protected:
  void StatusChanged() override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(TakeStatus());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> statuses_;
};

class PrintLoops : public ::testing::Test {
 protected:
  PrintLoops() { form.SetPrintText("abc\r\n"); }
  ~PrintLoops() override {
    form.SetRunning(TRunMode::Lpt, false);
    form.SetRunning(TRunMode::Com, false);
    loops.Join();
    CloseComPort(form);
  }

  void Start(TRunMode mode) {
    form.SetRunning(mode, true);
    StartLoop(loops, form, mode);
  }
  // Polls until pred() holds; false after a generous bound.
  template <typename Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  RecordingForm form;
  TPrintLoops loops{form};
  TTempDir dir_;
};

std::string Cycle(int n, const std::string& text) {
  std::string out = CycleHeader();
  for (int i = 2; i <= n; ++i) out += NumberedLine(i, text);
  return out;
}
// A serial cycle asks the printer its state once it is queued.
std::string ComCycle(int n, const std::string& text) {
  return Cycle(n, text) + std::string(kStatusRequest);
}

TEST_F(PrintLoops, SerialModeSendsWholeCyclesUntilStopped) {
  TTestPty pty;
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 9600));
  form.SetLineCount(3);
  form.SetIntervalSec(1);
  Start(TRunMode::Com);
  const std::string cycle = ComCycle(3, "abc\r\n");
  EXPECT_EQ(pty.Read(2 * cycle.size(), 15s), cycle + cycle);
  // The bytes can reach the master before the worker reported the line.
  EXPECT_TRUE(Eventually([&] { return form.Count("NO3:Sendabc\r\n") >= 2; }));

  form.SetRunning(TRunMode::Com, false);
  ASSERT_TRUE(Eventually([&] { return form.Status() == "Print over!"; }));
}

TEST_F(PrintLoops, EveryCycleReadsTheTextAsItIsNow) {
  TTestPty pty;
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 9600));
  form.SetLineCount(2);
  form.SetIntervalSec(1);
  Start(TRunMode::Com);
  const std::string first = ComCycle(2, "abc\r\n");
  ASSERT_EQ(pty.Read(first.size()), first);
  form.SetPrintText("xyz\r\n");  // during the wait
  const std::string next = ComCycle(2, "xyz\r\n");
  EXPECT_EQ(pty.Read(next.size()), next);
}

TEST_F(PrintLoops, StopDuringTheWaitEndsAtOnce) {
  struct Case {
    TRunMode mode;
    std::string lastLine, endText;
  };
  TTestPty pty;
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 9600));
  form.SetLptName(dir_ / "out.bin");
  form.SetLineCount(2);
  form.SetIntervalSec(60);
  for (const Case& c : {Case{TRunMode::Com, "NO2:Sendabc\r\n", "Print over!"},
                        Case{TRunMode::Lpt, "NO2:SENDabc\r\n", "print over!"}}) {
    Start(c.mode);
    ASSERT_TRUE(Eventually([&] { return form.Status() == c.lastLine; })) << c.endText;
    std::this_thread::sleep_for(100ms);  // well inside the 60 s wait
    const auto stop = std::chrono::steady_clock::now();
    form.SetRunning(c.mode, false);
    ASSERT_TRUE(Eventually([&] { return form.Status() == c.endText; }));
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s) << c.endText;
  }
}

TEST_F(PrintLoops, StopInALongParallelCycleEndsItWhereItStands) {
  const int n = 20'000'000;  // hundreds of megabytes: far more than a stop lets through
  form.SetLptName(dir_ / "out.bin");
  form.SetLineCount(n);
  form.SetIntervalSec(60);
  Start(TRunMode::Lpt);
  ASSERT_TRUE(Eventually([&] { return form.Status().rfind("NO", 0) == 0; }));
  form.SetRunning(TRunMode::Lpt, false);
  ASSERT_TRUE(Eventually([&] { return form.Status() == "print over!"; }));
  ASSERT_TRUE(Eventually([&] { return loops.Alive() == 0; }));
  EXPECT_EQ(form.Count("NO" + std::to_string(n) + ":SENDabc\r\n"), 0);
  // The file holds the start of the cycle, nothing else.
  const std::string got = ReadFile(dir_ / "out.bin");
  std::string expected = CycleHeader();
  for (int i = 2; expected.size() < got.size(); ++i) expected += NumberedLine(i, "abc\r\n");
  EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << got.size() << " bytes";
}

TEST_F(PrintLoops, MissingDeviceReportsErrorsUntilStoppedAtAPace) {
  const std::string d = dir_ / "no-such-folder/lp";
  form.SetLptName(d);
  Start(TRunMode::Lpt);
  // Failed cycles are tried again and again, each reporting the error again...
  ASSERT_TRUE(Eventually([&] { return form.Count(d + " data error") >= 3; }));
  // ...but paced: a tight loop reports thousands a second.
  const int before = form.Count(d + " data error");
  std::this_thread::sleep_for(1s);
  EXPECT_LT(form.Count(d + " data error") - before, 50);
  const auto stop = std::chrono::steady_clock::now();
  form.SetRunning(TRunMode::Lpt, false);
  ASSERT_TRUE(Eventually([&] { return form.Status() == "print over!"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);  // the pause ends with the stop
}

TEST_F(PrintLoops, ClosedSerialPortReportsEveryLineAsFailed) {
  form.SetLineCount(3);
  form.SetIntervalSec(60);
  Start(TRunMode::Com);
  ASSERT_TRUE(Eventually([&] { return form.Count("NO3:abc\r\ndata error") == 1; }));
  const auto statuses = form.Statuses();
  const std::vector<std::string> expected = {"NO1:abc\r\ndata error", "NO2:abc\r\ndata error",
                                             "NO3:abc\r\ndata error"};
  EXPECT_EQ(statuses, expected);
}

TEST_F(PrintLoops, ShorterSecMovesTheEndOfTheCurrentWait) {
  TTestPty pty;
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 9600));
  form.SetLineCount(2);
  form.SetIntervalSec(20);
  Start(TRunMode::Com);
  const std::string cycle = ComCycle(2, "abc\r\n");
  ASSERT_EQ(pty.Read(cycle.size()), cycle);
  form.SetIntervalSec(1);
  EXPECT_EQ(pty.Read(cycle.size(), 8s), cycle);  // about a second, not twenty
}

// A job's background part (the drawer watch) holds no port: the port is free as soon as it
// begins, and the port's next job, a cancel or the jobs' end ends it at once. A status it writes
// after the next job's never hides that one.
TEST_F(PrintLoops, AJobsBackgroundPartGivesWayAtOnce) {
  const struct {
    const char* name;
    std::function<void(TSingleJobs&)> end;
  } cases[] = {
      {"the port's next job",
       [](TSingleJobs& jobs) {
         EXPECT_TRUE(jobs.Start(
             TJobPort::Com, [](TJobContext& job) { job.Status("next"); }, nullptr));
       }},
      {"a cancel", [](TSingleJobs& jobs) { jobs.Cancel(TJobPort::Com); }},
      {"the jobs' end", [](TSingleJobs& jobs) { jobs.CancelAndWait(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> over{false};
    std::atomic<int> ended{0};
    TSingleJobs jobs(form);
    ASSERT_TRUE(jobs.Start(
        TJobPort::Com,
        [&](TJobContext& job) {
          job.Status("kick");
          const TCancel* watch = &job.job.GoBackground();
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          // Far longer than this test may take: only the switch ends it.
          never.wait_for(lock, watch->Token(), 600s, [] { return false; });
          over = watch->Cancelled();
          job.Status("late");
        },
        [&] { ++ended; }));
    ASSERT_TRUE(Eventually([&] { return !jobs.Running(TJobPort::Com); }));
    EXPECT_EQ(ended.load(), 1);  // told once the port is free
    EXPECT_FALSE(over.load());
    c.end(jobs);
    ASSERT_TRUE(Eventually([&] { return over.load(); }));
    EXPECT_TRUE(Eventually([&] { return !jobs.Running(TJobPort::Com); }));
    jobs.CancelAndWait();
    EXPECT_EQ(ended.load(), 1);  // not told again
    if (std::string(c.name) == "the port's next job") {
      EXPECT_EQ(form.Status(), "next");
    }
  }
}

TEST_F(PrintLoops, RestartRightAfterAStopRunsOneNewWorkerAfterTheOldOneLeft) {
  form.SetLineCount(300000);
  form.SetIntervalSec(60);
  Start(TRunMode::Com);
  ASSERT_TRUE(Eventually([&] { return form.Count("NO2:abc\r\ndata error") == 1; }));
  form.SetRunning(TRunMode::Com, false);
  Start(TRunMode::Com);
  // The stopped worker leaves its cycle where it stands; the new one starts a cycle of its own.
  ASSERT_TRUE(Eventually([&] { return form.Count("NO2:abc\r\ndata error") == 2; }, 60s));
  ASSERT_TRUE(Eventually([&] { return form.Count("NO300000:abc\r\ndata error") == 1; }, 60s));
  EXPECT_EQ(loops.Alive(), 1);
  // No third stream of lines: before the new worker's cycle ended, two cycles had begun. (A
  // failed cycle is tried again after a short pause, so more follow.)
  const auto statuses = form.Statuses();
  const auto end = std::find(statuses.begin(), statuses.end(), "NO300000:abc\r\ndata error");
  EXPECT_EQ(std::count(statuses.begin(), end, "NO2:abc\r\ndata error"), 2);
  form.SetRunning(TRunMode::Com, false);
  ASSERT_TRUE(Eventually([&] { return loops.Alive() == 0; }));
  EXPECT_EQ(form.Status(), "Print over!");
}

TEST_F(PrintLoops, StartAfterTheWorkerDecidedToEndRunsANewOne) {
  form.SetLineCount(2);
  form.SetIntervalSec(60);
  for (int round = 0; round < 20; ++round) {
    Start(TRunMode::Com);
    form.SetRunning(TRunMode::Com, false);
    // Whatever the worker saw, at most one runs, and a start after it ended runs a new one.
    EXPECT_LE(loops.Alive(), 1);
    ASSERT_TRUE(Eventually([&] { return loops.Alive() == 0; }));
  }
  Start(TRunMode::Com);
  EXPECT_EQ(loops.Alive(), 1);
  ASSERT_TRUE(Eventually([&] { return form.Count("NO2:abc\r\ndata error") >= 1; }));
}

TEST_F(PrintLoops, StopEndsAWorkerStuckOnAPrinterThatTakesNothing) {
  const std::string fifo = dir_ / "lp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // never reads
  ASSERT_GE(reader, 0);
  form.SetLptName(fifo);
  form.SetLineCount(100000);  // far more than the pipe holds
  Start(TRunMode::Lpt);
  ASSERT_TRUE(Eventually([&] { return form.Status().rfind("NO", 0) == 0; }));
  const auto start = std::chrono::steady_clock::now();
  form.SetRunning(TRunMode::Lpt, false);
  loops.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(form.Status(), "print over!");
  close(reader);
}

TEST_F(PrintLoops, EveryCycleLeavesARecordOfWhatItSentOrWhyItFailed) {
  TRecords records(form);
  const std::string file = dir_ / "out";
  form.SetLptName(file);
  form.SetLineCount(3);
  form.SetIntervalSec(0);
  Start(TRunMode::Lpt);
  ASSERT_TRUE(Eventually([&] { return records.Count() >= 3; }));
  form.SetLptName(dir_ / "gone/lp");
  ASSERT_TRUE(Eventually([&] { return !records.Get().back().ok; }));
  form.SetRunning(TRunMode::Lpt, false);
  loops.Join();

  const std::vector<TJobRecord> got = records.Get();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].cycle, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(got[i].job, "batch");
    if (got[i].ok) {
      EXPECT_EQ(got[i].port, file);
      EXPECT_EQ(got[i].lines, 3);
      EXPECT_EQ(got[i].bytes, Cycle(3, "abc\r\n").size());
    }
  }
  const TJobRecord& failed = got[got.size() - 2].ok ? got.back() : got[got.size() - 2];
  EXPECT_EQ(failed.failure, dir_ / "gone/lp" + " data error");
  EXPECT_EQ(failed.reason, "No such folder");
  EXPECT_EQ(failed.lines, 0);
}

TEST_F(PrintLoops, ASingleJobsRecordSaysWhatWentOut) {
  TTestPty pty;
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 9600));
  form.SetComName(pty.Link());
  form.SetLineCount(4);
  const struct {
    void (*job)(TJobContext&);
    const char* name;
    std::int64_t lines;
    std::size_t bytes;
  } cases[] = {
      {SendTextJob, "text", 1, 6},
      {OpenBoxJob, "kick", 0, 5},
      {BatchJob, "batch", 4, ComBatchHeader().size() + 3 * NumberedLine(2, "abc\r\n").size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRecords records(form);
    {
      TSingleJobs jobs(form);
      ASSERT_TRUE(jobs.Start(TJobPort::Com, c.job, nullptr));
      ASSERT_TRUE(Eventually([&] { return !jobs.Running(TJobPort::Com); }));
    }
    const std::vector<TJobRecord> got = records.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].job, c.name);
    EXPECT_EQ(got[0].port, pty.Link());
    EXPECT_EQ(got[0].cycle, 0);
    EXPECT_EQ(got[0].lines, c.lines);
    EXPECT_EQ(got[0].bytes, c.bytes);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(pty.Read(c.bytes).size(), c.bytes);
  }
  CloseComPort(form);
  TRecords records(form);
  {
    TSingleJobs jobs(form);
    ASSERT_TRUE(jobs.Start(TJobPort::Com, SendTextJob, nullptr));
    ASSERT_TRUE(Eventually([&] { return !jobs.Running(TJobPort::Com); }));
  }
  ASSERT_EQ(records.Count(), 1u);
  EXPECT_FALSE(records.Get()[0].ok);
  EXPECT_EQ(records.Get()[0].failure, "abc\r\nSend Error!");
  EXPECT_EQ(records.Get()[0].reason, "The port is not open");
}

TEST_F(PrintLoops, AStopAfterTheLineEndsTheBatchWithWholeLines) {
  // A FIFO read slowly: the batch is in the middle when it is told to stop.
  const std::string fifo = dir_ / "lp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TUniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  form.SetLptName(fifo);
  form.SetLineCount(200000);
  TRecords records(form);
  TJob job;
  std::thread worker([&] { RunOn(form, TRunMode::Lpt, job, BatchJob); });
  std::string got;
  char buffer[4096];
  while (got.size() < 100000) {
    const ssize_t n = read(reader.Get(), buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  job.StopAfterLine();
  while (worker.joinable()) {
    const ssize_t n = read(reader.Get(), buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 && records.Count() == 1) worker.join();  // the writer closed
  }
  for (ssize_t n; (n = read(reader.Get(), buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ASSERT_EQ(records.Count(), 1u);
  const TJobRecord r = records.Get()[0];
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.stopped);
  ASSERT_GT(r.lines, 1);
  ASSERT_LT(r.lines, 200000);
  std::string expected = LptBatchHeader();
  for (int i = 2; i <= r.lines; ++i) expected += NumberedLine(i, "abc\r\n");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.bytes, expected.size());
}

// A stop that the reader does not follow (it stopped reading): once the job is cut, as a second
// signal or the run's grace does, the record has what the reader read, whole lines counted, and
// the rest as unsent, taken back out of the pipe: the job is not ok.
TEST_F(PrintLoops, AStoppedJobWhoseReaderStoppedReadingIsNotOk) {
  const std::string fifo = dir_ / "lp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TUniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  form.SetLptName(fifo);
  form.SetLineCount(200000);
  TRecords records(form);
  TJob job;
  std::thread worker([&] { RunOn(form, TRunMode::Lpt, job, BatchJob); });
  std::string got;
  char buffer[4096];
  while (got.size() < 100000) {
    const ssize_t n = read(reader.Get(), buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  // The reader reads no more: the batch fills the pipe and waits for room.
  int queued = 0;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       queued < 60'000 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    ioctl(reader.Get(), FIONREAD, &queued);
  EXPECT_GE(queued, 60'000);
  job.StopAfterLine();
  std::this_thread::sleep_for(100ms);
  form.CancelJob(job);
  worker.join();
  ASSERT_EQ(records.Count(), 1u);
  const TJobRecord r = records.Get()[0];
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.bytes, got.size());
  EXPECT_GT(r.unsent, 0u);
  std::string expected = LptBatchHeader();
  std::int64_t whole = expected.size() <= got.size() ? 1 : 0;
  bool boundary = expected.size() == r.bytes + r.unsent;
  for (int i = 2; expected.size() < r.bytes + r.unsent; ++i) {
    expected += NumberedLine(i, "abc\r\n");
    if (expected.size() <= got.size()) whole = i;
    boundary = boundary || expected.size() == r.bytes + r.unsent;
  }
  EXPECT_EQ(r.lines, whole);
  EXPECT_TRUE(boundary) << "what was handed over ends with a whole line";
  EXPECT_TRUE(expected.compare(0, got.size(), got) == 0);
  EXPECT_EQ(read(reader.Get(), buffer, sizeof buffer), 0) << "bytes were left in the pipe";
}

// A serial text job whose printer stops taking bytes: what left the driver is the record's bytes,
// no entry whole, and the rest, taken back, is unsent; the printer can read no more than that.
TEST_F(PrintLoops, AStalledSerialTextJobCountsWhatLeftTheDriver) {
  TTestPty pty;  // nobody reads its master: a printer that takes nothing once the pty is full
  ASSERT_TRUE(OpenComPort(form, pty.Link(), 115200));
  form.SetComName(pty.Link());
  form.SetPrintText(std::string(100'000, 'x'));
  const std::size_t size = TextJob(form.PrintText()).size();
  SetDeviceTimeout(1s);
  TRecords records(form);
  TJob job;
  RunOn(form, TRunMode::Com, job, SendTextJob);
  SetDeviceTimeout(10s);
  ASSERT_EQ(records.Count(), 1u);
  const TJobRecord r = records.Get()[0];
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lines, 0);
  EXPECT_GT(r.bytes, 0u);
  EXPECT_GT(r.unsent, 0u);
  EXPECT_EQ(r.bytes + r.unsent, size);
  ASSERT_EQ(fcntl(pty.Master(), F_SETFL, O_NONBLOCK), 0);
  std::size_t reached = 0;
  char buffer[4096];
  for (ssize_t n; (n = read(pty.Master(), buffer, sizeof buffer)) > 0;)
    reached += static_cast<std::size_t>(n);
  EXPECT_LE(reached, r.bytes);
  CloseComPort(form);
}

TEST(JobLog, ARecordIsOneJsonObjectOnOneLine) {
  TJobRecord r;
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781445386123));
  r.duration = std::chrono::microseconds(41250);
  r.port = "LPT\"1\\";
  r.job = "batch";
  r.cycle = 3;
  r.lines = 2;
  r.bytes = 40;
  r.ok = false;
  r.failure = "NO2:abc\r\ndata error";
  r.reason = "Busy";
  EXPECT_EQ(RecordJson(r),
            "{\"kind\":\"cycle\",\"time\":\"2026-06-14T13:56:26.123Z\",\"ms\":41.250,"
            "\"port\":\"LPT\\\"1\\\\\",\"job\":\"batch\",\"cycle\":3,\"lines\":2,\"bytes\":40,"
            "\"ok\":false,\"failure\":\"NO2:abc\\u000D\\u000Adata error\",\"reason\":\"Busy\"}");
  r.cycle = 0;
  r.ok = true;
  r.stopped = true;
  r.printerState = "paper out";
  EXPECT_EQ(RecordJson(r).substr(0, 14), "{\"kind\":\"job\",");
  EXPECT_NE(RecordJson(r).find("\"ok\":true,\"stopped\":true,\"printerState\":\"paper out\"}"),
            std::string::npos)
      << RecordJson(r);
}

}  // namespace
