// vantrel-virtual-printer: stands in for a receipt printer on the serial, TCP and parallel
// (FIFO) paths and shows or logs what a real one would print.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QApplication>

#include "Engine.h"
#include "EventLog.h"
#include "IoError.h"
#include "Options.h"
#include "PrinterWindow.h"
#include "Receipt.h"

namespace {

std::atomic<TEngine*> gEngine{nullptr};

void OnSignal(int) {
  if (TEngine* engine = gEngine.load()) engine->Stop();
}

// The event log's stream: standard output for "-", else the file, truncated.
struct TLogFile {
  std::FILE* file = nullptr;
  bool owned = false;
  ~TLogFile() {
    if (owned) std::fclose(file);
  }
};

int RunHeadless(const TOptions& o, TPrinterStates& states) {
  TLogFile log;
  if (o.events == "-") {
    log.file = stdout;
  } else if (!o.events.empty()) {
    log.file = std::fopen(o.events.c_str(), "we");
    if (log.file == nullptr) {
      const int err = errno;
      std::fprintf(stderr, "vantrel-virtual-printer: %s: %s\n", o.events.c_str(),
                   std::strerror(err));
      return 1;
    }
    log.owned = true;
  } else if (!o.decode.empty() && o.png.empty()) {
    log.file = stdout;  // a decode with nowhere to go shows its events
  }
  std::unique_ptr<TEventLog> events;
  TFanOut fan;
  if (log.file != nullptr) {
    events = std::make_unique<TEventLog>(log.file);
    fan.to.push_back(events.get());
  }
  std::unique_ptr<TReceiptWriter> png;
  if (!o.png.empty()) {
    png = std::make_unique<TReceiptWriter>(o.png, o.Decoder().paperDots);
    fan.to.push_back(png.get());
  }

  if (!o.decode.empty()) {
    DecodeFile(o.decode, o.Decoder(), fan, states);
    return 0;
  }
  TEngine engine(o.Engine(), fan, states);
  if (!engine.SerialLink().empty()) {
    std::fprintf(stderr, "vantrel-virtual-printer: serial %s\n", engine.SerialLink().c_str());
  }
  if (!engine.TcpAddress().empty()) {
    std::fprintf(stderr, "vantrel-virtual-printer: tcp %s\n", engine.TcpAddress().c_str());
  }
  if (!engine.FifoPath().empty()) {
    std::fprintf(stderr, "vantrel-virtual-printer: fifo %s\n", engine.FifoPath().c_str());
  }
  gEngine = &engine;
  engine.Run();
  gEngine = nullptr;
  return 0;
}

int RunWindow(int argc, char** argv, const TOptions& o, TPrinterStates& states) {
  QApplication app(argc, argv);
  TWindowFeed feed;
  TFanOut fan;
  fan.to.push_back(&feed);
  std::FILE* log = nullptr;
  if (o.events == "-") {
    log = stdout;
  } else if (!o.events.empty()) {
    log = std::fopen(o.events.c_str(), "we");
  }
  std::unique_ptr<TEventLog> events;
  if (log != nullptr) {
    events = std::make_unique<TEventLog>(log);
    fan.to.push_back(events.get());
  }
  std::unique_ptr<TReceiptWriter> png;
  if (!o.png.empty()) {
    png = std::make_unique<TReceiptWriter>(o.png, o.Decoder().paperDots);
    fan.to.push_back(png.get());
  }
  int rc = 0;
  {
    TEngine engine(o.Engine(), fan, states);
    TPrinterWindow window(engine, feed, states, o.Decoder().paperDots);
    window.show();
    gEngine = &engine;
    std::jthread thread([&] {
      try {
        engine.Run();
      } catch (const TIoError& e) {
        std::fprintf(stderr, "vantrel-virtual-printer: %s\n", e.what());
      }
      QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    rc = app.exec();
    gEngine = nullptr;
    engine.Stop();
  }
  if (log != nullptr && log != stdout) std::fclose(log);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-virtual-printer: %s\n%s", e.what(), Usage());
    return 2;
  }
  if (o.help) {
    std::fputs(Usage(), stdout);
    return 0;
  }
  if (o.version) {
    std::puts("vantrel-virtual-printer " VP_VERSION);
    return 0;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a TCP client gone before its answer

  TPrinterStates states;
  states.paperOut = o.paperOut;
  states.coverOpen = o.coverOpen;
  states.offline = o.offline;
  try {
    if (o.headless || !o.decode.empty()) {
      // Receipts are drawn without a display, whatever display there is.
      if (!o.png.empty()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      std::unique_ptr<TGuiForReceipts> gui;
      if (!o.png.empty()) gui = std::make_unique<TGuiForReceipts>(argc, argv);
      return RunHeadless(o, states);
    }
    return RunWindow(argc, argv, o, states);
  } catch (const TIoError& e) {
    std::fprintf(stderr, "vantrel-virtual-printer: %s\n", e.what());
    return 1;
  }
}
