/*
 * Parses whole numbers and baud rates from text, draws small icons in code, and implements the
 * custom widgets: a button whose kind picks its picture, a spin field that reads its value
 * straight from its text, a printer state mark, and a status label that wraps and elides.
 * ParseDigits underlies all the parsers, and TSpinEdit reads its text through ReadSpinNumber.
 * WrappedLines builds on Plain, Wrap, Head, Tail and the binary search Largest. TStatusLabel
 * caches the result of WrappedLines and lays the text out again only when its text, width or font
 * changes.
 */
#include "Controls.h"

#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextLayout>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Decimal digits with an optional sign, the whole text. A value beyond 32 bits is kept just
// past the 32-bit range, so that callers can tell it apart without any overflow.
std::optional<std::int64_t> ParseDigits(QStringView text) {
  // Each digit step is capped at kBeyond, so value * 10 stays far inside 64 bits. Negated, kBeyond
  // is INT32_MIN - 1, so "-99999999999" reads as -2147483649 and still falls outside the 32-bit
  // range.
  constexpr std::int64_t kBeyond = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
  qsizetype i = 0;
  bool negative = false;
  // A lone sign or an empty text reaches the size check below and is rejected.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    // Any other character, a space included, rejects the whole text rather than ending the number.
    if (c < u'0' || c > u'9') return std::nullopt;
    value = std::min(value * 10 + (c - u'0'), kBeyond);
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int32_t> ParseWholeNumber(QStringView text) {
  const std::optional<std::int64_t> value = ParseDigits(text);
  // The capped value from ParseDigits is rejected here rather than wrapped round.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int32_t> ParseBaud(QStringView text) {
  const std::optional<std::int32_t> baud = ParseWholeNumber(text);
  // For example, "49" and "4000001" are rejected, while "50" and "4000000" pass.
  if (!baud || *baud < kMinBaud || *baud > kMaxBaud) return std::nullopt;
  return baud;
}

std::int32_t ReadSpinNumber(QStringView text, std::int32_t fallback) {
  const std::optional<std::int64_t> value = ParseDigits(text);
  if (!value) return fallback;
  // Unlike ParseWholeNumber, this clamps instead of rejecting: "99999999999" reads as 2147483647.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      *value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// ---- pictures ----

namespace {

constexpr int kGlyph = 18;

QImage BlankGlyph() {
  // Premultiplied ARGB filled with transparent, so every pixel left unpainted stays see-through
  // behind the button text.
  QImage image(kGlyph, kGlyph, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

QIcon IconOf(const QImage& normal) { return QIcon(QPixmap::fromImage(normal)); }

// Two arcs chasing each other round a circle, each ending in an arrow head.
QPainterPath ArrowsPath() {
  QPainterPath path;
  // The ring is centred at (9, 9), so the outer radius of 7.5 keeps the arrows within 1.5 pixels
  // of each edge of the 18-pixel glyph.
  const QRectF ring(3.5, 3.5, 11, 11);
  const QPointF centre = ring.center();
  const double outer = 7.5, inner = 3.5;
  for (int half = 0; half < 2; ++half) {
    // The first arc covers 100° to 220° and the second 280° to 400°, half a turn apart.
    const double start = 100 + 180 * half;  // degrees, counter-clockwise from 3 o'clock
    const double span = 120;
    QPainterPath arc;
    arc.arcMoveTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer), start);
    arc.arcTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer), start, span);
    // The negative span runs back along the inner circle, which closes each arc into a band 4
    // pixels thick.
    arc.arcTo(QRectF(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner), start + span,
              -span);
    arc.closeSubpath();
    path.addPath(arc);
    // The head sits at the end of the arc and points on round the circle.
    const double end = qDegreesToRadians(start + span);
    const QPointF radial(std::cos(end), -std::sin(end));
    // Both vectors are in screen coordinates with y pointing down, hence the negated sines;
    // `ahead` is the tangent toward increasing angle.
    const QPointF ahead(-std::sin(end), -std::cos(end));
    const double mid = (outer + inner) / 2;
    const QPointF base = centre + radial * mid;
    QPolygonF head;
    // The triangle's base reaches 4 pixels to either side of the band's midline, wider than the
    // band, and its tip lies 4 pixels ahead.
    head << base + radial * 4.0 << base + ahead * 4.0 << base - radial * 4.0;
    path.addPolygon(head);
    path.closeSubpath();
  }
  // Merging the bands and heads into one outline means the pen traces only the outer edge, with no
  // seam where a head meets its arc.
  return path.simplified();
}

}  // namespace

