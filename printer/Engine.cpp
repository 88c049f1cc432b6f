#include "Engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "IoError.h"
#include "OldLink.h"
#include "UniqueFd.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kTcpReceiveWindow = 4 * 1024;  // the kernel doubles it for its own use

[[noreturn]] void Throw(int err, const std::string& what) { throw TIoError(err, what); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch())
      .count();
}

// Writes what the descriptor takes at once; a printer's answer is dropped when nobody reads. A
// client that has gone must not raise SIGPIPE: send() says so where the reply goes to a socket.
void WriteReply(int fd, const std::string& bytes) {
  if (fd < 0 || bytes.empty()) return;
  ssize_t rc = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (rc < 0 && errno == ENOTSOCK) rc = ::write(fd, bytes.data(), bytes.size());
  (void)rc;
}

// "[HOST:]PORT", "[::1]:PORT".
std::pair<std::string, std::string> SplitAddress(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':') {
      return {address.substr(1, close - 1), address.substr(close + 2)};
    }
    return {address, ""};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {"127.0.0.1", address};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

const char* EndpointName(TEndpointKind kind) {
  switch (kind) {
    case TEndpointKind::Serial:
      return "serial";
    case TEndpointKind::Tcp:
      return "tcp";
    case TEndpointKind::Fifo:
      return "fifo";
    case TEndpointKind::File:
      break;
  }
  return "file";
}

TPrinterStates::TPrinterStates() : changed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!changed_) {
    const int err = errno;
    Throw(err, "cannot create the state event");
  }
}

void TPrinterStates::Changed() const {
  const std::uint64_t one = 1;
  const ssize_t rc = ::write(changed_.Get(), &one, sizeof one);
  (void)rc;
}

void TPrinterStates::ClearChange() const {
  std::uint64_t count = 0;
  const ssize_t rc = ::read(changed_.Get(), &count, sizeof count);
  (void)rc;
}

void TPrinterStates::Set(TFlag flag, bool on) {
  if (flags_[static_cast<int>(flag)].exchange(on) != on) Changed();
}

bool TPrinterStates::Get(TFlag flag) const { return flags_[static_cast<int>(flag)].load(); }

void TPrinterStates::DrawerKicked() {
  if (closeAfter_.count() <= 0) return;
  // A pulse while it is open finds it open: the time runs from the first.
  std::int64_t current = drawerOpenUntil_.load();
  if (NowNs() < current) return;
  const std::int64_t until =
      NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(closeAfter_).count();
  if (drawerOpenUntil_.compare_exchange_strong(current, until)) Changed();
}

void TPrinterStates::CloseDrawer() {
  if (drawerOpenUntil_.exchange(0) > NowNs()) Changed();
}

std::int64_t TPrinterStates::DrawerClosesAt() const {
  const std::int64_t until = drawerOpenUntil_.load();
  return until > NowNs() ? until : 0;
}

escpos::TPrinterState TPrinterStates::Now() const {
  escpos::TPrinterState s;
  s.offline = Get(TFlag::Offline);
  s.paperOut = Get(TFlag::PaperOut);
  s.coverOpen = Get(TFlag::CoverOpen);
  s.paperNearEnd = Get(TFlag::PaperNearEnd);
  s.drawerOpen = NowNs() < drawerOpenUntil_.load();
  return s;
}

namespace {

// One byte stream and its decoder: a serial line, a TCP connection, a FIFO or a file.
//
// While the printer is stopped (paper out, cover open, off line) it prints nothing: what
// arrives waits in a receive buffer of kReceiveBuffer bytes, scanned as it comes for DLE EOT,
// which is answered at once as a printer answers it from its buffer. A full buffer is read no
// more, so the sender's queue fills. Once the printer runs again what waited is printed; a
// request answered on arrival is not answered twice.
class TStream : public escpos::TSink {
 public:
  TStream(TEndpointKind kind, const escpos::TDecoderOptions& options, TListener& listener,
          TPrinterStates& states)
      : kind_(kind), decoder_(options), listener_(listener), states_(states) {}

