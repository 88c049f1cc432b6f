// The writer's parts that only some links have, shared by the files that hold them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "PortWait.h"

using TWriterClock = TWaitClock;

[[noreturn]] inline void Throw(int err, const std::string& what) { ThrowIoError(err, what); }

// open() that is retried when a signal interrupts it; sets errno and returns -1 on failure.
int OpenRetrying(const char* path, int flags);

// The device an "LPTn" name stands for, if it is one.
std::optional<std::string> LptDevice(std::string_view name);
