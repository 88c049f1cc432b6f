#pragma once

#include <QComboBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

// Tells when the operator has settled on the texts of a group of editable choosers, so that a
// port is not opened at every prefix of a name being typed: a choice from a list (or a text the
// program sets) counts at once, typed text once typing pauses, on Enter, or when the field
// loses the focus. `settled` then runs, unless the texts are still those it last ran with; then
// Enter, or the same texts typed again, runs `again` instead (a closed port opens again).
class TSettledEdit : public QObject {
 public:
  static constexpr int kPauseMs = 400;

  TSettledEdit(std::vector<QComboBox*> boxes, std::function<void()> settled, QObject* parent,
               std::function<void()> again = {});

  // The texts as they stand are acted on: called by whoever acts on them, also without a
  // settling (the window's first open, a replugged adapter).
  void Taken();
  // Takes the texts now if they changed: a serial job clicked while a name is being typed goes
  // to that name.
  void Settle();

 private:
  QStringList Texts() const;
  void Confirm(bool enter);

  std::vector<QComboBox*> boxes_;
  std::function<void()> settled_;
  std::function<void()> again_;
  bool retyped_ = false;  // keys went into the texts since they were taken
  QTimer pause_;
  QStringList taken_;
  bool typed_ = false;  // the next text change comes from a key, not from a list
};