QIcon ArrowsIcon() {
  const QPainterPath shape = ArrowsPath();
  QImage normal = BlankGlyph();
  {
    QPainter p(&normal);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 96, 0), 1));
    p.setBrush(QColor(0, 176, 0));
    p.drawPath(shape);
  }
  // Disabled: the shape in grey with a white copy one pixel down and right, as if embossed.
  QImage disabled = BlankGlyph();
  {
    QPainter p(&disabled);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The white copy is painted first, so the grey shape covers it except along the offset edge.
    p.drawPath(shape.translated(1, 1));
    p.setBrush(QColor(128, 128, 128));
    p.drawPath(shape);
  }
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(normal), QIcon::Normal);
  icon.addPixmap(QPixmap::fromImage(disabled), QIcon::Disabled);
  return icon;
}

QIcon StockIcon(TBitBtn::Kind kind) {
  QImage image = BlankGlyph();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  switch (kind) {
    case TBitBtn::bkAll: {  // two green check marks, one behind the other
      QPen pen(QColor(0, 128, 0), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(pen);
      // The second tick is the first one shifted 5 pixels to the right.
      for (const double dx : {0.0, 5.0}) {
        QPolygonF tick;
        tick << QPointF(1.5 + dx, 9) << QPointF(4.5 + dx, 13) << QPointF(11 + dx, 4);
        p.drawPolyline(tick);
      }
      break;
    }
    case TBitBtn::bkCancel: {  // a red cross
      p.setPen(QPen(QColor(200, 0, 0), 2.6, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(4, 4), QPointF(14, 14));
      p.drawLine(QPointF(14, 4), QPointF(4, 14));
      break;
    }
    case TBitBtn::bkClose: {  // a door standing open in its frame
      p.setPen(QPen(QColor(64, 64, 64), 1));
      p.setBrush(QColor(255, 255, 255));
      p.drawRect(QRectF(5.5, 1.5, 9, 15));  // the frame and the light behind it
      QPolygonF door;
      door << QPointF(5.5, 1.5) << QPointF(10.5, 3.5) << QPointF(10.5, 17.5) << QPointF(5.5, 16.5);
      p.setBrush(QColor(160, 96, 32));
      p.drawPolygon(door);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(240, 200, 0));
      p.drawEllipse(QPointF(9.2, 10), 0.9, 0.9);  // the knob
      break;
    }
    case TBitBtn::bkCustom:
      // A custom button has no stock picture; its glyph is chosen in UpdateIcon.
      return QIcon();
  }
  // Painting is ended before the image is turned into a pixmap.
  p.end();
  return IconOf(image);
}

// ---- TBitBtn ----

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent) {
  setIconSize(QSize(kGlyph, kGlyph));
  setAutoDefault(false);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Other connections to clicked still receive the click; this connection only adds the close.
    if (kind_ == bkClose) window()->close();
  });
}

void TBitBtn::setKind(Kind kind) {
  // Setting the same kind again neither rebuilds the icon nor emits kindChanged.
  if (kind == kind_) return;
  kind_ = kind;
  UpdateIcon();
  emit kindChanged(kind);
}

void TBitBtn::setGlyph(Glyph glyph) {
  glyph_ = glyph;
  UpdateIcon();
}

void TBitBtn::UpdateIcon() {
  // A stock kind ignores glyph_, so setGlyph shows a picture only on a bkCustom button.
  if (kind_ != bkCustom) {
    setIcon(StockIcon(kind_));
  } else {
    setIcon(glyph_ == glArrows ? ArrowsIcon() : QIcon());
  }
}

// ---- TSpinEdit ----

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  // Every text change, whether typed or made by setValue, passes through TextEdited.
  connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::TextEdited);
  // Starting from the first reading means the signal fires only on a real change; empty text reads
  // as minimum_.
  reported_ = value();
}

// The value is never stored; it is read from the text each time, and a text that is not a number
// gives minimum_ unclamped.
int TSpinEdit::value() const { return ReadSpinNumber(lineEdit()->text(), minimum_); }

