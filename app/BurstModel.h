#pragma once

#include <QAbstractTableModel>
#include <deque>
#include <vector>

#include "LinkWatch.h"

// The link monitor's table: the latest bursts, oldest first, at most `keep` of them. New ones
// come in batches at the end; the oldest leave from the top. An answer the link receives in
// pieces is one row: each piece after the first is added to it.
class TBurstModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum TColumn { Number, Time, Port, Way, Length, Hex, Text, What, Columns };
  // A cell shows this many bytes at most; the tooltip and a saved file have all that was kept.
  static constexpr std::size_t kShownBytes = 48;

  explicit TBurstModel(std::size_t keep = TLinkWatch::kKeep, QObject* parent = nullptr);

  void Append(std::vector<TBurst> bursts);
  void Clear();
  const TBurst& At(int row) const { return bursts_[static_cast<std::size_t>(row)]; }

  // One burst as a line of text, tab-separated: local time with the date, ms and offset, port,
  // direction, length, hex, printable text, what it is.
  static QString Line(const TBurst& burst);
  static QString HeaderLine();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  std::deque<TBurst> bursts_;
  std::size_t keep_;
};
