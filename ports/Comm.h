#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IoError.h"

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

  // Bytes accepted by Write and not yet written to the device, at most.
  static constexpr std::size_t kQueueLimit = std::size_t{16} << 20;

  // Throws TIoError: no such device, not a terminal, in use (also through this object), a baud
  // rate of 0 or less, or settings the device refuses.
  void Open();
  // Discards what is queued; does nothing when closed. Throws TIoError only when the final
  // close of the device reports an error; the port is released in any case.
  void Close();
  // Copies and queues the block; false when closed, empty, or the queue has no room.
  bool Write(const char* bytes, std::size_t length);
  // False once the device failed while open (unplugged, hung up), until the next Open.
  bool IsOpen() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// "COMn" (any case, n >= 1) is /dev/ttyS(n-1); a name without '/' is /dev/NAME; others as typed.
std::string ComDevicePath(const std::string& name);