int TSpinEdit::Clamp(std::int64_t value) const {
  return static_cast<int>(std::clamp<std::int64_t>(value, minimum_, maximum_));
}

void TSpinEdit::setValue(int value) { lineEdit()->setText(QString::number(Clamp(value))); }

void TSpinEdit::stepBy(int steps) {
  // The sum is widened to 64 bits, so stepping up from INT32_MAX cannot overflow before Clamp.
  setValue(Clamp(std::int64_t{value()} + steps));
  selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
  // The arrows stay enabled at the bounds; Clamp just keeps the value where it is.
  return StepUpEnabled | StepDownEnabled;
}

// Any text may stand in the field; what is not a whole number reads as the minimum.
QValidator::State TSpinEdit::validate(QString&, int&) const { return QValidator::Acceptable; }

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
  QAbstractSpinBox::focusOutEvent(event);
  // A context menu of the field is not leaving it.
  if (event->reason() == Qt::PopupFocusReason) return;
  const int v = value();
  // With the default maximum of 999999, a text of "1234567" becomes "999999" here. A text such as
  // "abc" reads as the minimum, which is in range, so it is left as typed.
  if (v != Clamp(v)) setValue(v);
}

void TSpinEdit::TextEdited() {
  const int v = value();
  // "5" edited to "05" reads the same, so no signal is emitted.
  if (v == reported_) return;
  reported_ = v;
  emit valueChanged(v);
}

TStateIndicator::TStateIndicator(const QString& side, const QString& mark, QWidget* parent)
    : QLabel(parent), side_(side), mark_(mark) {
  // Tab focus lets keyboard users reach the mark and ask with Enter or Space.
  setFocusPolicy(Qt::TabFocus);
  setTextFormat(Qt::RichText);
  setAccessibleName(side_ + QStringLiteral(" printer"));
  hide();
}

void TStateIndicator::Show(const QString& word, const QString& details) {
  if (word.isEmpty()) {
    hide();
    return;
  }
  // Green when it prints, amber for what needs seeing to soon, red when it stops, grey unknown.
  QString colour = QStringLiteral("#2e7d32");
  if (word == QLatin1String("paper out") || word == QLatin1String("cover open") ||
      word == QLatin1String("off line")) {
    colour = QStringLiteral("#c62828");
  } else if (word == QLatin1String("paper near end") || word == QLatin1String("drawer open")) {
    colour = QStringLiteral("#ef6c00");
  } else if (word == QLatin1String("no answer") || word == QLatin1String("sent bytes")) {
    colour = QStringLiteral("#757575");
  }
  setText(QStringLiteral("<span style=\"color:#555555\">%1</span> <span style=\"color:%2\">"
                         "&#9679;</span> %3")
              .arg(mark_, colour, word));
  // The word and details shown in the tooltip are also given to a screen reader through the
  // accessible name and description.
  setToolTip(side_ + QStringLiteral(" printer: ") + word + QStringLiteral(". ") + details);
  setAccessibleName(side_ + QStringLiteral(" printer: ") + word);
  setAccessibleDescription(details);
  show();
}

void TStateIndicator::mouseDoubleClickEvent(QMouseEvent* event) {
  emit askRequested();
  // The event is accepted so the double click does not pass on to the parent.
  event->accept();
}

void TStateIndicator::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Space) {
    emit askRequested();
    event->accept();
    return;
  }
  // Keys other than these keep the usual label handling.
  QLabel::keyPressEvent(event);
}

// ---- TStatusLabel ----

