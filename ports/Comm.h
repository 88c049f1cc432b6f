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
  // Linux has no DSR flow control of output: kept, not applied.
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
  // the line at `baud` (10 bits a byte), so that what a job reports follows the printer and a
  // close discards little. A pseudo-terminal has no line, and the program on its other side reads
  // at its own pace: it keeps at least 64 KiB.
  static std::size_t QueueLimit(std::int32_t baud, bool lineless = false);

  // Throws TIoError: no such device, not a terminal (also /dev/ptmx), a terminal in use as one
  // (EBUSY), in use (EBUSY: open in another process, which it names, not counting the maker of
  // a pseudo-terminal pair; its UUCP lock file held, or one whose owner cannot be read;
  // exclusive, also when no program is left on it; locked; already open through this object), a
  // baud rate of 0 or less, settings the device refuses, or, on a real line, settings it quietly
  // does not hold (EOPNOTSUPP for the frame, ERANGE for the rate). What needs no open is checked
  // before the open. While open, the port holds its UUCP lock file. A failed open leaves the port
  // as it was found.
  void Open();
  // Discards what is queued and what the driver still holds, and puts back the line settings
  // and modem lines found at Open, and gives back the exclusive mode and the lock file it took;
  // does nothing when closed. Throws TIoError only when the final close of the device reports
  // an error; the port is released in any case.
  void Close();
  // Copies and queues the block whole. A block larger than the queue's bound goes in once the
  // queue is empty. Without `wait`, false when the queue has no room; with it, waits for room
  // until it is cancelled. False when closed (also while waiting), empty, or not queued.
  bool Write(const char* bytes, std::size_t length, const TCancel* wait = nullptr);
  // What the last Open did beyond opening, for the user to read: a stale lock file removed, an
  // exclusive mode that a program left behind cleared.
  std::vector<std::string> OpenNotes() const;
  // False once the device failed while open (unplugged, hung up), until the next Open.
  bool IsOpen() const;
  // What the printer sends back is read all the time the port is open. `receiver` gets every
  // burst as it comes, on the port's own thread (a log, automatic status); set it while closed.
  // Nothing read is ever written back.
  void SetReceiver(std::function<void(std::string_view)> receiver);
  // Queues `request` behind what is queued and returns what comes back once `enough` says so,
  // or when `timeout` has passed since the request went out, or the wait is cancelled or the
  // port closes. One request at a time; others wait their turn. Empty when the port is closed.
  std::string Ask(std::string_view request, const std::function<bool(std::string_view)>& enough,
                  std::chrono::milliseconds timeout, const TCancel* cancel);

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

// Why the terminal with device number `rdev` must not be taken over, or nullptr when it may:
// /dev/tty, the kernel console under its names, the virtual consoles, the program's own
// controlling terminal under any name, and any terminal that is some session's controlling one.
const char* TerminalInUse(dev_t rdev);

// "COMn" (any case, n >= 1) is /dev/ttyS(n-1); a name without '/' is /dev/NAME; others as typed.
std::string ComDevicePath(const std::string& name);
