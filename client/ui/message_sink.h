#pragma once
// Where the dialogs' warnings and modal sub-dialogs go: on screen in the
// program, to a recorder in the tests, so that no modal box blocks a test.
#include <QString>

class QDialog;
class QWidget;

namespace orlenda {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // A warning box with an OK button, titled ProgramTitle().
  virtual void Warning(QWidget* parent, const QString& text) = 0;
  // Runs an opened dialog modally.
  virtual void RunModal(QDialog& dialog) = 0;
};

class MessageBoxSink final : public MessageSink {
 public:
  void Warning(QWidget* parent, const QString& text) override;
  void RunModal(QDialog& dialog) override;
};

// The program's file name without its extension.
QString ProgramTitle();

}  // namespace orlenda
