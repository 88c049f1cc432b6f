#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AnswerMatch.h"
#include "IoError.h"
#include "Link.h"
#include "LinkPolicy.h"
#include "PortWait.h"
#include "SocketPrinter.h"
#include "UniqueFd.h"

// "LPTn" (any case, n >= 1) is /dev/lp(n-1); every other name is used as typed.
std::string LptDevicePath(std::string_view name);

// Writes raw bytes to a printer device, FIFO, file or network printer ("socket://HOST[:PORT]",
// one connection) by name, for the length of one job or cycle. Every failure throws TIoError; a
// writer that fails has already released the device.
//
// The job has one deadline for making progress: the name lookup, the connect and the first
// write all count from Open, and each later stretch without progress from the last byte the
// device took. A cancelled `cancel` ends any wait at once with ECANCELED.
class TLptWriter {
 public:
  explicit TLptWriter(const TCancel* cancel = nullptr) : cancel_(cancel) {}
  ~TLptWriter();  // closes an open writer, never throws
  TLptWriter(const TLptWriter&) = delete;
  TLptWriter& operator=(const TLptWriter&) = delete;

  using TShared = std::shared_ptr<const std::string>;

  // A missing name becomes a new file only where `mayCreate` says so (never under /dev).
  void Open(std::string_view name, bool mayCreate = true);
  void Write(std::string_view bytes);
  // Marks the end of one of the job's entries (a batch's line, a text) at the bytes written so
  // far: Delivered counts the entries the printer has whole.
  void EndEntry() {
    if (markEnd_ == markLimit_) MakeMarkRoom();
    *markEnd_++ = accepted_;
  }
  // Writes prefix, *body, suffix: a line of a batch, whose lines share one body (the text) and
  // differ in a short prefix. A long body is not copied but held until handed over; a short one
  // is copied once, and where an earlier block of lines left it in the writer's buffer, not even
  // that: a batch costs little more than the kernel's copy.
  void Write(std::string_view prefix, const TShared& body, std::string_view suffix) {
    const std::size_t at = used_;
    if (at == layout_.cursor && at >= layout_.start && at + layout_.line <= layout_.end &&
        prefix.size() + body->size() + suffix.size() == layout_.line &&
        SameLayout(prefix, body, suffix)) {
      CopyShort(own_.get() + at, prefix);
      accepted_ += layout_.line;
      used_ = layout_.cursor = at + layout_.line;
      if (used_ + referred_ >= flushAt_) FlushOrRelease();
      return;
    }
    WriteLine(prefix, body, suffix);
  }
  void Close();
  // Hands over everything written and waits until the printer has it (LinkPolicy.h), keeping
  // the writer open: a drawer kick is delivered before its drawer is watched.
  void Drain();
  // Lets go of the printer after a failure or a cancel of the job outside the writer: what it
  // did not take never reaches it (see Delivered). Never throws.
  void Abandon() noexcept { Release(); }
  bool IsOpen() const;

  // What the printer has of the job's bytes (those given to Write, not the requests the writer
  // adds), as LinkPolicy.h says per link: after Close all of them, after a failure or a cancel
  // what it had when the writer let go. A failed writer throws away what the printer did not
  // take, so that it never prints later: a network printer's connection is reset, the bytes a
  // FIFO's reader did not read are read back out of the pipe. `unsent` is the rest.
  using TDelivery = ::TDelivery;
  TDelivery Delivered() const;

  // The printer's side, where the link has one. A network printer answers on the connection:
  // Ask hands everything over, sends `request` and returns what came back once it holds
  // `answers` DLE EOT answers, or after `timeout`; empty on any other link. A printer device
  // gives its port status lines (LPGETSTATUS); nullopt for anything else.
  std::string Ask(std::string_view request, std::size_t answers, std::chrono::milliseconds timeout);
  std::optional<int> PortStatus();
  bool IsNetwork() const { return IsOpen() && kind_ == TKind::Socket; }
  // The same, asked as the writer closes, so that it costs the job no round trip of its own: a
  // network printer gets `request` with the job's last bytes and answers before it closes its
  // side; a printer device's lines are read now. After Close: what the printer answered
  // (nullopt: no network printer was asked), and the device's lines.
  void AskAtClose(std::string_view request);
  const std::optional<std::string>& AnswerAtClose() const { return answer_; }
  // What a network printer sent that answered none of the requests (TAnswerMatch::TakeUnasked).
  std::string TakeUnasked() { return answers_.TakeUnasked(); }
  // How long the network printer took to answer, from the request taken to its answer (Ask and
  // AskAtClose alike).
  std::chrono::nanoseconds AnswerTook() const { return answerTook_; }
  std::optional<int> PortStatusAtClose() const { return portLines_; }
  // How PortStatus reads a device's lines; tests put a stand-in here (no parallel port exists
  // on a test machine). nullptr: the LPGETSTATUS ioctl.
  using TPortStatusReader = int (*)(int fd, int* lines);
  static void SetPortStatusReader(TPortStatusReader reader);

  // The most a buffered writer (file, socket) keeps before it hands the bytes over.
  static constexpr std::size_t kFlushAt = 1024 * 1024;