namespace {

// Breaks as LF, trailing ones dropped.
QString Plain(const QString& text) {
  QString plain = text;
  // CR LF is replaced first so that it becomes one break, not two; a lone CR is then treated as a
  // break too. For example, "a\r\n\r\n" becomes "a".
  plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  plain.replace(u'\r', u'\n');
  while (plain.endsWith(u'\n')) plain.chop(1);
  return plain;
}

QStringList Wrap(const QString& plain, const QFont& font, int width) {
  QStringList lines;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Each paragraph is laid out on its own, so an LF always starts a new line.
  for (const QString& paragraph : plain.split(u'\n')) {
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // An empty paragraph still takes a row, so a blank line between paragraphs is kept.
    if (paragraph.isEmpty()) lines << QString();
  }
  return lines;
}

// `count` characters from the start or the end of `text`, never half a surrogate pair.
QString Head(const QString& text, qsizetype count) {
  // If the cut would leave half a surrogate pair, the count moves one character back to keep the
  // pair whole.
  if (count > 0 && count < text.size() && text[count - 1].isHighSurrogate()) --count;
  return text.left(count);
}
QString Tail(const QString& text, qsizetype count) {
  qsizetype from = text.size() - count;
  if (from > 0 && from < text.size() && text[from].isLowSurrogate()) ++from;
  return text.mid(from);
}

// The largest `count` in [0, most] for which `fits(count)` holds, `fits` holding below it.
template <typename Fits>
qsizetype Largest(qsizetype most, Fits fits) {
  // The search assumes fits(0) holds and treats most + 1 as failing; each probe moves one bound,
  // so this takes about log2(most) calls to Wrap.
  qsizetype yes = 0;
  qsizetype no = most + 1;
  while (no - yes > 1) {
    const qsizetype mid = (yes + no) / 2;
    (fits(mid) ? yes : no) = mid;
  }
  return yes;
}

}  // namespace

QStringList WrappedLines(const QString& text, const QFont& font, int width, int maxLines,
                         bool* elided) {
  const QString plain = Plain(text);
  QStringList lines = Wrap(plain, font, width);
  // elided is set before either return, so the caller learns of the cut on both paths.
  if (elided) *elided = lines.size() > maxLines;
  if (lines.size() <= maxLines) return lines;
  const auto fits = [&](const QString& shown) {
    return Wrap(shown, font, width).size() <= maxLines;
  };
  // An outcome on a line of its own after a print text (a batch's "data error") stays whole:
  // the text before it keeps its start.
  const qsizetype lastBreak = plain.lastIndexOf(u'\n');
  const QString outcome = plain.mid(lastBreak + 1);
  // This path needs a break to split on, room for two lines, and an outcome short enough to fit on
  // one line by itself.
  if (lastBreak >= 0 && maxLines > 1 && Wrap(outcome, font, width).size() == 1) {
    const QString body = plain.left(lastBreak);
    // The search finds the longest start of the text before the outcome that still fits together
    // with the ellipsis and the outcome.
    const qsizetype keep = Largest(body.size(), [&](qsizetype n) {
      return fits(Head(body, n) + u'\u2026' + u'\n' + outcome);
    });
    return Wrap(Head(body, keep) + u'\u2026' + u'\n' + outcome, font, width);
  }
  // Else as much of both ends as fits around the ellipsis.
  const qsizetype keep = Largest(plain.size() / 2, [&](qsizetype n) {
    return fits(Head(plain, n) + u'\u2026' + Tail(plain, n));
  });
  // Largest returns only a count, so the chosen text is wrapped again to get its lines.
  return Wrap(Head(plain, keep) + u'\u2026' + Tail(plain, keep), font, width);
}

TStatusLabel::TStatusLabel(QWidget* parent) : QLabel(parent) {}

const TStatusLabel::TLayout& TStatusLabel::Layout() const {
  const QString fontKey = font().key();
  // The cache is keyed on the text, the width and the font key, so a resize or a font change lays
  // the text out again.
  if (layout_.text != text() || layout_.width != width() || layout_.font != fontKey) {
    layout_.text = text();
    layout_.width = width();
    layout_.font = fontKey;
    layout_.lines = WrappedLines(text(), font(), width(), kMaxLines, &layout_.elided);
  }
  return layout_;
}

QStringList TStatusLabel::ShownLines() const { return Layout().lines; }

bool TStatusLabel::Elided() const { return Layout().elided; }

int TStatusLabel::LinesHeight() const {
  // Even empty text reserves the height of one line.
  return static_cast<int>(std::max<qsizetype>(1, Layout().lines.size())) * fontMetrics().height();
}

void TStatusLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  const QFontMetrics metrics = fontMetrics();
  // The first baseline sits at the ascent, and each following line is one font height lower,
  // always drawn from the left edge.
  int y = metrics.ascent();
  for (const QString& line : Layout().lines) {
    painter.drawText(0, y, line);
    y += metrics.height();
  }
}
