#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IoError.h"
#include "PortWait.h"
#include "Terminals.h"

enum class TParity { None, Odd, Even, Mark, Space };
enum class TByteSize { _5, _6, _7, _8 };
enum class TStopBits { _1, _1_5, _2 };
enum class TDtrControl { DtrDisable, DtrEnable, DtrHandshake };
enum class TRtsControl { RtsDisable, RtsEnable, RtsHandshake, RtsTransmissionAvailable };

// The serial port link: holds the line settings, opens the port with them and writes queued
// blocks on a background thread. Settings are written on one thread (the UI's) and take effect
// at the next Open; Write may be called from any thread.
class TComm {
 public:
  TComm();
  ~TComm();  // closes the port
  TComm(const TComm&) = delete;
  TComm& operator=(const TComm&) = delete;

  // Stored values, as the form was designed; OpenComPort overrides six of them.
  std::string CommName = "COM2";
  int32_t BaudRate = 9600;
  TParity Parity = TParity::None;
  bool ParityCheck = false;
  bool Outx_XonXoffFlow = true;
  bool Inx_XonXoffFlow = true;
  TByteSize ByteSize = TByteSize::_8;
  TStopBits StopBits = TStopBits::_1;
  bool Outx_CtsFlow = false;
  // Linux has no DSR flow control of output: Open refuses it (EOPNOTSUPP, TCause::DsrFlow).
  bool Outx_DsrFlow = false;
  // DtrHandshake has no Linux counterpart and raises DTR like DtrEnable.
  TDtrControl DtrControl = TDtrControl::DtrEnable;
  // RtsHandshake is CRTSCTS; RtsTransmissionAvailable (RTS toggle) raises RTS like RtsEnable.
  TRtsControl RtsControl = TRtsControl::RtsEnable;
  // Linux has no DSR sensitivity: kept, not applied.
  bool DsrSensitivity = false;
  // Linux never holds output back after sending XOFF, as if this were always on.
  bool TxContinueOnXoff = true;
  // With INPCK Linux reads a byte with a parity error as 0x00; received bytes are dropped anyway.
  bool ReplaceWhenParityError = false;
  char ReplacedChar = 0x00;  // see ReplaceWhenParityError
  // Linux cannot discard received NUL bytes; received bytes are dropped anyway.
  bool IgnoreNullChar = false;
  char XonChar = 0x11;   // VSTART
  char XoffChar = 0x13;  // VSTOP
  // The kernel picks its own XON/XOFF thresholds: kept, not applied.
  uint16_t XonLimit = 500;
  uint16_t XoffLimit = 500;
  // Reception runs non-blocking on the background thread, so read time-outs do not apply.
  uint32_t ReadIntervalTimeout = 100;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  // The background writer never gives up on a block; 0 (no time-out) is the only behaviour.
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;

  // Bytes accepted by Write and not yet written to the device, at most: about three seconds of
  // the line at `baud` (10 bits a byte), so that a job follows the printer and a cancel or a
  // close has little to throw away.
  static std::size_t QueueLimit(std::int32_t baud);
  // A pseudo-terminal has no line and tells nothing of what it holds (TIOCOUTQ is 0; the kernel
  // takes up to 20 KiB for its reader). The port writes no more into it than a line at the rate
  // in force would have carried, plus one second of that line (at least kPtyAheadMin bytes).
  // A cancel cannot take back what the pty took, so this is what still reaches a reader after
  // it, and what a request waits behind there.
  static constexpr std::size_t kPtyAheadMin = 1024;
  // What Linux keeps at most in a pseudo-terminal for its reader (its flip buffers and the
  // reader's line discipline), measured on 6.x kernels: above about 200,000 baud one second of
  // the line is more than that, and the port writes as fast as the reader reads.
  static constexpr std::size_t kPtyHeld = 20 * 1024;

  // Throws TIoError: no such device, not a terminal (also /dev/ptmx), a terminal in use as one
  // (EBUSY), in use (EBUSY: open in another process, which it names, not counting the maker of
  // a pseudo-terminal pair; its UUCP lock file held, or one whose owner cannot be read;
  // exclusive, also when no program is left on it; locked; already open through this object), a
  // baud rate of 0 or less, settings the device refuses, or, on a real line, settings it quietly
  // does not hold (EOPNOTSUPP for the frame, ERANGE for the rate). What needs no open is checked
  // before the open. While open, the port holds its UUCP lock file. What the printer sent before
  // the open is discarded. A failed open leaves the port as it was found.
  void Open();
  // Discards what is queued and what the driver still holds, and puts back the line settings
  // and modem lines found at Open, and gives back the exclusive mode and the lock file it took;
  // does nothing when closed. Throws TIoError only when the final close of the device reports
  // an error; the port is released in any case.
  void Close();

