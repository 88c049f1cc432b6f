#pragma once

// The line settings a sender set on a terminal, as a UART would send them.
struct TLineSpeed {
  int baud = 0;
  int bitsPerChar = 10;  // start + data + parity + stop
  double BytesPerSecond() const { return baud > 0 ? double(baud) / bitsPerChar : 0; }
};

// Reads them with TCGETS2; false when fd is no terminal.
bool ReadLineSpeed(int fd, TLineSpeed& out);
