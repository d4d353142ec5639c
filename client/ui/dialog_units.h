#pragma once
// Dialog units to pixels, as the original platform converts its dialog
// templates: from the dialog font's average character width and height, a
// horizontal unit being a quarter of the width and a vertical unit an eighth
// of the height, each product rounded to the nearest pixel.
//
// The dialog font "ＭＳ Ｐゴシック" 9 pt is stood in for by IPAPGothic 9 pt at
// 96 dpi (12 px). Its average width is taken the way the original platform
// takes it: the advance of "A".."Z" "a".."z" over 26, plus 1, halved (7 px);
// its height is the font's height (13 px). The font's own averageCharWidth
// (6 px) would cut off nearly every label of the templates.
//
// The .ui forms in client/ui/forms/ carry the converted pixel geometry; they are
// written by client/tools/make_forms.cpp, which holds the templates in dialog
// units and measures the font with MeasureDialogFont().
#include <QFont>

namespace orlenda {

struct DialogUnits {
  int avgWidth = 7;
  int avgHeight = 13;

  static int MulDiv(int value, int mul, int div) {
    const long long p = static_cast<long long>(value) * mul;
    return static_cast<int>(p >= 0 ? (p + div / 2) / div : -((-p + div / 2) / div));
  }
  int X(int dlu) const { return MulDiv(dlu, avgWidth, 4); }
  int Y(int dlu) const { return MulDiv(dlu, avgHeight, 8); }
};

// IPAPGothic at 12 px, the dialog font of every Orlenda dialog. Pixels rather
// than points, so that the converted geometry holds whatever dpi the screen
// reports.
QFont DialogFont();

// The dialog font's units (needs a QGuiApplication).
DialogUnits MeasureDialogFont();

}  // namespace orlenda
