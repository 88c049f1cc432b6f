#include "SendBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::optional<std::string> ReadSendFile(const std::string& path, std::string* reason,
                                        std::size_t limit) {
  const auto fail = [reason](std::string why) -> std::optional<std::string> {
    if (reason != nullptr) *reason = std::move(why);
    return std::nullopt;
  };
  // Non-blocking: a FIFO with no writer must not hold the job; it is refused below anyway.
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail("The file cannot be opened: " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail("The file cannot be read: " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file: only a file's bytes can be sent");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > limit) {
    return fail("The file is too large to send from the window: " + std::to_string(size) +
                " bytes, at most " + SizeText(limit));
  }
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("The file cannot be read: " + ErrnoText(errno));
    if (n == 0) break;  // it shrank meanwhile: what is there
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}
