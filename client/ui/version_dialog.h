#pragma once
// The version dialog: the server's version number.
#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class VersionDialog;
}

namespace orlenda {

class VersionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit VersionDialog(const QString& versionText, QWidget* parent = nullptr);
  ~VersionDialog() override;

 private:
  std::unique_ptr<Ui::VersionDialog> ui_;
  QString versionText_;
};

}  // namespace orlenda
