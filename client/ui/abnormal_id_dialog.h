#pragma once
// The abnormal-ID dialog: the number of abnormal terminals and their list, filled from
// the count and the dump text when it opens (its construction).
#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>

namespace Ui {
class AbnormalIdDialog;
}

namespace orlenda {

class AbnormalIdDialog : public QDialog {
  Q_OBJECT
 public:
  AbnormalIdDialog(int32_t abnormalCount, const QString& dumpText, QWidget* parent = nullptr);
  ~AbnormalIdDialog() override;

 private:
  std::unique_ptr<Ui::AbnormalIdDialog> ui_;
  QString dumpText_;
  int32_t abnormalCount_;
};

// "ターミナル %d" for each '1' among the first 512 characters, lowest first,
// at most count of them.
QStringList AbnormalTerminalItems(int32_t count, const QString& dumpText);

}  // namespace orlenda
