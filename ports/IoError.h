#pragma once

#include <string>
#include <system_error>

// The one error type of both port links. It keeps the errno so that callers can tell causes
// apart; what the user sees is always a status text of the job, never this message.
class TIoError : public std::system_error {
 public:
  TIoError(int err, const std::string& what)
      : std::system_error(err, std::generic_category(), what) {}
  int Errno() const { return code().value(); }
};
