/*
 * Fills the dialog once, in its constructor, from a count and a text in which the character at
 * position i stands for terminal i.
 */
#include "abnormal_id_dialog.h"

#include "dialog_units.h"
#include "ui_abnormal_id_dialog.h"

namespace orlenda {

// Numbers count from 0: a count of 2 with "01011" lists terminals 1 and 3 and stops there.
QStringList AbnormalTerminalItems(int32_t count, const QString& dumpText) {
  QStringList items;
  int32_t remaining = count;
  for (qsizetype i = 0; remaining != 0 && i < 512 && i < dumpText.size(); ++i) {
    if (dumpText[i] == u'1') {
      items << QString::fromUtf8("ターミナル %1").arg(i);
      --remaining;
    }
  }
  return items;
}

AbnormalIdDialog::AbnormalIdDialog(int32_t abnormalCount, const QString& dumpText, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::AbnormalIdDialog>()),
      dumpText_(dumpText),
      abnormalCount_(abnormalCount) {
  ui_->setupUi(this);
  setFont(DialogFont());
  connect(ui_->okButton, &QPushButton::clicked, this, &QDialog::accept);

  ui_->countLabel->setText(QString::number(abnormalCount_));
  // The form starts with the list hidden and the "none" label visible, so a zero count needs no
  // change.
  if (abnormalCount_ != 0) {
    ui_->terminalList->addItems(AbnormalTerminalItems(abnormalCount_, dumpText_));
    ui_->terminalList->show();
    ui_->noTerminalLabel->hide();
  }
}

AbnormalIdDialog::~AbnormalIdDialog() = default;

}  // namespace orlenda
