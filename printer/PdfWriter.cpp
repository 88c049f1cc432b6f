/*
 * Turns receipt roll items into a PDF with one page per cut and writes it so that the same
 * receipts always give the same bytes. TPdfPages collects items and starts a new page after each
 * cut. WritePdf draws the non-empty pages into memory with Qt, zeroes the dates and ID Qt stamps
 * in, and moves the finished file into place through a ".part" file. TPdfWriter listens to the
 * engine, keeps up to kMaxItems items, and rewrites the whole file at the end of each job that
 * added something.
 */
#include "PdfWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>

#include "IoError.h"
#include "UniqueFd.h"

// A cut is kept on the page it ends and then opens an empty page, so a roll that ends with a cut
// leaves a trailing empty page, which WritePdf skips.
void TPdfPages::Add(TRollItem item) {
  if (pages.empty()) pages.emplace_back();
  const bool cut = item.kind == TRollItem::TKind::Cut;
  pages.back().push_back(std::move(item));
  if (cut) pages.emplace_back();
}

namespace {

// Qt stamps the time and a random ID into every file: held to fixed values of the same length,
// so that the cross-reference table's offsets stay right.
void FixDatesAndId(QByteArray& pdf) {
  static const QRegularExpression dates(QStringLiteral(R"(/(CreationDate|ModDate) ?\(D:[^)]*\))"));
  static const QRegularExpression id(
      QStringLiteral(R"(/ID ?\[ ?<[0-9A-Fa-f]*> ?<[0-9A-Fa-f]*> ?\])"));
  const auto hold = [&](const QRegularExpression& re, const auto& replace) {
    // Latin-1 maps each byte to one character and back, so binary streams survive the round trip
    // unchanged.
    QString text = QString::fromLatin1(pdf);
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
      const auto match = it.next();
      QString fixed = match.captured(0);
      replace(fixed);
      // The replacement is as long as the match, so the offsets of later matches in the iterator
      // stay valid.
      text.replace(match.capturedStart(0), match.capturedLength(0), fixed);
    }
    pdf = text.toLatin1();
  };
  hold(dates, [](QString& s) {
    // The index just past "D:", where the year's first digit is.
    const int from = static_cast<int>(s.indexOf(QStringLiteral("D:"))) + 2;
    for (int i = from; i < s.size() && s[i] != ')'; ++i) {
      // Only digits change, one for one: the first four become "2000" and every later digit
      // becomes 0.
      if (s[i].isDigit()) s[i] = QLatin1Char(i - from < 4 ? "2000"[i - from] : '0');
    }
    // Month and day 01, not 00.
    if (from + 5 < s.size()) s[from + 5] = QLatin1Char('1');
    if (from + 7 < s.size()) s[from + 7] = QLatin1Char('1');
  });
  // Each hex digit inside the angle brackets becomes 0; brackets and spaces stay, so the length is
  // kept.
  hold(id, [](QString& s) {
    bool inHex = false;
    for (QChar& c : s) {
      if (c == QLatin1Char('<'))
        inHex = true;
      else if (c == QLatin1Char('>'))
        inHex = false;
      else if (inHex)
        c = QLatin1Char('0');
    }
  });
}

}  // namespace

