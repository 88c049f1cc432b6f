// The writer's network printer ("socket://HOST[:PORT]"): one connection a job, answers read on
// it, a close that waits for the printer, and a reset that drops what it did not take.
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "LinkPolicy.h"
#include "LinkTap.h"
#include "LptWriter.h"
#include "SocketPrinter.h"
#include "WriterParts.h"

using Clock = TWriterClock;
using std::chrono::milliseconds;

void TLptWriter::OpenNetwork(const TSocketAddress& address, const std::string& name) {
  fd_ = ConnectSocket(address, progressAt_ + DeviceTimeout(), name, cancel_);
  kind_ = TKind::Socket;
  path_ = name;
}

void TLptWriter::FinishNetwork(std::uint64_t closeAsk) {
  // Its TCP stack has every byte, but a printer that stopped reading (out of paper, hung) leaves
  // them in its socket. Where it was asked, its answer (or its close) shows it read them all,
  // and it gets the device time-out for that; unasked, a short wait for its close. A printer
  // that has every byte and answers nothing is "no answer", as on any link.
  if (answer_.has_value()) {
    const auto asked = Clock::now();  // Close waited until the printer took the request
    FinishSocket(fd_.Get(), DeviceTimeout(), path_, cancel_,
                 [&](std::string_view burst) { return Heard(burst, closeAsk); });
    *answer_ = answers_.Finish(closeAsk, Clock::now());
    answerTook_ = Clock::now() - asked;
  } else {
    FinishSocket(fd_.Get(), kPeerCloseWait, path_, cancel_);
  }
}

void TLptWriter::ResetNetwork() noexcept {
  const linger now{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

std::string TLptWriter::Ask(std::string_view request, std::size_t answers, milliseconds timeout) {
  if (!IsOpen() || kind_ != TKind::Socket) return {};
  std::string got;
  try {
    const std::uint64_t id = answers_.Add(request, answers, asked_);
    asked_ += request.size();
    // The request goes out with what the job left buffered: one send, not two.
    CopyRequest(request);
    Flush();
    WaitTaken();  // the printer has the request: its time to answer starts now
    const auto until = Clock::now() + timeout;
    char buffer[256];
    while (!answers_.Done(id) && WaitForFd(fd_.Get(), POLLIN, until, path_, cancel_) != 0) {
      const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        Heard({buffer, static_cast<std::size_t>(n)}, id);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // what the printer did to the connection, Close tells
      }
    }
    got = answers_.Finish(id, Clock::now());
    answerTook_ = Clock::now() - (until - timeout);
  } catch (...) {
    Release();
    throw;
  }
  return got;
}
bool TLptWriter::Heard(std::string_view burst, std::uint64_t id) {
  std::vector<TAnswerMatch::TMatched> matched;
  const bool tapped = LinkTapped();
  answers_.Take(burst, asked_, Clock::now(), tapped ? &matched : nullptr);
  if (tapped) TapLink(path_, TBurstWay::Received, burst, AnswerWhat(matched, answers_.Held()));
  return answers_.Done(id);
}
