#include "PortRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "ComPort.h"
#include "ErrorText.h"
#include "JobContext.h"
#include "JobLog.h"
#include "JobRecord.h"
#include "LinkPolicy.h"
#include "LptWriter.h"
#include "PrintLoops.h"
#include "SocketPrinter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether a parallel-writer name names nothing: no device, FIFO or file there. A network
// printer's name is looked up by the job, and says itself when it names no host.
bool IsMissing(const std::string& path) {
  try {
    if (ParseSocketName(path)) return false;
  } catch (const TIoError&) {
    return false;  // a malformed address: the job says how
  }
  struct stat st {};
  return ::stat(LptDevicePath(path).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void TCommandForm::FailureLogged(const std::string& line) {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (terminal) std::fputs("\r\x1b[K", stderr);  // the progress line is drawn again after it
  std::fputs(line.c_str(), stderr);
}

std::string StatusJson(const TPortRun& p) {
  TPrinterStatus status = p.form.PrinterStatus();
  std::string why;
  if (p.openError != 0) {
    // Nothing was asked: the port did not open. Another program's port is "busy", and the reason
    // names it.
    return PrinterStateJson(p.askedAt, p.askTook, p.port, TPrinterStatus{}, false, p.form.Reason(),
                            p.openError == EBUSY ? "busy" : "unknown");
  }
  if (!p.statusOk) {
    why = p.form.Reason();
    if (!why.empty() && status.link == TPrinterStatus::TLink::None) {
      // The ask failed on a link that answers (no connection, nothing taken): no answer.
      status.link = p.serial ? TPrinterStatus::TLink::Serial : TPrinterStatus::TLink::Network;
    }
    if (why.empty() && status.link == TPrinterStatus::TLink::None)
      why = "A file or FIFO cannot answer";
    if (why.empty() && !status.answered) why = "The printer did not answer";
    if (why.empty()) why = status.Reason();
  }
  return PrinterStateJson(p.askedAt, p.askTook, p.port, status, p.statusOk, why);
}

void RunPort(TPortRun& p, const TRunOptions& o, const std::optional<TRawBytes>& raw,
             const std::atomic<int>& signal, const std::atomic<bool>& cut) {
  p.askedAt = std::chrono::system_clock::now();
  const auto start = Clock::now();
  const bool cycles = o.Forever || o.Cycles > 0;
  const std::string& port = p.port;
  bool opened = true;
  const TOpenResult open = p.serial ? OpenComPort(p.form, p.path, o.Baud) : TOpenResult();
  if (!open) {
    opened = false;
    if (o.Job != "status") {
      TJobRecorder recorder(p.form, p.job, port, o.Job);
      recorder.Failure(port + " " + std::to_string(o.Baud) + p.form.LineStatus() + " open error",
                       open.reason);
    }
    p.openError = open.error;
    p.form.SetFailure(port + " open error", port, open.reason);
  } else if (!p.serial && !p.fileAsked && IsMissing(p.path)) {
    // Nothing to send to: said before any byte goes anywhere.
    opened = false;
    const std::string why = FailureReason(ENOENT, TPortKind::Serial);
    if (o.Job != "status") {
      TJobRecorder recorder(p.form, p.job, port, o.Job);
      recorder.Failure(port + (o.Job == "batch" ? " data error" : " data send error"), why);
    }
    p.form.SetFailure(port + " data send error", port, why);
  } else if (p.serial) {
    // A stale lock file removed, a left exclusive mode cleared: said, as the window does.
    for (const std::string& note : p.form.Comm1.OpenNotes())
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, note.c_str());
  }
  if (opened && p.body) {
    p.body(p);
  } else if (opened && o.Job == "status") {
    // Asked, not printed: no record of its own.
    const std::unique_ptr<TLink> link = MakeLink(p.form, p.mode);
    TJobContext ask{p.form, p.mode, *link, p.job};
    AskJob(ask);
  } else if (opened && cycles) {
    p.form.SetRunning(p.mode, true);
    if (raw) {
      RawLoop(p.form, p.mode, p.job, *raw);
    } else {
      PrintLoop(p.form, p.mode, p.job);
    }
  } else if (opened) {
    RunJob(p.form, p.mode, p.job, [&](TJobContext& job) {
      if (raw) {
        RawJob(job, *raw);
      } else if (o.Job == "text") {
        SendTextJob(job);
      } else if (o.Job == "kick") {
        OpenBoxJob(job);
      } else {
        BatchJob(job);
      }
    });
  }
  if (o.Job == "status") {
    p.askTook = Clock::now() - start;
    const TPrinterStatus status = p.form.PrinterStatus();
    p.statusOk = p.form.Reason().empty() && status.link != TPrinterStatus::TLink::None &&
                 status.answered && !status.Stopped();
  }
  if (opened && p.serial) {
    // Jobs leave only once their bytes are on the wire; what is still queued is nobody's
    // job's. It goes out before the port closes, unless the printer takes nothing for the
    // device time-out or a signal ends the run.
    std::size_t left = p.form.Comm1.Unsent();
    auto progressAt = Clock::now();
    while (left > 0 && signal.load() == 0 && !cut.load() &&
           Clock::now() - progressAt < DeviceTimeout()) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = p.form.Comm1.Unsent();
      if (now < left) progressAt = Clock::now();
      left = now;
    }
    CloseComPort(p.form);  // puts back the line settings it found
    p.dropped = p.form.Comm1.Dropped();
  }
}