  // How a job's wait on the port ended.
  enum class TWire {
    OnWire,     // done: the bytes are on the wire (or there was room for them)
    Cancelled,  // the job was cancelled
    Stalled,    // nothing reached the wire for the device time-out: the printer takes nothing
    Closed      // the port the bytes went to was closed or failed
  };
  // Where a job's block went: the open of the port, and the length of the port's stream of
  // bytes up to the block's end; and how its Write ended.
  struct TSend {
    std::uint64_t open = 0;
    std::uint64_t end = 0;
    TWire outcome = TWire::Closed;
  };
  // Copies and queues the block whole. A block larger than the queue's bound goes in once the
  // queue is empty. Without a job, false when the queue has no room. A job's block waits for
  // room until the job is cancelled or the printer takes nothing for the device time-out, and
  // is the job's: a cancel takes it back (Withdraw). False when closed (also while waiting),
  // empty, or not queued; `sent` says where it went or why not.
  bool Write(const char* bytes, std::size_t length, const TCancel* job = nullptr,
             TSend* sent = nullptr);
  // Waits until everything up to `sent` is on the wire: left the driver (our queue and
  // TIOCOUTQ), or taken by a pseudo-terminal. `progress` hears the stream's count on the wire
  // each time it moves. Stalled when nothing moves for the device time-out.
  TWire WaitOnWire(const TSend& sent, const TCancel* job,
                   const std::function<void(std::uint64_t)>& progress = {});
  // The stream's count on the wire for that open; 0 once it closed.
  std::uint64_t OnWire(std::uint64_t open) const;
  // Takes back what the job still has on our side: its blocks in the queue, the rest of the one
  // being written, and what the driver holds when all of that is the job's (TCOFLUSH). Returns
  // how many bytes that was. Nothing more of the job leaves once it returns.
  std::size_t Withdraw(const TCancel* job);
  // While set, Withdraw takes nothing back: the window's close cancels its jobs and then lets
  // what they queued drain for a while.
  void KeepOnCancel(bool keep);
  // What the last Open did beyond opening, for the user to read: a stale lock file removed, an
  // exclusive mode that a program left behind cleared.
  std::vector<std::string> OpenNotes() const;
  // False once the device failed while open (unplugged, hung up), until the next Open.
  bool IsOpen() const;
  // Whether that open of the port is still the one in force and working.
  bool IsOpen(std::uint64_t open) const;
  // Whether that open ended because the device failed (unplugged, hung up), not by a Close.
  bool Failed(std::uint64_t open) const;
  // What the printer sends back is read all the time the port is open. `receiver` gets every
  // burst as it comes, on the port's own thread (a log, automatic status); set it while closed.
  // Nothing read is ever written back.
  void SetReceiver(std::function<void(std::string_view)> receiver);
  // Queues `request` (DLE EOT requests) behind what is queued and returns the `answers` DLE EOT
  // answer bytes that are its own. Answers are matched to requests in the order they went out,
  // so a late answer to an earlier request is never taken for this one. The wait lasts while the
  // bytes ahead of the request reach the wire, then the time a pseudo-terminal's reader still
  // needs for what it holds, plus `margin`. Fewer bytes than asked: no answer. A cancelled job
  // sends nothing (empty), and a job whose port was closed since `open` (0: any) asks no other
  // printer.
  std::string Ask(std::string_view request, std::size_t answers, std::chrono::milliseconds margin,
                  const TCancel* job, std::uint64_t open = 0);

  // What the printer sent on the port that answered none of our requests, since the last call
  // (TAnswerMatch::TakeUnasked); empty while closed.
  std::string TakeUnasked();

  // Bytes not yet on the wire: the queue and what the driver still holds (TIOCOUTQ; on a
  // pseudo-terminal that is the other side's already, and not counted).
  std::size_t Unsent() const;
  // What the last Close, or the device failing while open, threw away of that: the bytes a
  // job reported as sent and the printer never got.
  std::size_t Dropped() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
