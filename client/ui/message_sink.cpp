/*
 * Shows warnings and sub-dialogs on screen through exec(), whose nested event loop returns only
 * when the box closes, while timers elsewhere keep firing.
 */
#include "message_sink.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace orlenda {

void MessageBoxSink::Warning(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Warning, ProgramTitle(), text, QMessageBox::Ok, parent);
  box.exec();
}

void MessageBoxSink::RunModal(QDialog& dialog) { dialog.exec(); }

QString ProgramTitle() { return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(); }

}  // namespace orlenda
