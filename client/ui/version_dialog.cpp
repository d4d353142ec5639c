/*
 * Shows the version text it is given and closes on OK; an empty text leaves the label blank.
 */
#include "version_dialog.h"

#include "dialog_units.h"
#include "ui_version_dialog.h"

namespace orlenda {

VersionDialog::VersionDialog(const QString& versionText, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::VersionDialog>()),
      versionText_(versionText) {
  ui_->setupUi(this);
  setFont(DialogFont());
  connect(ui_->okButton, &QPushButton::clicked, this, &QDialog::accept);
  ui_->versionLabel->setText(versionText_);
}

// Defined here because deleting ui_ needs the complete Ui::VersionDialog.
VersionDialog::~VersionDialog() = default;

}  // namespace orlenda