 private:
  enum class TKind { File, Device, Fifo, Socket };
  // A run of bytes to hand over: in own_ at offset (base null), or in a held body.
  struct TPiece {
    const char* base;
    std::size_t offset;
    std::size_t size;
  };

  static constexpr std::size_t kNowhere = ~std::size_t{0};

  // A line's prefix ("NO" + number + ":") is at most 16 bytes: two overlapping fixed-size
  // copies, where a byte loop or a memcpy call would cost more than the rest of the line.
  static void CopyShort(char* to, std::string_view from) {
    const std::size_t n = from.size();
    if (n >= 8 && n <= 16) {
      std::memcpy(to, from.data(), 8);
      std::memcpy(to + n - 8, from.data() + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, from.data(), 4);
      std::memcpy(to + n - 4, from.data() + n - 4, 4);
    } else {
      std::memcpy(to, from.data(), n);
    }
  }

  // Open's parts by kind of link (FileLink.cpp, TcpLink.cpp): set fd_, kind_ and path_.
  void OpenPath(std::string_view name, bool mayCreate);
  void OpenNetwork(const TSocketAddress& address, const std::string& name);
  // Close's and Release's parts for a network printer (TcpLink.cpp).
  void FinishNetwork(std::uint64_t closeAsk);
  void ResetNetwork() noexcept;
  void WriteLine(std::string_view prefix, const TShared& body, std::string_view suffix);
  bool SameLayout(std::string_view prefix, const TShared& body, std::string_view suffix) const {
    if (body != layout_.body || prefix.size() != layout_.prefixSize ||
        suffix.size() != layout_.suffix.size())
      return false;
    for (std::size_t k = 0; k < suffix.size(); ++k)
      if (suffix[k] != layout_.suffix[k]) return false;
    return true;
  }
  void FlushOrRelease();
  bool Buffered() const;
  bool Full() const;
  void Copy(std::string_view bytes);
  void CopyLine(std::string_view prefix, const TShared& body, std::string_view suffix);
  void Refer(const TShared& body);
  void Flush(bool toBoundary = false);
  void Carry(std::size_t from);
  void HandOver(iovec* iov, int count);
  void WaitDrained();
  bool TakenLater() const;  // its reader takes the bytes after our kernel accepted them
  std::size_t NotTaken() const;
  void NoteTaken();
  void WaitTaken();
  std::uint64_t Taken() const;
  void CopyRequest(std::string_view request);
  void MakeMarkRoom();
  std::size_t WithdrawFromFifo() noexcept;
  void Discard() noexcept;
  std::size_t BlockRoom() const;  // bytes the block may hold before it is handed over
  void Release() noexcept;

  TUniqueFd fd_;
  TKind kind_ = TKind::File;
  std::string path_;
  // What is not yet handed over (disk files, sockets): the bytes copied into own_, and the bodies
  // referred to, held by held_. With no body referred to, own_ goes out as it is; otherwise pieces_
  // lists the order up to ownStart_.
  std::unique_ptr<char[]> own_;
  std::size_t used_ = 0;
  std::size_t ownStart_ = 0;
  std::size_t referred_ = 0;
  std::vector<TPiece> pieces_;
  std::vector<TShared> held_;
  std::vector<iovec> iov_;
  // Lines that own_ holds from [start, end), each a prefix of prefixSize bytes, body, suffix:
  // `line` bytes.
  struct TLayout {
    TShared body;
    std::size_t prefixSize = 0;
    std::string suffix;
    std::size_t line = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t cursor = kNowhere;  // where the next line would line up, if anywhere
    std::size_t run = kNowhere;     // where the lines up to the cursor began in this block
  } layout_;
  std::size_t blockStart_ = 0;  // where the bytes of this block begin in own_
  std::size_t flushAt_ = 0;     // used_ + referred_ from which the block is handed over
  std::uint64_t written_ = 0;   // bytes handed over since Open: a file's position
  std::uint64_t taken_ = 0;     // of those, what a printer or reader is known to have
  std::uint64_t accepted_ = 0;  // bytes given to the writer since Open, requests too
  // Where each entry ends in those bytes, from the first not yet counted in entriesTaken_.
  // They are [marks_.data(), markEnd_); room up to markLimit_. A batch marks every line: one
  // compare a line, no growth, where a vector's push_back showed in the batch's time.
  std::vector<std::uint64_t> marks_;
  std::uint64_t* markEnd_ = nullptr;
  std::uint64_t* markLimit_ = nullptr;
  std::int64_t entriesTaken_ = 0;
  // The requests the writer added (Ask, AskAtClose): where in those bytes, and how long.
  std::vector<std::pair<std::uint64_t, std::size_t>> requests_;
  TWaitClock::time_point progressAt_{};  // Open, or the last byte the printer took
  std::string closeRequest_;             // see AskAtClose
  std::optional<std::string> answer_;
  std::chrono::nanoseconds answerTook_{};
  // A network printer's answers, placed as the serial link places them (AnswerMatch.h); the
  // stream is the requests sent on this connection, each delivered once acknowledged.
  TAnswerMatch answers_;
  std::uint64_t asked_ = 0;
  // Takes a burst the printer sent into answers_ and tells the watcher what it answered;
  // whether request `id` has its answer.
  bool Heard(std::string_view burst, std::uint64_t id);
  std::optional<int> portLines_;
  const TCancel* cancel_;
};