  int replyFd = -1;
  int captureFd = -1;
  bool xonXoff = false;  // see TEngineOptions
  bool stops = true;     // a captured file is decoded whatever the printer's state
  // Called after a command changed the printer's state (a drawer pulse).
  std::function<void()> stateChanged;

  // A job starts with its first event: bytes that print nothing make no job.
  void Bytes(std::string_view bytes) {
    listener_.OnBytes(kind_, bytes.size());
    if (captureFd >= 0) Capture(bytes);
    // The answers to the requests in one read go back together, as a printer answers what it
    // found in its buffer: one write, not one per request.
    replies_.clear();
    collecting_ = true;
    if (held_.empty() && !Stopped()) {
      decoder_.Feed(bytes, *this);
    } else {
      held_.append(bytes);
      ScanHeld();
    }
    collecting_ = false;
    WriteReply(replyFd, replies_);
    if (xonXoff && !xoff_ && held_.size() >= kXoffAt) Flow(true);
  }
  // Bytes it takes now: any number while printing, the receive buffer's room while stopped.
  std::size_t Room() const {
    if (!Stopped()) return held_.empty() ? kReadSize : 0;
    return held_.size() < kReceiveBuffer ? kReceiveBuffer - held_.size() : 0;
  }
  bool Holding() const { return !held_.empty(); }
  std::size_t Held() const { return held_.size(); }
  // Prints what waited once the printer runs again; true when there was something. A sender
  // that went meanwhile ends its job where its bytes end.
  bool Resume() {
    if (held_.empty() || Stopped()) return false;
    const std::string_view held = held_;
    std::size_t at = 0;
    auto request = answered_.begin();
    auto end = ends_.begin();
    while (request != answered_.end() || end != ends_.end()) {
      if (end != ends_.end() && (request == answered_.end() || *end <= *request)) {
        decoder_.Feed(held.substr(at, *end - at), *this);
        at = *end++;
        End();
        continue;
      }
      decoder_.Feed(held.substr(at, *request - at), *this);
      // Inside a command's parameters or data the bytes were no request after all.
      at = decoder_.AtCommandStart() ? *request + 3 : *request;
      ++request;
    }
    decoder_.Feed(held.substr(std::min(at, held.size())), *this);
    held_.clear();
    answered_.clear();
    ends_.clear();
    scanned_ = 0;
    if (xoff_) Flow(false);
    return true;
  }
  // The sender went (a connection closed, a FIFO's writer left). Its job ends now when nothing
  // of it waits but requests already answered; else once what waits has printed, and the next
  // sender's bytes queue behind it in the same receive buffer.
  void SenderGone() {
    const bool onlyAnswered =
        held_.size() == 3 * answered_.size() && decoder_.AtCommandStart() && ends_.empty() && [&] {
          for (std::size_t i = 0; i < answered_.size(); ++i) {
            if (answered_[i] != 3 * i) return false;
          }
          return true;
        }();
    if (onlyAnswered) {
      held_.clear();
      answered_.clear();
      scanned_ = 0;
    }
    if (held_.empty()) {
      End();
    } else if (ends_.empty() || ends_.back() != held_.size()) {
      ends_.push_back(held_.size());
    }
  }

  // The end of a job: a command cut short is dropped, text without LF printed.
  void End() {
    decoder_.EndJob(*this);
    if (inJob_) {
      inJob_ = false;
      listener_.OnJob(kind_, false);
    }
  }
  // A connection's end: the next one starts without automatic status back.
  void Disconnect() {
    replyFd = -1;
    decoder_.SetAutomaticStatusMask(0);
  }
  void Start() {
    if (!inJob_) {
      inJob_ = true;
      listener_.OnJob(kind_, true);
    }
  }
  bool InJob() const { return inJob_; }

  // GS a: the new state goes back by itself when a status the host asked for changed. It is
  // no part of a job.
  void StateChanged(const escpos::TPrinterState& before, const escpos::TPrinterState& after) {
    const int mask = decoder_.AutomaticStatusMask();
    if (replyFd < 0 || !escpos::AutomaticStatusChanged(mask, before, after)) return;
    escpos::TEvent e;
    e.kind = escpos::TEventKind::Status;
    e.command = escpos::TStatusCommand::Automatic;
    e.n = mask;
    e.reply = escpos::AutomaticStatus(after);
    WriteReply(replyFd, e.reply);
    listener_.OnEvent(kind_, e);
  }

