#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>

#include "SingleJobs.h"

enum class TSendKind { File, Hex };

// What the operator chose to send, and where.
struct TSendChoice {
  TJobPort port = TJobPort::Com;
  QString text;  // the file's path, or the hex pairs as written
};

// "Send file" and "Send hex": the port, and the file or the hex pairs, from a list of the
// latest ones or written anew. A bad hex digit keeps the dialog open, saying where it is.
class TSendDialog : public QDialog {
  Q_OBJECT

 public:
  TSendDialog(TSendKind kind, TJobPort port, const QString& serialName, const QString& parallelName,
              const QStringList& history, QWidget* parent = nullptr);
  TSendChoice Choice() const;
  void accept() override;

  QRadioButton* Serial;
  QRadioButton* Parallel;
  QComboBox* Entry;               // the path or the hex pairs, with the history as its list
  QPushButton* Browse = nullptr;  // a file dialog (files only)
  QLabel* Error;                  // why the entry cannot be sent; hidden when it can

 private:
  TSendKind kind_;
};
