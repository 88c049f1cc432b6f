#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <optional>
#include <string>

// What "Send file..." and "Send hex..." take from the operator, and what they remember.

struct TRawBytes;

// The most a job may send of a file, from the window or the command line (--file, --text): it
// is read whole before it goes.
inline constexpr std::size_t kSendFileLimit = 64u << 20;
// How many files and hex texts each history keeps, the newest first.
inline constexpr int kSendHistoryLength = 10;

// `entry` at the top of `history`, once, and no more than kSendHistoryLength of them.
void AddToHistory(QStringList& history, const QString& entry);

// The bytes that hex pairs stand for ("1B 40 0A", spaces optional); nullopt and, in `error`, why
// not, naming the first wrong character's position (counted in characters, from 1).
std::optional<std::string> HexTextBytes(const QString& text, QString* error);

// Where the bytes of a send may come from: the window takes a regular file only; the command
// line also a pipe, a device or standard input ("-").
enum class TSendSource { RegularFile, Any };

// Reads the whole of `path` (in the system's file name encoding) into `raw`, at most `limit`
// bytes, and never holds more than one byte beyond: a stream that goes on past the limit is
// refused once that byte came, a regular file larger than the limit before any is read. False
// and, in `reason`, why not for a person: it cannot be opened or read, it is no regular file
// where one is asked for, or it is larger than `limit`.
bool ReadSendBytes(const std::string& path, TSendSource source, TRawBytes& raw, std::string* reason,
                   std::size_t limit = kSendFileLimit);
