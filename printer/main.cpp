// vantrel-virtual-printer: stands in for a receipt printer on the serial, TCP and parallel
// (FIFO) paths and shows or logs what a real one would print.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

#include "Engine.h"
#include "EventLog.h"
#include "Golden.h"
#include "IoError.h"
#include "Options.h"
#include "PdfWriter.h"
#include "PrinterWindow.h"
#include "Receipt.h"

namespace {

// Read by the signal handler. It is set only while an engine's Run is in progress and is null
// otherwise.
std::atomic<TEngine*> gEngine{nullptr};

// Drawing without a display needs none of Qt's remarks about the session (no XDG_RUNTIME_DIR
// and the like): standard error is for the program's own words.
void QuietQt(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Every message except fatal ones is dropped; a fatal one is printed bare.
  if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

void OnSignal(int) {
  // Only asks the engine to stop. Outside an engine's run, SIGINT and SIGTERM are caught and have
  // no effect.
  if (TEngine* engine = gEngine.load()) engine->Stop();
}

// Where the events go: the JSON log ("-" for standard output) and the PNG receipts, as asked.
class TOutputs {
 public:
  TOutputs(const TOptions& o, bool logToStdout) {
    // Events go to standard output when "-" is given, or when no file is named and the caller asks
    // for it.
    if (o.events == "-" || (o.events.empty() && logToStdout)) {
      log_ = stdout;
    } else if (!o.events.empty()) {
      // "e" is glibc's close-on-exec flag. errno is saved at once so that building the message
      // cannot change it.
      log_ = std::fopen(o.events.c_str(), "we");
      if (log_ == nullptr) {
        const int err = errno;
        throw TIoError(err, "cannot write " + o.events);
      }
    }
    if (log_ != nullptr) {
      events_ = std::make_unique<TEventLog>(log_);
      // fan.to holds plain pointers to the listeners this object owns, so it must not outlive
      // them. Callers add their own listeners after these.
      fan.to.push_back(events_.get());
    }
    if (!o.png.empty()) {
      // Found out now, not at the end of the first job.
      struct stat st {};
      int err = 0;
      // The directory must exist, be writable and searchable, and really be a directory. Any
      // failure is thrown with its errno, or ENOTDIR.
      if (::stat(o.png.c_str(), &st) != 0 || ::access(o.png.c_str(), W_OK | X_OK) != 0) {
        err = errno;
      } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
      }
      if (err != 0) throw TIoError(err, "cannot write receipts to " + o.png);
      png_ = std::make_unique<TReceiptWriter>(o.png, o.Decoder().paperDots, o.unsupported);
      fan.to.push_back(png_.get());
    }
    if (!o.pdf.empty()) {
      pdf_ =
          std::make_unique<TPdfWriter>(o.pdf, o.Decoder().paperDots, o.profile.dpi, o.unsupported);
      fan.to.push_back(pdf_.get());
    }
  }
  ~TOutputs() {
    // Only a file this object opened is closed; standard output is left open.
    if (log_ != nullptr && log_ != stdout) std::fclose(log_);
  }
  // Copying is deleted because the fan points into this object's members and the destructor closes
  // the log.
  TOutputs(const TOutputs&) = delete;
  TOutputs& operator=(const TOutputs&) = delete;

  TFanOut fan;

 private:
  std::FILE* log_ = nullptr;
  std::unique_ptr<TEventLog> events_;
  std::unique_ptr<TReceiptWriter> png_;
  std::unique_ptr<TPdfWriter> pdf_;
};

// Where the pictures differ, in dots down the paper, and what each receipt shows there.
void PrintRegions(const std::vector<TDifferingRegion>& regions,
                  const std::vector<TReceiptRow>& drawn, const std::vector<TReceiptRow>& golden) {
  constexpr std::size_t kShown = 8;
  const auto rowsThere = [](const char* whose, const std::vector<TReceiptRow>& rows, int top,
                            int bottom, bool named) {
    bool any = false;
    for (const TReceiptRow& r : rows) {
      // Rows overlap a region when they cross its half-open range [top, bottom).
      if (r.bottom <= top || r.top >= bottom) continue;
      std::printf("    %s %s\n", whose, r.text.toUtf8().constData());
      any = true;
    }
    if (!any)
      std::printf("    %s %s\n", whose, named ? "(nothing)" : "(the picture names no rows)");
  };
  for (std::size_t i = 0; i < regions.size() && i < kShown; ++i) {
    const TDifferingRegion& r = regions[i];
    // Positions are given in paper dots by subtracting the margin, with bottom made inclusive.
    std::printf("  dots %d-%d down the paper (%.3f%% of a band):\n", r.top - kPaperMargin,
                r.bottom - 1 - kPaperMargin, r.worstPercent);
    rowsThere("drawn: ", drawn, r.top, r.bottom, true);
    // A golden picture with no stored rows says so, rather than claiming nothing is there.
    rowsThere("golden:", golden, r.top, r.bottom, !golden.empty());
  }
  if (regions.size() > kShown) std::printf("  and %zu more\n", regions.size() - kShown);
}

// --decode FILE --expect GOLDEN.png: 0 when the drawing matches, 1 when it differs, 2 when an
// input cannot be read.
int RunExpect(const TOptions& o, TPrinterStates& states) {
  const char* const me = "vantrel-virtual-printer";
  QImage golden;
  // The golden picture is read first, so an unreadable one returns 2 before any decoding.
  if (!golden.load(QString::fromStdString(o.expect), "PNG")) {
    std::fprintf(stderr, "%s: cannot read %s as a PNG picture\n", me, o.expect.c_str());
    return 2;
  }
  TReceiptCollector receipt(o.unsupported);
  TUnsupportedCounter unsupported;
  try {
    // No log on standard output here, since standard output carries the verdict. The collector and
    // counter outlive out, so they stay valid after the decode.
    TOutputs out(o, false);
    out.fan.to.push_back(&receipt);
    out.fan.to.push_back(&unsupported);
    DecodeFile(o.decode, o.Decoder(), out.fan, states);
  } catch (const TIoError& e) {
    std::fprintf(stderr, "%s: %s\n", me, e.what());
    return 2;
  }
  const QImage drawn = DrawReceipt(receipt.items, o.Decoder().paperDots);
  const TComparison c = CompareReceipts(drawn, golden, o.tolerance);
  const bool match = c.regions.empty();
  std::printf(
      "%s: %s %s %s: %.3f%% of the pixels of the worst band differ (tolerance %g%%), %.3f%% "
      "of the whole",
      me, o.decode.c_str(), match ? "matches" : "differs from", o.expect.c_str(),
      c.worstBandPercent, o.tolerance, c.differingPercent);
  if (drawn.size() != golden.size()) {
    std::printf(", drawn %dx%d, golden %dx%d", drawn.width(), drawn.height(), golden.width(),
                golden.height());
  }
  std::printf("\n");
  // A match still returns 1 under --strict when the profile lacked any command used.
  if (match) return o.strict && unsupported.count > 0 ? 1 : 0;
  PrintRegions(c.regions, ReceiptRows(receipt.items), RowsOf(golden));
  // The difference image is written only when the pictures differ.
  if (c.difference.save(QString::fromStdString(o.diff), "PNG")) {
    std::printf(
        "%s: difference image %s (red: only drawn now, blue: only in the golden one; the "
        "differing bands enlarged on the right)\n",
        me, o.diff.c_str());
  } else {
    std::fprintf(stderr, "%s: cannot write the difference image %s\n", me, o.diff.c_str());
  }
  return 1;
}

int RunHeadless(const TOptions& o, TPrinterStates& states) {
  if (!o.expect.empty()) return RunExpect(o, states);
  // A decode with nowhere else to go shows its events.
  TOutputs out(o, !o.decode.empty() && o.png.empty() && o.pdf.empty());
  TFanOut& fan = out.fan;
  if (!o.decode.empty()) {
    TUnsupportedCounter unsupported;
    fan.to.push_back(&unsupported);
    DecodeFile(o.decode, o.Decoder(), fan, states);
    // Under --strict, a decode that used any command the profile lacks returns 1.
    if (!o.strict || unsupported.count == 0) return 0;
    std::fprintf(stderr, "vantrel-virtual-printer: %zu commands the profile %s lacks\n",
                 unsupported.count, o.profile.name.c_str());
    return 1;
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
  // Run serves the links until OnSignal calls Stop.
  engine.Run();
  gEngine = nullptr;
  return 0;
}

// The installed theme's icon, or our own copy when the program runs from its build tree.
QIcon ProgramIcon() {
  // Fallback icons come from the :/icons resource directory; fromTheme returns them when the theme
  // has no icon of that name.
  QIcon own;
  for (const QFileInfo& png : QDir(QStringLiteral(":/icons")).entryInfoList(QDir::Files))
    own.addFile(png.filePath());
  return QIcon::fromTheme(QStringLiteral("vantrel-virtual-printer"), own);
}

int RunWindow(int argc, char** argv, const TOptions& o, TPrinterStates& states) {
  // Set before the application object is created.
  QGuiApplication::setDesktopFileName(QStringLiteral("com.vantrel.VirtualPrinter"));
  QApplication app(argc, argv);
  QApplication::setWindowIcon(ProgramIcon());
  TWindowFeed feed;
  TOutputs out(o, false);
  TFanOut& fan = out.fan;
  fan.to.push_back(&feed);
  int rc = 0;
  {
    TEngine engine(o.Engine(), fan, states);
    TPrinterWindow window(engine, feed, states, o.Decoder().paperDots, o.profile.dpi);
    window.show();
    gEngine = &engine;
    // The engine runs on its own thread so that the GUI loop keeps the main thread. Leaving the
    // block joins the thread first, then destroys the window and the engine.
    std::jthread thread([&] {
      try {
        engine.Run();
      } catch (const TIoError& e) {
        std::fprintf(stderr, "vantrel-virtual-printer: %s\n", e.what());
      }
      // A queued quit ends the GUI loop when the engine stops on its own or fails.
      QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    rc = app.exec();
    gEngine = nullptr;
    // Called once the window's loop returns, so that Run ends and the join at the end of the block
    // can finish.
    engine.Stop();
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  try {
    // Bad options exit with 2; help, profile list and version exit with 0 before any signal
    // handler is installed.
    o = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "vantrel-virtual-printer: %s\nTry 'vantrel-virtual-printer --help' for more.\n",
                 e.what());
    return 2;
  }
  if (o.help) {
    std::fputs(Usage(), stdout);
    return 0;
  }
  if (o.listProfiles) {
    std::fputs(escpos::ProfileList().c_str(), stdout);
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

  try {
    TPrinterStates states;
    // Printer states are set from the options before any engine or decode can report them.
    states.Set(TPrinterStates::TFlag::PaperOut, o.paperOut);
    states.Set(TPrinterStates::TFlag::CoverOpen, o.coverOpen);
    states.Set(TPrinterStates::TFlag::Offline, o.offline);
    states.Set(TPrinterStates::TFlag::PaperNearEnd, o.paperNearEnd);
    states.SetDrawerCloseAfter(o.drawerCloseAfter);
    if (o.headless || !o.decode.empty()) {
      // Receipts are drawn without a display, whatever display there is.
      const bool draws = !o.png.empty() || !o.expect.empty() || !o.pdf.empty();
      if (draws) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        qInstallMessageHandler(QuietQt);
      }
      std::unique_ptr<TGuiForReceipts> gui;
      // Held for the whole of RunHeadless, since drawing needs the application object alive.
      if (draws) gui = std::make_unique<TGuiForReceipts>(argc, argv);
      return RunHeadless(o, states);
    }
    return RunWindow(argc, argv, o, states);
  } catch (const TIoError& e) {
    std::fprintf(stderr, "vantrel-virtual-printer: %s\n", e.what());
    // I/O failures while starting or running exit with 1.
    return 1;
  }
}
