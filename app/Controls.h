#pragma once

#include <QAbstractSpinBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <optional>

// Decimal digits with an optional sign, the whole text, in 32-bit range; anything else (spaces
// included) is not a whole number.
std::optional<std::int32_t> ParseWholeNumber(QStringView text);
// The rates a serial port is opened at: below 50 a status answer takes seconds, above 4,000,000
// no UART goes. The window reports a rate outside them as it reports a text that is no number.
inline constexpr std::int32_t kMinBaud = 50, kMaxBaud = 4'000'000;
std::optional<std::int32_t> ParseBaud(QStringView text);
// A spin field's reading of its text: a whole number of any length as the nearest 32-bit value,
// anything else as `fallback`.
std::int32_t ReadSpinNumber(QStringView text, std::int32_t fallback);

// A push button with a stock kind and a picture beside its caption. The kind decides the
// picture and the button's role: bkCancel makes Esc click it (the window looks for such a
// button), bkClose closes the window instead of reporting a click.
class TBitBtn : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(Glyph glyph READ glyph WRITE setGlyph)

 public:
  enum Kind { bkCustom, bkAll, bkCancel, bkClose };
  Q_ENUM(Kind)
  // The picture of a bkCustom button.
  enum Glyph { glNone, glArrows };
  Q_ENUM(Glyph)

  explicit TBitBtn(QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  void setKind(Kind kind);
  Glyph glyph() const { return glyph_; }
  void setGlyph(Glyph glyph);
  // True while the kind is bkCancel: Esc in the window clicks this button.
  bool cancel() const { return kind_ == bkCancel; }

 signals:
  void kindChanged(TBitBtn::Kind kind);

 private:
  void UpdateIcon();

  Kind kind_ = bkCustom;
  Glyph glyph_ = glNone;
};

// The pictures, 18 x 18, drawn here rather than taken from any toolkit.
QIcon StockIcon(TBitBtn::Kind kind);
QIcon ArrowsIcon();  // two green circular arrows, with a grey embossed disabled image

// A spin field whose value is the whole number its text shows, even outside the range while
// it has the focus; the range applies when the focus leaves or an arrow steps. A text that is
// not a whole number reads as the minimum.
class TSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(int value READ value WRITE setValue NOTIFY valueChanged USER true)
  Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
  Q_PROPERTY(int maximum READ maximum WRITE setMaximum)

 public:
  explicit TSpinEdit(QWidget* parent = nullptr);

  int value() const;
  void setValue(int value);  // pulled into the range, then shown
  int minimum() const { return minimum_; }
  void setMinimum(int minimum) { minimum_ = minimum; }
  int maximum() const { return maximum_; }
  void setMaximum(int maximum) { maximum_ = maximum; }

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;

 signals:
  void valueChanged(int value);

 protected:
  StepEnabled stepEnabled() const override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int Clamp(std::int64_t value) const;
  void TextEdited();

  int minimum_ = 1;
  int maximum_ = 999999;
  int reported_ = 0;
};

// What the printer last said of itself, beside the status line: a coloured mark and a word
// ("ready", "paper out", ...), the raw bytes in the tooltip; a screen reader hears the same.
// Empty where the link cannot answer. A double click, or Enter or Space while it has the focus,
// asks the printer at once.
class TStateIndicator : public QLabel {
  Q_OBJECT

 public:
  // One per side: `side` ("Serial") names it for a screen reader and in its tooltip, `mark`
  // ("COM") before its word on the screen.
  TStateIndicator(const QString& side, const QString& mark, QWidget* parent = nullptr);
  // `word` empty hides the mark; `details` is the tooltip.
  void Show(const QString& word, const QString& details);

 signals:
  void askRequested();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString side_, mark_;
};

// The lines `text` takes in `font` at `width` pixels, wrapped at words (anywhere in a word too
// long for a line), CR LF and LF as breaks, a trailing break dropped. More than `maxLines`
// lose the middle of the text to an ellipsis: its start and its end (the outcome, after a
// print text of any length) stay in view; `elided` (may be null) tells whether they did.
QStringList WrappedLines(const QString& text, const QFont& font, int width, int maxLines,
                         bool* elided = nullptr);

// The status line. Its text stays as set, whole: that is what a screen reader hears as its
// name. It is drawn in the lines of WrappedLines, within the label's width.
class TStatusLabel : public QLabel {
  Q_OBJECT

 public:
  static constexpr int kMaxLines = 2;

  explicit TStatusLabel(QWidget* parent = nullptr);
  // The lines drawn, and whether some of the text is left out of them.
  QStringList ShownLines() const;
  bool Elided() const;
  // The height the shown lines take.
  int LinesHeight() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // A batch shows a new status every frame: the lines are laid out once per text.
  struct TLayout {
    QString text;
    int width = -1;
    QString font;
    QStringList lines;
    bool elided = false;
  };
  const TLayout& Layout() const;
  mutable TLayout layout_;
};
