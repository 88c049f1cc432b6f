#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "IoError.h"
#include "PortWait.h"
#include "PrinterStatus.h"

// What a printer has of a job's bytes, as LinkPolicy.h defines "delivered" for each link.
struct TDelivery {
  std::int64_t entries = 0;  // the job's entries (a batch's lines, a text) delivered whole
  std::uint64_t bytes = 0;   // the job's bytes delivered
  std::uint64_t unsent = 0;  // the job's bytes that were not, and never will be
};

// One way to a printer, as a job, the drawer watch and the status query use it: the serial port
// (a terminal or a pseudo-terminal), a network printer, a FIFO, a printer device or a file. Each
// kind keeps its own meaning of "delivered" (LinkPolicy.h) and its own way of asking the
// printer; a user of this interface never asks which kind it holds.
//
// One job at a time: Begin, Send... (or SendLine...), then End; or, on any failure or cancel,
// Withdraw. Every wait heeds the job's cancel switch given to Begin and the device time-out.
// Failures throw TIoError: ECANCELED for the job's cancel, ETIMEDOUT for a printer that took
// nothing for the device time-out, ECONNRESET for a network printer that closed the connection,
// ENOTCONN for a serial port that is not open (or closed under the job), ENODEV with
// TIoError::TCause::DeviceGone for one whose device went away under it, and the device's own
// errno otherwise.
//
// Answers. Status requests (DLE EOT) carry no number, so answers are matched to requests in the
// order the requests went out (AnswerMatch.h): an answer is never taken for a later request, and
// a request the printer missed is forgotten at the next one it answers.
class TLink {
 public:
  virtual ~TLink() = default;

  // Takes the printer for one job whose switch is `job` (may be null). A device, FIFO, file or
  // network printer opens here; a serial port must have been opened by the operator already.
  virtual void Begin(const TCancel* job) = 0;
  // The job's bytes, copied or queued; `entry`: they end one of the job's entries.
  virtual void Send(std::string_view bytes, bool entry) = 0;
  // A batch's line, one entry: prefix + body + suffix, where every line shares the body.
  using TShared = std::shared_ptr<const std::string>;
  virtual void SendLine(std::string_view prefix, const TShared& body, std::string_view suffix) {
    std::string line;
    line.reserve(prefix.size() + body->size() + suffix.size());
    line.append(prefix).append(*body).append(suffix);
    Send(line, true);
  }
  // Whether the link takes bytes now. False only where a Send would fail at once with ENOTCONN
  // (a serial port that is closed), so that a job going on past that need not fail each time.
  virtual bool Takes() const { return true; }
  // The entries that have left for the printer so far, cheap enough to call after every line:
  // what a batch's line status follows.
  virtual std::int64_t EntriesGone() = 0;
  // Waits until the printer has every byte sent so far, holding the link: a drawer kick is
  // delivered before its drawer is watched. `progress` hears the entries delivered as they go.
  virtual void Deliver(const std::function<void(std::int64_t)>& progress = {}) = 0;
  // Waits until the printer has every byte sent, then releases what Begin took. With a
  // `request`, the printer is asked behind the job's bytes (DLE EOT, or the port lines of a
  // printer device) and its state is returned; a link that cannot answer returns TLink::None.
  // `progress` hears the entries delivered as they go.
  virtual TPrinterStatus End(std::string_view request,
                             const std::function<void(std::int64_t)>& progress = {}) = 0;
  // After a failure or a cancel: takes back what the printer does not have yet, so that it
  // never prints later, and releases what Begin took. Never throws.
  virtual void Withdraw() noexcept = 0;
  // What the printer has of the job's bytes, after End or Withdraw.
  virtual TDelivery Delivered() const = 0;

  // Asks the printer now, behind whatever the link still sends: the indicator's question and
  // the drawer watch. `request` is DLE EOT requests (kStatusRequest, kDrawerRequest) with
  // `answers` answer bytes; a printer device gives its port lines instead. The status keeps the
  // answer in `raw`; TPrinterStatus::TLink::None: the link cannot ask (a file, a FIFO, a device
  // that is not open for a job). `cancel` (may be null) ends the wait.
  virtual TPrinterStatus Ask(std::string_view request, std::size_t answers,
                             const TCancel* cancel) = 0;
  // The bytes the printer sent since the last call that answered no status request: automatic
  // status, the answer to a request among a job's own bytes (GS I), noise. None where the link
  // cannot hear the printer (a file, a FIFO, a printer device).
  virtual std::optional<std::string> TakeUnasked() { return std::nullopt; }
  // Why a TIoError of this link happened, in the words the user reads (ErrorText.h).
  virtual std::string Reason(const TIoError& error) const = 0;
};
