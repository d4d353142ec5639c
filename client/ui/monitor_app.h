#pragma once
// The application object: holds the process's IoServerClient and runs the
// monitor dialog modally until it closes.
#include <functional>
#include <string>

#include "io_server_client.h"
#include "settings.h"

namespace orlenda {

class MessageSink;
class MonitorDialog;

class MonitorApp {
 public:
  explicit MonitorApp(std::string busAddress = {});

  IoServerClient& ServerClient() { return serverClient_; }

  // Makes the dialog, calls opened(dialog) once it shows (with --start,
  // monitoring begins right then), and runs it until it closes. The program's
  // exit status: 0, however the dialog was closed.
  int Run(const Settings& settings, MessageSink& sink, const std::function<void(MonitorDialog&)>& opened = {});

 private:
  IoServerClient serverClient_;
};

}  // namespace orlenda
