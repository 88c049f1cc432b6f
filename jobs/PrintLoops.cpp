#include "PrintLoops.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ComPort.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "StatusText.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every worker thread started and not yet reaped. Workers run on their own; this list exists so
// that the program can wait for them before the form goes away.
struct Workers {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> list;
};

Workers& AllWorkers() {
  static Workers workers;
  return workers;
}

// One parallel cycle: open D, the cycle header, lines 2..N, close. False on an I/O error.
bool LptCycle(std::string& text, std::string& line, std::string& status) {
  try {
    TLptWriter writer;
    writer.Open(Form1->LptName());
    writer.Write(CycleHeader());
    const std::int32_t n = Form1->LineCount();
    for (std::int32_t i = 2; i <= n; ++i) {
      Form1->ReadPrintText(text);
      line.clear();
      AppendNumberedLine(line, i, text);
      writer.Write(line);
      Form1->ReadPrintText(text);
      NumberedStatus(status, i, ":SEND", text);
      Form1->SetStatus(status);
    }
    writer.Close();
    return true;
  } catch (const TIoError&) {
    Form1->SetStatus(Form1->LptName() + " data error");
    return false;
  }
}

void ComCycle(std::string& text, std::string& line, std::string& status) {
  // A send that was not queued is reported as failed, never as sent.
  if (!SendComData(CycleHeader())) {
    Form1->ReadPrintText(text);
    NumberedStatus(status, 1, ":", text, "data error");
    Form1->SetStatus(status);
  }
  const std::int32_t n = Form1->LineCount();
  for (std::int32_t i = 2; i <= n; ++i) {
    Form1->ReadPrintText(text);
    line.clear();
    AppendNumberedLine(line, i, text);
    const bool sent = SendComData(line);
    Form1->ReadPrintText(text);
    if (sent) {
      NumberedStatus(status, i, ":Send", text);
    } else {
      NumberedStatus(status, i, ":", text, "data error");
    }
    Form1->SetStatus(status);
  }
}

}  // namespace

void LptPrintLoop() {
  std::string text, line, status;
  while (Form1->IsRunning(TRunMode::Lpt)) {
    // A failed cycle is tried again at once, without the wait.
    if (LptCycle(text, line, status)) Form1->WaitInterval(TRunMode::Lpt, Clock::now());
  }
  Form1->SetStatus("print over!");
}

void ComPrintLoop() {
  std::string text, line, status;
  while (Form1->IsRunning(TRunMode::Com)) {
    ComCycle(text, line, status);
    Form1->WaitInterval(TRunMode::Com, Clock::now());
  }
  Form1->SetStatus("Print over!");
}

void StartPrintLoop(TRunMode mode) {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  // Reap workers that have ended, so a long session of start and stop clicks keeps no threads.
  workers.list.remove_if([](Workers::Entry& e) {
    if (!e.done->load()) return false;
    e.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([mode, done, &workers] {
    mode == TRunMode::Lpt ? LptPrintLoop() : ComPrintLoop();
    {
      std::lock_guard lock(workers.mutex);
      done->store(true);
    }
    workers.ended.notify_all();
  });
  workers.list.push_back({std::move(thread), std::move(done)});
}

int PrintLoopsAlive() {
  Workers& workers = AllWorkers();
  std::lock_guard lock(workers.mutex);
  int alive = 0;
  for (const auto& e : workers.list) alive += e.done->load() ? 0 : 1;
  return alive;
}

void JoinPrintLoops(std::chrono::milliseconds grace) {
  Workers& workers = AllWorkers();
  std::list<Workers::Entry> list;
  {
    std::unique_lock lock(workers.mutex);
    const auto allDone = [&] {
      for (const auto& e : workers.list)
        if (!e.done->load()) return false;
      return true;
    };
    if (!workers.ended.wait_for(lock, grace, allDone)) {
      // Still blocked on a printer that takes nothing: let its write fail now.
      TLptWriter::CancelWaits();
    }
    list.swap(workers.list);
  }
  for (auto& e : list) e.thread.join();
}
