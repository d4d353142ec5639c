// orlenda: the Tembrel sample monitor.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

#include "message_sink.h"
#include "monitor_app.h"
#include "monitor_dialog.h"
#include "settings.h"

namespace {

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t w = write(stopPipe[1], &c, 1);
}

// The window as the screen shows it (the X server's pixels under X11, frame
// included); a rendering of the widget where the platform cannot grab.
bool SaveWindow(QWidget& window, const QString& file) {
  QPixmap picture;
  if (QScreen* screen = window.screen()) {
    const QRect frame = window.frameGeometry();
    picture = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  }
  if (picture.isNull()) picture = window.grab();
  const bool saved = picture.save(file, "PNG");
  std::fprintf(saved ? stdout : stderr, saved ? "screenshot %s\n" : "orlenda: cannot write %s\n", qPrintable(file));
  std::fflush(stdout);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  orlenda::Settings settings;
  QString error;
  if (!orlenda::ParseSettings(app.arguments().mid(1), std::getenv("ORLENDA_GATEWAY"), settings, error)) {
    std::fprintf(stderr, "orlenda: %s\nTry 'orlenda --help'.\n", qPrintable(error));
    return 2;
  }
  if (settings.help) {
    std::fputs(orlenda::kUsage, stdout);
    return 0;
  }

  // SIGTERM and SIGINT close the dialog the ordinary way, so that both server
  // objects are released before the program ends.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopPipe) == 0) {
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  orlenda::MessageBoxSink sink;
  orlenda::MonitorApp monitor;
  return monitor.Run(settings, sink, [&](orlenda::MonitorDialog& dialog) {
    if (stopPipe[0] >= 0) {
      auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &dialog);
      QObject::connect(notifier, &QSocketNotifier::activated, &dialog, [&dialog] {
        char c;
        [[maybe_unused]] ssize_t r = read(stopPipe[0], &c, 1);
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &dialog)
          if (auto* sub = qobject_cast<QDialog*>(modal)) sub->reject();
        dialog.reject();
      });
    }
    if (settings.screenshot.isEmpty()) return;
    QTimer::singleShot(settings.screenshotDelayMs, &dialog, [&dialog, &settings] {
      SaveWindow(dialog, settings.screenshot);
      if (settings.abnormalScreenshot.isEmpty()) return;
      // Once the abnormal-ID list is open, save it and close it.
      QTimer::singleShot(500, &dialog, [&dialog, &settings] {
        if (auto* list = qobject_cast<QDialog*>(QApplication::activeModalWidget()); list && list != &dialog) {
          SaveWindow(*list, settings.abnormalScreenshot);
          list->accept();
        }
      });
      dialog.ShowAbnormalIds();
    });
  });
}