  void Capture(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(captureFd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the capture, not the job
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void OnEvent(const escpos::TEvent& e) override {
    Start();
    if (e.kind == escpos::TEventKind::Status) {
      if (collecting_) {
        replies_ += e.reply;
      } else {
        WriteReply(replyFd, e.reply);
      }
    }
    listener_.OnEvent(kind_, e);
    if (e.kind == escpos::TEventKind::Drawer) {
      states_.DrawerKicked();
      if (stateChanged) stateChanged();
    }
    // On the serial line, where nothing else marks a job's end, a cut does.
    if (e.kind == escpos::TEventKind::Cut && kind_ == TEndpointKind::Serial) {
      inJob_ = false;
      listener_.OnJob(kind_, false);
    }
  }
  escpos::TPrinterState State() override { return states_.Now(); }

 private:
  TEndpointKind kind_;
  escpos::TDecoder decoder_;
  TListener& listener_;
  TPrinterStates& states_;
  bool inJob_ = false;
  std::string held_;     // the receive buffer while stopped
  std::string replies_;  // answers to the requests of the read being decoded
  bool collecting_ = false;
  std::size_t scanned_ = 0;            // held_ before this was looked at for requests
  std::vector<std::size_t> answered_;  // where in held_ a DLE EOT was answered
  std::vector<std::size_t> ends_;      // where in held_ a gone sender's bytes end

  bool xoff_ = false;  // XOFF went and no XON since

  bool Stopped() const { return stops && states_.Now().Stopped(); }
  void Flow(bool xoff) {
    xoff_ = xoff;
    WriteReply(replyFd, std::string(1, xoff ? '\x13' : '\x11'));
    listener_.OnFlow(xoff);
  }

  void ScanHeld() {
    constexpr char kDle = 0x10, kEot = 0x04;
    while (scanned_ + 3 <= held_.size()) {
      const char* p = held_.data() + scanned_;
      if (p[0] == kDle && p[1] == kEot && p[2] >= 1 && p[2] <= 4) {
        answered_.push_back(scanned_);
        scanned_ += 3;
        escpos::TEvent e;
        e.kind = escpos::TEventKind::Status;
        e.n = p[2];
        e.reply = escpos::StatusReply(e.n, states_.Now());
        OnEvent(e);
      } else {
        ++scanned_;
      }
    }
  }
};

}  // namespace

// A printer's receive window is a few KiB: once its buffer is full it closes, and a sender sees
// it stop acknowledging. On loopback the kernel would otherwise take and acknowledge hundreds of
// KiB for a printer that has stopped reading.
static void KeepPrinterWindow(int fd) {
  const int size = static_cast<int>(kTcpReceiveWindow);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

struct TEngine::TImpl {
  TEngineOptions options;
  TListener& listener;
  TPrinterStates& states;
  TUniqueFd wake;
  std::vector<char> buffer = std::vector<char>(kReadSize);

  // Serial: the pty's master. We hold no slave: a sender looks for other programs that have
  // the port open. While no sender has it open, the master reports a hang-up; it is then looked
  // at on the serial tick instead of polled.
  TUniqueFd master;
  bool hungUp = false;
  std::string link;
  std::optional<TStream> serial;
  TLineSpeed line;
  double credit = 0;  // bytes the line could have carried and we have not read yet
  TClock::time_point lastTick, lastByte;

  // TCP: one connection at a time. Bytes of one that went wait in the same receive buffer as
  // the next one's.
  TUniqueFd listenFd, conn;
  std::string tcpAddress;
  std::optional<TStream> tcp;
  bool connDone = false;  // the client closed, its last bytes wait in the socket for room
  TClock::time_point lastHeard;
  TClock::time_point acceptAt;  // after a failed accept, the next try
  std::chrono::milliseconds acceptBackoff{0};

  // FIFO: reopened after each writer, so each writer is one job.
  TUniqueFd fifoFd;
  std::string fifoPath;
  bool fifoCreated = false;
  std::optional<TStream> fifo;

  TUniqueFd captureFd;
  escpos::TPrinterState last;  // as the listener last heard it
  std::size_t held = 0;        // as the listener last heard it

  TImpl(TEngineOptions o, TListener& l, TPrinterStates& s)
      : options(std::move(o)), listener(l), states(s) {}

  void CheckState();
  void Resume(TClock::time_point now);
  void ReportHeld();
  void OpenSerial();
  void OpenTcp();
  void OpenFifo();
  void ReopenFifo();
  void CheckLineSpeed();
  void ReadSerial(TClock::time_point now);
  void Accept(TClock::time_point now);
  void ReadConn(TClock::time_point now);
  void CloseConn();
  void ConnHungUp();
  void ReadFifo();
};

void TEngine::TImpl::OpenSerial() {
  int m = -1;
  int s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
    const int err = errno;
    Throw(err, "cannot open a pseudo-terminal");
  }
  master = TUniqueFd(m);
  TUniqueFd slave(s);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  // Raw until the sender sets its own line: no echo, no line editing, no CR added.
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ::tcsetattr(s, TCSANOW, &t);
  char name[256];
  if (::ttyname_r(s, name, sizeof name) != 0) Throw(ENOTTY, "the pseudo-terminal has no name");

  // A link left by a printer that did not end cleanly is replaced (SerialLink.h).
  const TOldLink old = CheckOldLink(options.serialLink, name);
  if (old.kind == TOldLink::TKind::Held) {
    Throw(EEXIST, options.serialLink + " belongs to the virtual printer with PID " +
                      std::to_string(old.holder));
  }
  if (old.kind == TOldLink::TKind::NoLink) {
    Throw(EEXIST, options.serialLink + " exists and is no link to a pseudo-terminal");
  }
  if (old.kind == TOldLink::TKind::Stale) ::unlink(options.serialLink.c_str());
  if (::symlink(name, options.serialLink.c_str()) != 0) {
    const int err = errno;
    Throw(err, "cannot create the link " + options.serialLink);
  }
  link = options.serialLink;
  serial.emplace(TEndpointKind::Serial, options.decoder, listener, states);
  serial->stateChanged = [this] { CheckState(); };
  serial->captureFd = captureFd.Get();
  serial->replyFd = m;
  serial->xonXoff = options.xonXoff;
  lastTick = lastByte = TClock::now();
  // The master reads and answers the slave's settings.
  ReadLineSpeed(m, line);
}

void TEngine::TImpl::OpenTcp() {
  const auto [host, port] = SplitAddress(options.tcp);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    Throw(EINVAL, "bad TCP address " + options.tcp + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    TUniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      err = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    KeepPrinterWindow(fd.Get());  // set before listen: the window is offered in the handshake
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), 4) != 0) {
      err = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
    char text[INET6_ADDRSTRLEN] = "";
    int boundPort = 0;
    if (bound.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      boundPort = ntohs(in6->sin6_port);
      char address[INET6_ADDRSTRLEN + 16];
      std::snprintf(address, sizeof address, "[%s]:%d", text, boundPort);
      tcpAddress = address;
    } else {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
      ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      boundPort = ntohs(in4->sin_port);
      tcpAddress = std::string(text) + ":" + std::to_string(boundPort);
    }
    listenFd = std::move(fd);
    tcp.emplace(TEndpointKind::Tcp, options.decoder, listener, states);
    tcp->stateChanged = [this] { CheckState(); };
    tcp->captureFd = captureFd.Get();
    return;
  }
  if (options.tcpIfFree && err == EADDRINUSE) return;
  Throw(err, "cannot listen on " + options.tcp);
}

