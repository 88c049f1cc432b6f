#pragma once

#include <cstddef>
#include <string>

#include "IoError.h"

// Which kind of port failed: the fix for the same errno differs (dialout or lp group).
enum class TPortKind { Serial, Printer };

// Why an open or a write failed, in plain words for a person (the status line's tooltip, which a
// screen reader reads) and for standard error, with the fix where there is one. The one place
// where an errno becomes words.
std::string FailureReason(int err, TPortKind kind);
// The same for a failure that may name more than its errno: the program that holds the port, or
// why a device is not for this chooser.
std::string FailureReason(const TIoError& error, TPortKind kind);

// Why a file a job or a plan names could not be read: "No such file", "Permission denied".
std::string FileReason(int err);

// Bytes a job reported as sent that never reached the printer, and why: "412 bytes were not sent:
// the port was closed".
std::string UnsentReason(std::size_t bytes, const std::string& why);
