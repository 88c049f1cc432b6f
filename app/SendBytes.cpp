#include "SendBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Jobs.h"
#include "Payloads.h"
#include "UniqueFd.h"

namespace {

std::string ErrnoText(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);  // the GNU form returns the text
}

std::string SizeText(std::size_t bytes) {
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

void AddToHistory(QStringList& history, const QString& entry) {
  history.removeAll(entry);
  history.prepend(entry);
  while (history.size() > kSendHistoryLength) history.removeLast();
}

std::optional<std::string> HexTextBytes(const QString& text, QString* error) {
  const QByteArray utf8 = text.toUtf8();
  const std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  std::size_t bad = 0;
  std::optional<std::string> parsed = ParseHex(bytes, &bad);
  QString why;
  if (!parsed && bad > bytes.size()) {
    why = QStringLiteral("The last pair lacks its second digit");
  } else if (!parsed) {
    // ParseHex counts bytes of UTF-8; the operator counts characters.
    const QString before = QString::fromUtf8(bytes.substr(0, bad - 1));
    const QString wrong = QString::fromUtf8(bytes.substr(bad - 1)).left(1);
    why = QStringLiteral("'%1' at position %2 is no hex digit").arg(wrong).arg(before.size() + 1);
  } else if (parsed->empty()) {
    why = QStringLiteral("No bytes to send: write them as hex pairs, such as 1B 40 0A");
    parsed.reset();
  }
  if (error != nullptr) *error = why;
  return parsed;
}

bool ReadSendBytes(const std::string& path, TSendSource source, TRawBytes& raw, std::string* reason,
                   std::size_t limit) {
  const auto fail = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return false;
  };
  const bool standardInput = source == TSendSource::Any && path == "-";
  TUniqueFd own;
  if (!standardInput) {
    // The window's open must not wait for a FIFO's writer; it refuses the FIFO below anyway.
    const int wait = source == TSendSource::RegularFile ? O_NONBLOCK : 0;
    own = TUniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | wait));
    if (!own) return fail("The file cannot be opened: " + ErrnoText(errno));
  }
  const int fd = standardInput ? STDIN_FILENO : own.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("The file cannot be read: " + ErrnoText(errno));
  if (source == TSendSource::RegularFile && !S_ISREG(st.st_mode))
    return fail("Not a regular file: only a file's bytes can be sent");
  // A file's size is known: what it holds now, if it changes meanwhile. A stream's (and that of
  // a file of /proc, which says 0) is known at its end, so it gets room for one byte more than
  // the limit, to tell one that goes on.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized && static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail("The file is too large to send: " + std::to_string(st.st_size) +
                " bytes, at most " + SizeText(limit));
  }
  const std::size_t room = sized ? static_cast<std::size_t>(st.st_size) : limit + 1;
  // Memory mapped for the bytes in one go: a firmware image may be large, and memory that a
  // string grows into costs a page fault per page. A stream's pages are taken as they fill.
  void* map = ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | (sized ? MAP_POPULATE : 0), -1, 0);
  if (map == MAP_FAILED) return fail("The file cannot be read: " + ErrnoText(errno));
  raw.keep = std::shared_ptr<const void>(
      map, [room](const void* at) { ::munmap(const_cast<void*>(at), room); });
  auto* to = static_cast<char*>(map);
  std::size_t got = 0;
  while (got < room) {
    const ssize_t n = ::read(fd, to + got, room - got);
    if (n == 0) break;  // the end; a file that shrank meanwhile: what it holds now
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      raw.keep.reset();
      return fail("The file cannot be read: " + ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    raw.keep.reset();
    return fail("The input is too large to send: more than " + SizeText(limit));
  }
  raw.mapped = {to, got};
  return true;
}
