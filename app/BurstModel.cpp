#include "BurstModel.h"

#include <QDateTime>
#include <chrono>

#include "CodeSet.h"
#include "PrinterStatus.h"

namespace {

QDateTime LocalTime(const TBurst& burst) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(burst.time.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count());
}

QString WayText(TBurstWay way) {
  return way == TBurstWay::Sent ? QStringLiteral("sent") : QStringLiteral("received");
}

// The kept bytes, or their first `most`, with a mark where bytes are not shown.
QString Shown(const TBurst& burst, std::size_t most, bool hex) {
  const std::string_view kept = std::string_view(burst.bytes).substr(0, most);
  QString text = QString::fromStdString(hex ? HexBytes(kept) : BurstText(kept));
  if (kept.size() < burst.length) text += QStringLiteral(" …");
  return text;
}

}  // namespace

TBurstModel::TBurstModel(std::size_t keep, QObject* parent)
    : QAbstractTableModel(parent), keep_(keep) {}

void TBurstModel::Append(std::vector<TBurst> bursts) {
  if (bursts.empty()) return;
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
  if (role == Qt::ToolTipRole && (index.column() == Hex || index.column() == Text)) {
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
  if (b.bytes.size() < b.length) hex += QStringLiteral(" ...");
  return LocalTime(b).toString(Qt::ISODateWithMs) + u'\t' + FromCodeSet(b.port) + u'\t' +
         WayText(b.way) + u'\t' + QString::number(b.length) + u'\t' + hex + u'\t' +
         QString::fromStdString(BurstText(b.bytes)) + u'\t' + QString::fromStdString(b.what);
}