void TEngine::TImpl::OpenFifo() {
  struct stat st {};
  if (::lstat(options.fifo.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) Throw(EEXIST, options.fifo + " exists and is no FIFO");
  } else if (::mkfifo(options.fifo.c_str(), 0666) != 0) {
    const int err = errno;
    Throw(err, "cannot create the FIFO " + options.fifo);
  } else {
    fifoCreated = true;
  }
  fifoPath = options.fifo;
  fifo.emplace(TEndpointKind::Fifo, options.decoder, listener, states);
  fifo->stateChanged = [this] { CheckState(); };
  fifo->captureFd = captureFd.Get();
  ReopenFifo();
}

// A fresh read end reports no hang-up until a writer has come and gone.
void TEngine::TImpl::ReopenFifo() {
  fifoFd.Reset();
  fifoFd = TUniqueFd(::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifoFd) {
    const int err = errno;
    Throw(err, "cannot open the FIFO " + fifoPath);
  }
}

// Looked at before every read: a sender may change the speed between two bytes.
void TEngine::TImpl::CheckLineSpeed() {
  TLineSpeed current;
  if (ReadLineSpeed(master.Get(), current) &&
      (current.baud != line.baud || current.bitsPerChar != line.bitsPerChar)) {
    line = current;
    credit = 0;  // what the old speed carried is gone
    listener.OnLineSpeed(line);
  }
}

