/*
 * Keeps the link monitor's bursts as a Qt table, oldest first and capped at `keep` rows, and turns
 * each burst into cell text and into a saved line. Append first folds the later pieces of a status
 * answer into the row they continue, whether that row is in the incoming batch or is already the
 * model's last. It then drops rows from the top and inserts at the end, sending the matching model
 * signals. Cells cut the bytes at kShownBytes, while tooltips and Line use every kept byte.
 * HeaderLine and Line share one column order, which has no number column.
 */
#include "BurstModel.h"

#include <QDateTime>
#include <chrono>
#include <string_view>

#include "CodeSet.h"
#include "PrinterStatus.h"

namespace {

QDateTime LocalTime(const TBurst& burst) {
  // The cast truncates to whole milliseconds, so anything finer in the burst's time is dropped
  // before the local QDateTime is built.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(burst.time.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count());
}

QString WayText(TBurstWay way) {
  return way == TBurstWay::Sent ? QStringLiteral("sent") : QStringLiteral("received");
}

// The kept bytes, or their first `most`, with a mark where bytes are not shown.
QString Shown(const TBurst& burst, std::size_t most, bool hex) {
  // substr clamps, so a `most` past the kept bytes simply takes them all.
  const std::string_view kept = std::string_view(burst.bytes).substr(0, most);
  QString text = QString::fromStdString(hex ? HexBytes(kept) : BurstText(kept));
  // Compared with `length`, the burst's full size, so the mark also shows when fewer bytes were
  // kept than the burst had. For example, with length 100, 60 kept and most 48, the cell shows 48
  // bytes and the mark.
  if (kept.size() < burst.length) text += QStringLiteral(" …");
  return text;
}

constexpr std::string_view kPart = "status answer, part";

// An answer the link has placed only a part of so far: its next bytes belong to the same row.
bool Unfinished(const TBurst& b) {
  // Only the description tells: a received burst whose `what` ends in "status answer, part" waits
  // for more bytes.
  return b.way == TBurstWay::Received && std::string_view(b.what).ends_with(kPart);
}

// `next` continues the answer `row` began: its bytes go to that row, which then says what the
// whole answer is.
bool Continues(const TBurst& row, const TBurst& next) {
  // Append checks only against the latest row, so any other burst in between ends the merging.
  return Unfinished(row) && next.way == TBurstWay::Received && next.port == row.port &&
         next.what.find("answer") != std::string::npos;
}

void Merge(TBurst& row, TBurst&& next) {
  row.bytes += next.bytes;
  row.length += next.length;
  // What the row said before its unfinished answer, then what the next piece says of it.
  std::string what = row.what.substr(0, row.what.size() - kPart.size());
  // For example, "x, late status answer, part" becomes "x, late " once the part is cut, then "x,
  // ", then "x". A `what` of "late status answer, part" ends up empty.
  for (const std::string_view end : {"late ", ", "}) {
    if (what.ends_with(end)) what.resize(what.size() - end.size());
  }
  // The separator goes in only when both sides have text, so an emptied prefix gives just the next
  // piece's words.
  if (!what.empty() && !next.what.empty()) what += ", ";
  row.what = what + next.what;
}

}  // namespace

TBurstModel::TBurstModel(std::size_t keep, QObject* parent)
    : QAbstractTableModel(parent), keep_(keep) {}

