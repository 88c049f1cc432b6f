#pragma once

#include <QComboBox>
#include <QSize>

class TForm1;

// The window's size as designed; it may be made larger, never smaller.
inline constexpr QSize kDesignSize{495, 302};

// Places the controls for the window's size. At the design size each stands where the design
// puts it; the extra width goes to the choosers, the text, the status and totals lines, the
// extra height to the text; the rows below the text keep their sizes and move down.
void PlaceControls(TForm1& form);

// An editable chooser whose field shows a text too long for it cut in the middle while it is
// not edited.
void CutInTheMiddle(QComboBox* box);
// A chooser whose tooltip holds its whole text, however narrow the field. (The device choosers'
// lists widen themselves to their longest item.)
void ShowWholeText(QComboBox* box);
