#include "FormLayout.h"

#include <algorithm>

#include "SoakLine.h"
#include "Unit1.h"

namespace {

// The serial chooser takes this share of the extra width; the parallel chooser the rest.
constexpr int kSerialShare = 3;
constexpr int kShares = 5;

void Place(QWidget* widget, int x, int y, int w, int h) { widget->setGeometry(x, y, w, h); }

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
  f.Indicator->move(280 + dx, 276 + dy);
  f.BitBtn2->move(376 + dx, 272 + dy);
  f.MonitorButton->move(409 + dx, 6);
}

void ShowWholeText(QComboBox* box) {
  box->setToolTip(box->currentText());
  QObject::connect(box, &QComboBox::editTextChanged, box,
                   [box](const QString& text) { box->setToolTip(text); });
}
