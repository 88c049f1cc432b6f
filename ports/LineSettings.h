#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Comm.h"

enum class TFlow { None, RtsCts, DtrDsr, XonXoff };

// The frame and flow control an operator chose for the serial line.
struct TLineSettings {
  TByteSize ByteSize = TByteSize::_8;
  TParity Parity = TParity::None;
  TStopBits StopBits = TStopBits::_1;
  TFlow Flow = TFlow::None;
  bool operator==(const TLineSettings&) const = default;
};

// The line the program opens with until the operator chooses one: 8 data bits, space parity
// (checked), 1 stop bit, no flow control.
inline constexpr TLineSettings kPrinterLine{TByteSize::_8, TParity::Space, TStopBits::_1,
                                            TFlow::None};

// "8N1", "7E2", "5S1": data bits 5-8, parity N, O, E, M or S (any case), stop bits 1 or 2.
std::optional<TLineSettings> ParseFrame(std::string_view text);
// "none", "rtscts", "dtrdsr", "xonxoff".
std::optional<TFlow> ParseFlow(std::string_view text);
std::string FrameText(const TLineSettings& line);  // "8N1"
const char* FlowName(TFlow flow);                  // "rtscts"

// What follows the baud rate in the status line: ",n,8,1" for the line the program opens with
// when nothing was chosen, else the chosen frame and, with flow control, its kind
// (",e,7,2,rts/cts").
std::string LineStatusText(const std::optional<TLineSettings>& line);

// Writes `line` into the link's settings for its next open: parity checking with parity, the
// handshake lines with hardware flow control, XON/XOFF both ways with software flow control.
void ApplyLine(TComm& comm, const TLineSettings& line);