// Tells the listener, and each host that asked for automatic status back, what changed.
void TEngine::TImpl::CheckState() {
  const escpos::TPrinterState now = states.Now();
  if (now == last) return;
  const escpos::TPrinterState before = std::exchange(last, now);
  listener.OnState(now);
  for (std::optional<TStream>* s : {&serial, &tcp, &fifo}) {
    if (*s) (*s)->StateChanged(before, now);
  }
}

// Prints what waited while the printer was stopped; a sender gone meanwhile ends its job now.
// The silence that ends a serial job or closes an idle client counts from here.
void TEngine::TImpl::Resume(TClock::time_point now) {
  if (serial && serial->Resume()) lastByte = now;
  if (tcp && tcp->Resume()) lastHeard = now;
  if (fifo) fifo->Resume();
}

void TEngine::TImpl::ReportHeld() {
  std::size_t now = 0;
  for (const std::optional<TStream>* s : {&serial, &tcp, &fifo}) {
    if (*s) now += (*s)->Held();
  }
  if (now != held) listener.OnHeld(held = now);
}

void TEngine::TImpl::ReadSerial(TClock::time_point now) {
  std::size_t want = std::min(buffer.size(), serial->Room());
  if (options.pacing) want = std::min(want, static_cast<std::size_t>(credit));
  if (want == 0) return;
  const ssize_t n = ::read(master.Get(), buffer.data(), want);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR || err == EIO) {
      credit = 0;
      return;
    }
    Throw(err, "reading the pseudo-terminal failed");
  }
  // Less than asked for: the line ran dry, and an idle line owes nothing.
  credit = static_cast<std::size_t>(n) < want ? 0 : credit - static_cast<double>(n);
  if (n == 0) return;
  lastByte = now;
  serial->Bytes({buffer.data(), static_cast<std::size_t>(n)});
}