// The PDF is built in memory, and the inner scope closes the painter, writer and buffer before the
// bytes are patched and written out.
bool WritePdf(const std::string& path, const TPdfPages& pages, int paperDots, int dpi,
              std::string& error) {
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter pdf(&buffer);
    pdf.setCreator(QStringLiteral("vantrel-virtual-printer"));
    pdf.setTitle(QStringLiteral("Receipts"));
    pdf.setResolution(dpi);
    pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
    const int width = paperDots + 2 * kPaperMargin;
    // Page sizes are given in points: at 203 dpi, a width of 203 dots is 72 points, which is one
    // inch.
    const auto pageSize = [&](int height) {
      return QPageSize(QSizeF(width * 72.0 / dpi, height * 72.0 / dpi), QPageSize::Point, QString(),
                       QPageSize::ExactMatch);
    };
    std::vector<const std::vector<TRollItem>*> kept;
    for (const auto& page : pages.pages) {
      if (!page.empty()) kept.push_back(&page);
    }
    if (kept.empty()) {
      // With no non-empty page, one blank page two margins tall is still written, so the file is a
      // valid PDF.
      pdf.setPageSize(pageSize(2 * kPaperMargin));
      QPainter p(&pdf);  // one blank page: nothing was printed
    } else {
      QPainter p;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        int height = 2 * kPaperMargin;
        for (const TRollItem& item : *kept[i]) height += item.height;
        // A PDF page is at most 200 inches long.
        height = std::min(height, 200 * dpi);
        pdf.setPageSize(pageSize(height));
        // The first page takes the size set before begin(); each later page needs its size set
        // before newPage().
        if (i == 0) {
          if (!p.begin(&pdf)) {
            error = "Qt's PDF writer did not start";
            return false;
          }
        } else {
          pdf.newPage();
        }
        int y = kPaperMargin;
        for (const TRollItem& item : *kept[i]) {
          // Items that start past the capped page height are not drawn.
          if (y >= height) break;
          PaintItem(p, item, kPaperMargin, y, paperDots);
          y += item.height;
        }
      }
      p.end();
    }
  }
  FixDatesAndId(bytes);
  // Written beside the file and renamed over it: a reader never sees half a PDF.
  const std::string part = path + ".part";
  TUniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    error = TIoError(errno, "cannot write " + part).what();
    return false;
  }
  for (qsizetype at = 0; at < bytes.size();) {
    const ssize_t n =
        ::write(fd.Get(), bytes.constData() + at, static_cast<std::size_t>(bytes.size() - at));
    // An interrupted write is retried; a write of zero bytes is reported as ENOSPC so that the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = TIoError(n < 0 ? errno : ENOSPC, "cannot write " + part).what();
      ::unlink(part.c_str());
      return false;
    }
    at += n;
  }
  fd.Reset();
  if (::rename(part.c_str(), path.c_str()) != 0) {
    error = TIoError(errno, "cannot write " + path).what();
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

// Opened without O_TRUNC: an existing file stays as it is until the first Write.
TPdfWriter::TPdfWriter(std::string path, int paperDots, int dpi, TUnsupportedMode unsupported)
    : path_(std::move(path)), paperDots_(paperDots), dpi_(dpi), unsupported_(unsupported) {
  // Found out now, not after the first job.
  TUniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    const int err = errno;
    throw TIoError(err, "cannot write " + path_);
  }
}

TPdfWriter::~TPdfWriter() {
  // Also writes when nothing was ever added, so the file then holds a single blank page.
  if (dirty_ || pages_.Empty()) Write();
}

void TPdfWriter::OnEvent(TEndpointKind, const escpos::TEvent& event) {
  // Past kMaxItems, events are only counted, and Write reports the count on the last page.
  if (items_ >= kMaxItems) {
    ++dropped_;
    return;
  }
  ++items_;
  pages_.Add(MakeRollItem(event, unsupported_));
  dirty_ = true;
}

void TPdfWriter::OnJob(TEndpointKind, bool start) {
  // Rewrites only at the end of a job that added items.
  if (!start && dirty_) Write();
}

bool TPdfWriter::Write() {
  dirty_ = false;
  // The note about dropped items goes on a copy, so it is never added twice to pages_.
  TPdfPages pages = pages_;
  if (dropped_ > 0) {
    escpos::TEvent note;
    note.kind = escpos::TEventKind::Unknown;
    TRollItem item = MakeRollItem(note);
    item.text = QStringLiteral("... and %1 more not drawn").arg(dropped_);
    pages.Add(item);
  }
  std::string error;
  if (WritePdf(path_, pages, paperDots_, dpi_, error)) return true;
  std::fprintf(stderr, "vantrel-virtual-printer: %s\n", error.c_str());
  return false;
}
