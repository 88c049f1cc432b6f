#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <optional>
#include <string>

// What "Send file..." and "Send hex..." take from the operator, and what they remember.

// The most a file sent from the window may hold: it is read whole before it goes.
inline constexpr std::size_t kSendFileLimit = 64u << 20;
// How many files and hex texts each history keeps, the newest first.
inline constexpr int kSendHistoryLength = 10;

// `entry` at the top of `history`, once, and no more than kSendHistoryLength of them.
void AddToHistory(QStringList& history, const QString& entry);

// The bytes that hex pairs stand for ("1B 40 0A", spaces optional); nullopt and, in `error`, why
// not, naming the first wrong character's position (counted in characters, from 1).
std::optional<std::string> HexTextBytes(const QString& text, QString* error);

// The whole file at `path` (in the system's file name encoding), or nullopt and, in `reason`,
// why not for a person: it cannot be opened or read, it is no regular file, or it is larger
// than `limit`.
std::optional<std::string> ReadSendFile(const std::string& path, std::string* reason,
                                        std::size_t limit = kSendFileLimit);