void TEngine::TImpl::Accept(TClock::time_point now) {
  TUniqueFd fd(::accept4(listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return;  // gone again
    // Out of descriptors or memory: the client stays queued and would wake every poll.
    acceptBackoff = std::clamp(acceptBackoff * 2, std::chrono::milliseconds(100),
                               std::chrono::milliseconds(2000));
    acceptAt = now + acceptBackoff;
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  KeepPrinterWindow(fd.Get());
  conn = std::move(fd);
  connDone = false;
  tcp->replyFd = conn.Get();
  lastHeard = now;
}

void TEngine::TImpl::ReadConn(TClock::time_point now) {
  const ssize_t n = ::read(conn.Get(), buffer.data(), std::min(buffer.size(), tcp->Room()));
  if (n > 0) {
    lastHeard = now;
    tcp->Bytes({buffer.data(), static_cast<std::size_t>(n)});
    return;
  }
  const int err = n < 0 ? errno : 0;
  if (err == EAGAIN || err == EINTR) return;
  CloseConn();
}

void TEngine::TImpl::CloseConn() {
  tcp->Disconnect();
  conn.Reset();
  tcp->SenderGone();
}

// A full receive buffer reads nothing, but still hears a client close: with nothing of it left
// unread, the connection ends and the next client is taken.
void TEngine::TImpl::ConnHungUp() {
  int unread = 0;
  if (::ioctl(conn.Get(), FIONREAD, &unread) == 0 && unread == 0) {
    CloseConn();
  } else {
    connDone = true;  // read once there is room; its end comes then
  }
}

// A writer gone while its bytes wait: the next one's bytes queue behind them.
void TEngine::TImpl::ReadFifo() {
  const ssize_t n = ::read(fifoFd.Get(), buffer.data(), std::min(buffer.size(), fifo->Room()));
  if (n > 0) {
    fifo->Bytes({buffer.data(), static_cast<std::size_t>(n)});
    return;
  }
  const int err = n < 0 ? errno : 0;
  if (err == EAGAIN || err == EINTR) return;
  fifo->SenderGone();
  ReopenFifo();
}

TEngine::TEngine(TEngineOptions options, TListener& listener, TPrinterStates& states)
    : impl_(std::make_unique<TImpl>(std::move(options), listener, states)) {
  TImpl& m = *impl_;
  m.last = states.Now();
  m.wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m.wake) {
    const int err = errno;
    Throw(err, "cannot create the stop event");
  }
  if (!m.options.capture.empty()) {
    m.captureFd = TUniqueFd(
        ::open(m.options.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!m.captureFd) {
      const int err = errno;
      Throw(err, "cannot write " + m.options.capture);
    }
  }
  if (!m.options.serialLink.empty()) m.OpenSerial();
  try {
    if (!m.options.tcp.empty()) m.OpenTcp();
    if (!m.options.fifo.empty()) m.OpenFifo();
  } catch (...) {
    if (!m.link.empty()) ::unlink(m.link.c_str());
    throw;
  }
}

TEngine::~TEngine() {
  if (!impl_->link.empty()) ::unlink(impl_->link.c_str());
  if (impl_->fifoCreated) ::unlink(impl_->fifoPath.c_str());
}

void TEngine::Stop() {
  const std::uint64_t one = 1;
  const ssize_t rc = ::write(impl_->wake.Get(), &one, sizeof one);
  (void)rc;
}

const std::string& TEngine::SerialLink() const { return impl_->link; }
std::string TEngine::TcpAddress() const { return impl_->tcpAddress; }
const std::string& TEngine::FifoPath() const { return impl_->fifoPath; }
const escpos::TDecoderOptions& TEngine::DecoderOptions() const { return impl_->options.decoder; }

void TEngine::Run() {
  TImpl& m = *impl_;
  const auto until = [](TClock::time_point end, TClock::time_point now) {
    return 1 + static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
  };
  std::optional<TClock::time_point> faultsClear;
  if (m.options.faultsClearAfter.count() > 0) {
    faultsClear = TClock::now() + m.options.faultsClearAfter;
  }
  for (;;) {
    const auto now = TClock::now();
    if (faultsClear && now >= *faultsClear) {
      faultsClear.reset();
      for (const auto flag : {TPrinterStates::TFlag::PaperOut, TPrinterStates::TFlag::CoverOpen,
                              TPrinterStates::TFlag::Offline}) {
        m.states.Set(flag, false);
      }
    }
    m.CheckState();
    m.Resume(now);
    m.ReportHeld();
    int timeout = 1000;
    bool readSerial = false;
    double slice = 0;
    if (m.serial) {
      m.CheckLineSpeed();
      timeout = 20;  // the window shows a new line speed this soon
      const double rate = m.line.BytesPerSecond();
      if (m.options.pacing && rate > 0) {
        // The bytes the line carried since the last look, read in slices of about 4 ms.
        const double dt = std::chrono::duration<double>(now - m.lastTick).count();
        m.credit = std::min(m.credit + rate * dt, std::max(rate * 0.1, 64.0));
        slice = std::max(1.0, rate * 0.004);
        readSerial = m.credit >= slice;
        if (!readSerial) {
          timeout = std::min(timeout, 1 + static_cast<int>((slice - m.credit) / rate * 1000));
        }
      } else {
        m.credit = static_cast<double>(kReadSize);
        readSerial = true;
      }
      m.lastTick = now;
      readSerial = readSerial && m.serial->Room() > 0;
      if (m.serial->InJob() && !m.serial->Holding()) {
        const auto quietEnd = m.lastByte + m.options.serialQuiet;
        if (now >= quietEnd) {
          m.serial->End();
        } else {
          timeout = std::min(timeout, until(quietEnd, now));
        }
      }
    }
    if (m.conn && m.options.idleTimeout.count() > 0 && !m.tcp->Holding()) {
      const auto idleEnd = m.lastHeard + m.options.idleTimeout;
      if (now >= idleEnd) {
        m.CloseConn();
      } else {
        timeout = std::min(timeout, until(idleEnd, now));
      }
    }
    if (const std::int64_t closes = m.states.DrawerClosesAt(); closes > 0) {
      timeout = static_cast<int>(
          std::clamp<std::int64_t>((closes - NowNs()) / 1'000'000 + 1, 0, timeout));
    }
    if (faultsClear) timeout = std::min(timeout, until(*faultsClear, now));
    bool accept = m.listenFd && !m.conn;
    if (accept && now < m.acceptAt) {
      accept = false;
      timeout = std::min(timeout, until(m.acceptAt, now));
    }

    std::array<pollfd, 6> fds{};
    std::size_t count = 0;
    const auto add = [&](int fd) {
      fds[count] = {fd, POLLIN, 0};
      return count++;
    };
    const std::size_t iWake = add(m.wake.Get());
    const std::size_t iState = add(m.states.ChangeFd());
    if (m.serial && m.hungUp) {
      // A sender opened the link since: the hang-up is over.
      pollfd p{m.master.Get(), POLLIN, 0};
      m.hungUp = ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
    }
    const std::size_t iSerial = readSerial && !m.hungUp ? add(m.master.Get()) : fds.size();
    const std::size_t iListen = accept ? add(m.listenFd.Get()) : fds.size();
    std::size_t iConn = fds.size();
    if (m.conn && m.tcp->Room() > 0) {
      iConn = add(m.conn.Get());
    } else if (m.conn && !m.connDone) {
      iConn = add(m.conn.Get());
      fds[iConn].events = POLLRDHUP;
    }
    const std::size_t iFifo = m.fifoFd && m.fifo->Room() > 0 ? add(m.fifoFd.Get()) : fds.size();

    if (::poll(fds.data(), count, timeout) < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      Throw(err, "poll failed");
    }
    const auto ready = [&](std::size_t i) { return i < count && fds[i].revents != 0; };
    if (ready(iWake)) return;
    if (ready(iState)) m.states.ClearChange();
    if (readSerial && !ready(iSerial)) {
      // Nothing waiting: an idle line saves up no bytes for later.
      m.credit = std::min(m.credit, slice);
    }
    if (ready(iSerial) && (fds[iSerial].revents & POLLIN) == 0) {
      m.hungUp = true;  // nothing to read, no sender: wait for the next tick
    } else if (ready(iSerial)) {
      const auto t = TClock::now();
      m.CheckLineSpeed();
      if (m.options.pacing && m.line.BytesPerSecond() > 0) {
        const double dt = std::chrono::duration<double>(t - m.lastTick).count();
        m.credit = std::min(m.credit + m.line.BytesPerSecond() * dt,
                            std::max(m.line.BytesPerSecond() * 0.1, 64.0));
        m.lastTick = t;
      }
      m.ReadSerial(t);
    }
    if (ready(iListen)) m.Accept(TClock::now());
    if (ready(iConn) && fds[iConn].events == POLLRDHUP) {
      m.ConnHungUp();
    } else if (ready(iConn)) {
      m.ReadConn(TClock::now());
    }
    if (ready(iFifo)) m.ReadFifo();
    m.ReportHeld();
  }
}

void DecodeFile(const std::string& path, const escpos::TDecoderOptions& options,
                TListener& listener, TPrinterStates& states) {
  // "-" is standard input, so that a sender's bytes can be piped in.
  TUniqueFd fd(path == "-" ? ::dup(0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    Throw(err, "cannot open " + path);
  }
  TStream stream(TEndpointKind::File, options, listener, states);
  stream.stops = false;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      Throw(err, "reading " + path + " failed");
    }
    if (n == 0) break;
    stream.Bytes({buffer.data(), static_cast<std::size_t>(n)});
  }
  stream.End();
}
