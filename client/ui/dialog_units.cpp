/*
 * Supplies the dialog font and its measured units.
 */
#include "dialog_units.h"

#include <QFontMetrics>
#include <QString>

namespace orlenda {

QFont DialogFont() {
  QFont font(QStringLiteral("IPAPGothic"));
  font.setPixelSize(12);  // 9 pt at 96 dpi
  return font;
}

DialogUnits MeasureDialogFont() {
  const QFontMetrics metrics(DialogFont());
  const int letters =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogUnits units;
  // Both divisions drop the remainder: an advance of 338 to 389 px gives 7, and 390 gives 8.
  units.avgWidth = (letters / 26 + 1) / 2;
  units.avgHeight = metrics.height();
  return units;
}

}  // namespace orlenda
