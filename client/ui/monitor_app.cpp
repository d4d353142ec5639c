#include "monitor_app.h"

#include <QTimer>

#include "monitor_dialog.h"

namespace orlenda {

MonitorApp::MonitorApp(std::string busAddress) : serverClient_(std::move(busAddress)) {}

int MonitorApp::Run(const Settings& settings, MessageSink& sink,
                    const std::function<void(MonitorDialog&)>& opened) {
  // The bus connection is made on first use: nothing to initialise here, and
  // nothing to uninitialise after the dialog, which has released both objects.
  MonitorDialog dialog(serverClient_, settings, sink);
  QTimer::singleShot(0, &dialog, [&] {
    if (settings.start) dialog.StartMonitoring();
    if (opened) opened(dialog);
  });
  // OK and Cancel alike are a normal end.
  dialog.exec();
  return 0;
}

}  // namespace orlenda
