#pragma once

#include <cstdint>
#include <string>

#include "Comm.h"

class TFormState;
struct TLineSettings;

// The line settings the program opens with, whatever the link had stored: the name and rate,
// then `line` when the operator chose one, else space parity with parity checking and no
// XON/XOFF. Then opens; throws TIoError.
void OpenForPrinter(TComm& comm, const std::string& name, std::int32_t baud,
                    const TLineSettings* line = nullptr);

// How an open of the form's serial port went.
struct TOpenResult {
  int error = 0;       // its errno; 0: open
  std::string reason;  // the same in words (FailureReason), naming the program that holds it
  explicit operator bool() const { return error == 0; }
};
// Opens the form's serial port (its Comm1) with the form's line settings, when chosen. Failures
// are returned; nothing is thrown.
TOpenResult OpenComPort(TFormState& form, const std::string& name, std::int32_t baud);
// Closes it, putting back what the open found; false when the close reported an error.
bool CloseComPort(TFormState& form);
