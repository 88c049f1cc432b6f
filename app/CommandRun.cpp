#include "CommandRun.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "CodeSet.h"
#include "ComPort.h"
#include "Comm.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobLog.h"
#include "JobRecord.h"
#include "Jobs.h"
#include "LinkPolicy.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrintLoops.h"
#include "PrinterAsk.h"
#include "SocketPrinter.h"
#include "Totals.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// "COMn"/"LPTn" with n >= 1, any case.
bool IsNumbered(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !StartsWithNoCase(name, prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return name[prefix.size()] != '0';
}

// A character device of the tty layer: listed as such in sysfs, or a pseudo-terminal slave,
// which sysfs does not list.
bool IsTtyDevice(dev_t rdev) {
  const unsigned major = major(rdev);
  if (major >= 136 && major <= 143) return true;
  std::error_code error;
  const auto subsystem = std::filesystem::read_symlink(
      "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor(rdev)) + "/subsystem",
      error);
  return !error && subsystem.filename() == "tty";
}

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

bool LooksSerial(std::string_view base) {
  return base.starts_with("tty") || base.starts_with("rfcomm");
}

// Standard error shows the progress only on a terminal, redrawn at most ten times a second.
class TProgress {
 public:
  TProgress(std::int64_t cycles, bool endless)
      : on_(::isatty(STDERR_FILENO) == 1), cycles_(cycles), forever_(endless) {}
  void Show(const TSoakTotals::TSnapshot& t, bool last) {
    if (!on_) return;
    const auto now = Clock::now();
    if (!last && now - shown_ < 100ms) return;
    shown_ = now;
    std::string line = "\r";
    if (cycles_ > 0) {
      constexpr int kWidth = 20;
      const auto filled =
          static_cast<int>(std::min<std::int64_t>(t.jobs, cycles_) * kWidth / cycles_);
      line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
      line += std::to_string(t.jobs) + "/" + std::to_string(cycles_) + " cycles";
    } else {
      line += std::to_string(t.jobs) + (forever_ ? " cycles" : t.jobs == 1 ? " job" : " jobs");
    }
    line += ", " + std::to_string(t.lines) + " lines, " + std::to_string(t.failed) + " failed";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.elapsed).count();
    char clock[48];
    std::snprintf(clock, sizeof clock, ", %lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    line += clock;
    if (!t.lastFailure.empty()) line += ", last: " + t.lastFailure;
    line += "\x1b[K";
    if (last) line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void Say(const char* text) {
    if (!on_) return;
    std::fprintf(stderr, "\r%s\x1b[K", text);
    std::fflush(stderr);
  }

 private:
  bool on_;
  std::int64_t cycles_;
  bool forever_;
  Clock::time_point shown_{};
};

// The form as the command line fills it. Failures are in the records; standard error keeps to
// the progress.
class TCommandForm : public TFormState {
 protected:
  void FailureLogged(const std::string&) override {}
};

// Catches Ctrl-C, SIGTERM and SIGHUP on a thread of its own. The first asks the run to stop
// after the line being sent, and if it has not ended `grace` later, `late` cuts it: a run ends
// within a second of the signal whatever the printer does. The next signal cuts at once. The
// signals are blocked in every thread, so they must be blocked before the first thread starts.
class TSignalWatch {
 public:
  TSignalWatch(std::function<void(int count, int signo)> onSignal, std::function<void()> late,
               std::chrono::milliseconds grace)
      : onSignal_(std::move(onSignal)), late_(std::move(late)), grace_(grace) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    signals_ = TUniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
    quit_ = TUniqueFd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Watch(); });
  }
  ~TSignalWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(quit_.Get(), &one, sizeof one);
    thread_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  void Watch() {
    int count = 0;
    std::optional<Clock::time_point> cutAt;
    for (;;) {
      int timeout = -1;
      if (cutAt) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*cutAt - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {quit_.Get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0 && cutAt) {
        cutAt.reset();
        late_();
        continue;
      }
      signalfd_siginfo info{};
      if (::read(signals_.Get(), &info, sizeof info) != sizeof info) continue;
      ++count;
      if (count == 1) cutAt = Clock::now() + grace_;
      if (count > 1) cutAt.reset();
      onSignal_(count, static_cast<int>(info.ssi_signo));
    }
  }
  std::function<void(int, int)> onSignal_;
  std::function<void()> late_;
  std::chrono::milliseconds grace_;
  sigset_t old_{};
  TUniqueFd signals_, quit_;
  std::thread thread_;
};

