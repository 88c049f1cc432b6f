#include "FormLayout.h"

#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

#include "SoakLine.h"
#include "Unit1.h"

namespace {

// The serial chooser takes this share of the extra width; the parallel chooser the rest.
constexpr int kSerialShare = 3;
constexpr int kShares = 5;

void Place(QWidget* widget, int x, int y, int w, int h) { widget->setGeometry(x, y, w, h); }

// Paints a chooser's field that, while not being edited, holds a name too long for it: cut in
// the middle, "/dev/serial/by-id/usb-…-if00-port0" tells more than its start or its tail alone.
// A filter, not a field of its own: the field keeps its place in the tab order and its
// connections.
class TMiddleCut : public QObject {
 public:
  explicit TMiddleCut(QLineEdit* edit) : QObject(edit), edit_(edit) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != edit_ || event->type() != QEvent::Paint || edit_->hasFocus()) return false;
    QStyleOptionFrame option;
    option.initFrom(edit_);
    option.lineWidth = edit_->hasFrame() ? edit_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth,
                                                                       &option, edit_)
                                         : 0;
    const QRect contents = edit_->style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, edit_)
                               .marginsRemoved(edit_->textMargins())
                               .adjusted(kMargin, 0, -kMargin, 0);
    const QFontMetrics metrics = edit_->fontMetrics();
    if (metrics.horizontalAdvance(edit_->text()) <= contents.width()) return false;
    QPainter p(edit_);
    edit_->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &p, edit_);
    p.setPen(edit_->palette().color(edit_->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                    QPalette::Text));
    p.drawText(contents, Qt::AlignLeft | Qt::AlignVCenter,
               metrics.elidedText(edit_->text(), Qt::ElideMiddle, contents.width()));
    return true;
  }

 private:
  static constexpr int kMargin = 2;  // QLineEdit's own space each side of its text
  QLineEdit* edit_;
};

}  // namespace

void PlaceControls(TForm1& f) {
  const int dx = std::max(0, f.width() - kDesignSize.width());
  const int dy = std::max(0, f.height() - kDesignSize.height());
  const int serial = dx * kSerialShare / kShares;
  const int parallel = dx - serial;

  Place(f.Label4, 136 + dx / 2, 8, 209, 19);
  Place(f.GroupBox1, 8, 32, 481 + dx, 49);
  Place(f.ComboBox1, 48, 20, 57 + serial, 20);
  Place(f.ComboBox2, 112 + serial, 20, 73, 20);
  Place(f.LineButton, 190 + serial, 20, 72, 20);
  Place(f.Label6, 272 + serial, 24, 78, 12);
  Place(f.ComboBox3, 360 + serial, 20, 57 + parallel, 20);
  Place(f.GroupBox2, 8, 88, 481 + dx, 57 + dy);
  Place(f.Memo1, 2, 14, 477 + dx, 41 + dy);
  f.GroupBox4->move(8, 152 + dy);
  f.GroupBox3->move(224, 152 + dy);
  Place(f.SoakLine, 8, 259 + dy, 479 + dx, 12);
  Place(f.Label1, 8, 272 + dy, 268 + dx, f.Label1->height());
  f.Indicator->move(280 + dx, 272 + dy);
  f.LptIndicator->move(280 + dx, 286 + dy);
  f.BitBtn2->move(376 + dx, 272 + dy);
  f.MonitorButton->move(409 + dx, 6);
  f.PlanButton->move(351 + dx, 6);
}

void CutInTheMiddle(QComboBox* box) {
  box->lineEdit()->installEventFilter(new TMiddleCut(box->lineEdit()));
}

void ShowWholeText(QComboBox* box) {
  box->setToolTip(box->currentText());
  QObject::connect(box, &QComboBox::editTextChanged, box,
                   [box](const QString& text) { box->setToolTip(text); });
}