void TBurstModel::Append(std::vector<TBurst> bursts) {
  // An answer that came in pieces (at 9600 baud, a byte at a time) is one row.
  std::vector<TBurst> rows;
  rows.reserve(bursts.size());
  // Set when the model's existing last row grew; no row is added for it, so views learn of it only
  // through dataChanged.
  bool lastChanged = false;
  for (TBurst& b : bursts) {
    // Once a row of this batch exists, later pieces join it; only the batch's first burst may join
    // the model's last row.
    if (!rows.empty() && Continues(rows.back(), b)) {
      Merge(rows.back(), std::move(b));
    } else if (rows.empty() && !bursts_.empty() && Continues(bursts_.back(), b)) {
      Merge(bursts_.back(), std::move(b));
      lastChanged = true;
    } else {
      rows.push_back(std::move(b));
    }
  }
  if (lastChanged) {
    const int last = static_cast<int>(bursts_.size()) - 1;
    // Sent before any rows leave, so `last` still names the row that grew.
    emit dataChanged(index(last, 0), index(last, Columns - 1));
  }
  // The merged rows replace the batch; it is empty when every piece joined the last row.
  bursts = std::move(rows);
  if (bursts.empty()) return;
  // A batch of at least `keep` rows replaces everything, with a reset, and only its last `keep`
  // stay. For example, keep 1000 and a batch of 1500 keep batch rows 500 to 1499. With keep 0 the
  // model ends up empty.
  if (bursts.size() >= keep_) {
    beginResetModel();
    bursts_.clear();
    for (auto it = bursts.end() - static_cast<std::ptrdiff_t>(keep_); it != bursts.end(); ++it)
      bursts_.push_back(std::move(*it));
    endResetModel();
    return;
  }
  const std::size_t total = bursts_.size() + bursts.size();
  if (total > keep_) {
    // For example, keep 1000, 990 held and 20 new give total 1010, so rows 0 to 9 leave and the
    // new rows land at 980 to 999. Since the batch is smaller than `keep`, `leaving` is always
    // less than the rows held.
    const auto leaving = static_cast<int>(total - keep_);
    beginRemoveRows({}, 0, leaving - 1);
    bursts_.erase(bursts_.begin(), bursts_.begin() + leaving);
    endRemoveRows();
  }
  const int first = static_cast<int>(bursts_.size());
  beginInsertRows({}, first, first + static_cast<int>(bursts.size()) - 1);
  for (TBurst& burst : bursts) bursts_.push_back(std::move(burst));
  endInsertRows();
}

void TBurstModel::Clear() {
  beginResetModel();
  bursts_.clear();
  endResetModel();
}

int TBurstModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(bursts_.size());
}

int TBurstModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : Columns;
}

QVariant TBurstModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TBurst& b = At(index.row());
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case Number:
        return QString::number(b.number);
      case Time:
        return LocalTime(b).toString(QStringLiteral("HH:mm:ss.zzz"));
      case Port:
        return FromCodeSet(b.port);
      case Way:
        return WayText(b.way);
      case Length:
        return QString::number(b.length);
      case Hex:
        return Shown(b, kShownBytes, true);
      case Text:
        return Shown(b, kShownBytes, false);
      case What:
        return QString::fromStdString(b.what);
      default:
        return {};
    }
  }
  // The Port tooltip gives the same text as the cell.
  if (role == Qt::ToolTipRole && index.column() == Port) return FromCodeSet(b.port);
  if (role == Qt::ToolTipRole && (index.column() == Hex || index.column() == Text)) {
    // All kept bytes; if the burst was longer than what was kept, Shown adds the mark and the
    // counts follow on a new line.
    QString tip = Shown(b, b.bytes.size(), index.column() == Hex);
    if (b.bytes.size() < b.length)
      tip += QStringLiteral("\n(the first %1 of %2 bytes)").arg(b.bytes.size()).arg(b.length);
    return tip;
  }
  if (role == Qt::TextAlignmentRole && (index.column() == Number || index.column() == Length))
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant TBurstModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kNames[Columns] = {"#",      "Time", "Port", "Direction",
                                              "Length", "Hex",  "Text", "What"};
  return section >= 0 && section < Columns ? QString::fromLatin1(kNames[section]) : QVariant();
}

QString TBurstModel::HeaderLine() {
  return QStringLiteral("time\tport\tdirection\tlength\thex\ttext\twhat");
}

QString TBurstModel::Line(const TBurst& b) {
  QString hex = QString::fromStdString(HexBytes(b.bytes));
  // Unlike a cell, the file's hex is never cut at kShownBytes; the ASCII "..." marks only bytes
  // that were not kept.
  if (b.bytes.size() < b.length) hex += QStringLiteral(" ...");
  // With the offset: a file read elsewhere, or after a clock change, still places each burst.
  const QDateTime local = LocalTime(b);
  // Converting to its own offset makes the ISO text end in the +hh:mm offset instead of carrying
  // no zone.
  return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs) + u'\t' +
         FromCodeSet(b.port) + u'\t' + WayText(b.way) + u'\t' + QString::number(b.length) + u'\t' +
         hex + u'\t' + QString::fromStdString(BurstText(b.bytes)) + u'\t' +
         QString::fromStdString(b.what);
}