// The text file in UTF-8, its line ends as the window's memo gives them (CR LF), in the code page.
std::optional<std::string> ReadText(const QString& path) {
  QFile file;
  const bool open = path == QStringLiteral("-")
                        ? file.open(stdin, QIODevice::ReadOnly)
                        : (file.setFileName(path), file.open(QIODevice::ReadOnly));
  if (!open) return {};
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return {};
  QString text = QString::fromUtf8(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return ToCodeSet(text);
}

int UsageError(const QString& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
               message.toLocal8Bit().constData());
  return 2;
}

}  // namespace

bool IsSerialPortName(const std::string& name) {
  if (IsNumbered(name, "com")) return true;
  if (IsNumbered(name, "lpt") || StartsWithNoCase(name, "socket://")) return false;
  if (name.find('/') == std::string::npos) return LooksSerial(name);
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) return S_ISCHR(st.st_mode) && IsTtyDevice(st.st_rdev);
  // Not there now: an unplugged adapter, by its name.
  return LooksSerial(std::filesystem::path(name).filename().string());
}

int RunCommand(const TRunOptions& o, const std::string& codePage) {
  SetCodePage(codePage.empty() ? AnsiCodePageOf(LocaleNameFromEnvironment()) : codePage);
  SetAskPolicy({!o.NoStatus, o.ExpectReady});
  std::string text = DefaultPrintText();
  if (o.TextPath) {
    std::optional<std::string> read = ReadText(*o.TextPath);
    if (!read) return UsageError(QStringLiteral("cannot read the text from '%1'").arg(*o.TextPath));
    text = std::move(*read);
  }
  // "file:PATH" is the one way to have a file made: a mistyped device name or an unplugged
  // printer must not become a new file that swallows the job.
  QString portName = o.Port;
  const bool fileAsked = portName.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive);
  if (fileAsked) portName = portName.mid(5);
  if (portName.isEmpty()) return UsageError(QStringLiteral("file: needs a path"));
  std::unique_ptr<TJobLog> log;
  try {
    log = std::make_unique<TJobLog>(o.LogPath.empty() ? "-" : o.LogPath);
  } catch (const TIoError& e) {
    return UsageError(QStringLiteral("cannot open the log '%1': %2")
                          .arg(QString::fromStdString(o.LogPath),
                               QString::fromLocal8Bit(std::strerror(e.Errno()))));
  }
  ::signal(SIGPIPE, SIG_IGN);  // a log reader gone: the write says so

  // As the window takes a typed name: in the code page for the texts, in the file name
  // encoding for the system.
  const std::string port = ToCodeSet(o.Port);
  const std::string path = QFile::encodeName(portName).toStdString();
  const bool serial = !fileAsked && IsSerialPortName(path);
  const TRunMode mode = serial ? TRunMode::Com : TRunMode::Lpt;
  const bool cycles = o.Forever || o.Cycles > 0;

  TCommandForm form;
  Form1 = &form;
  form.SetPrintText(text);
  form.SetLineCount(o.Lines);
  form.SetLineSettings(o.Line);
  form.SetIntervalSec(o.IntervalSec);
  if (serial) {
    form.SetComName(port);
  } else {
    form.SetLptName(port, path);
    form.SetLptMayCreate(fileAsked);
  }

  TJob job;
  TSoakTotals totals;
  TProgress progress(o.Cycles, o.Forever);
  std::atomic<bool> logFailed{false};
  std::atomic<std::uint64_t> jobsUnsent{0};
  totals.Start();
  SetRecordSink(
      [&](const TJobRecord& record) {
        if (!log->WriteRecord(record)) logFailed.store(true);
        totals.Add(record);
        jobsUnsent += record.unsent;
        if (o.Cycles > 0 && record.cycle >= o.Cycles) form.SetRunning(mode, false);
        progress.Show(totals.Snapshot(), false);
      },
      &totals);

  std::atomic<int> signal{0};
  std::atomic<bool> cut{false};
  std::size_t unsent = 0;
  {
    const auto cutNow = [&] {
      cut.store(true);
      form.CancelJob(job);
    };
    // The line being sent may still go out; whatever is left after this is cut, so that the
    // port is closed and the totals written within a second of the signal.
    TSignalWatch watch(
        [&](int count, int signo) {
          if (count == 1) {
            signal.store(signo);
            progress.Say("stopping after the line being sent (again: at once)");
            job.StopAfterLine();
            form.SetRunning(mode, false);
          } else {
            cutNow();
          }
        },
        cutNow, std::chrono::milliseconds(700));

    bool opened = true;
    if (serial && !OpenComPort(path, o.Baud)) {
      opened = false;
      TJobRecorder recorder(port, o.Job);
      NoteFailure(port + " " + std::to_string(o.Baud) + form.LineStatus() + " open error",
                  LastOpenReason());
    } else if (!serial && !fileAsked && IsMissing(path)) {
      // Nothing to send to: said before any byte goes anywhere.
      opened = false;
      TJobRecorder recorder(port, o.Job);
      NoteFailure(port + (o.Job == "batch" ? " data error" : " data send error"),
                  FailureReason(ENOENT, TPortKind::Serial));
      std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, port.c_str(),
                   FailureReason(ENOENT, TPortKind::Serial).c_str());
    } else if (serial) {
      // A stale lock file removed, a left exclusive mode cleared: said, as the window does.
      for (const std::string& note : form.Comm1.OpenNotes())
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, note.c_str());
    }
    if (opened && cycles) {
      form.SetRunning(mode, true);
      TJobScope scope(job);
      serial ? ComPrintLoop() : LptPrintLoop();
    } else if (opened) {
      void (*body)() = o.Job == "text"   ? (serial ? ComTextJob : LptTextJob)
                       : o.Job == "kick" ? (serial ? ComOpenBoxJob : LptOpenBoxJob)
                                         : (serial ? ComBatchJob : LptBatchJob);
      RunRecordedJob(job, port, body);
    }
    if (opened && serial) {
      // Jobs leave only once their bytes are on the wire; what is still queued is nobody's
      // job's. It goes out before the port closes, unless the printer takes nothing for the
      // device time-out or a signal ends the run.
      std::size_t left = form.Comm1.Unsent();
      auto progressAt = Clock::now();
      while (left > 0 && signal.load() == 0 && !cut.load() &&
             Clock::now() - progressAt < DeviceTimeout()) {
        std::this_thread::sleep_for(10ms);
        const std::size_t now = form.Comm1.Unsent();
        if (now < left) progressAt = Clock::now();
        left = now;
      }
      CloseComPort();  // puts back the line settings it found
      unsent = form.Comm1.Dropped();
    }
  }
  ClearRecordSink(&totals);
  totals.Stop();
  unsent += jobsUnsent.load();
  const TSoakTotals::TSnapshot t = totals.Snapshot();
  progress.Show(t, true);
  if (!log->FlushRecords()) logFailed.store(true);
  if (!log->Write(TotalsJson(t, port, o.Job, signal.load() != 0 || cut.load(), unsent)))
    logFailed.store(true);
  Form1 = nullptr;
  int status = 0;
  if (t.failed > 0 || unsent > 0) status = 1;
  if (logFailed.load()) {
    std::fprintf(stderr, "%s: the log could not be written whole\n", program_invocation_short_name);
    status = 1;
  }
  // As a shell reports a command a signal ended: a script tells "interrupted" from "all sent".
  if (const int signo = signal.load(); signo != 0) status = 128 + signo;
  return status;
}
