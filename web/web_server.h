#pragma once
// The HTTP side of tembrel-web on civetweb: the page, the JSON API under
// /api/, server-sent events, and the rules for writes: a login checked
// against the password file, the session's token in X-CSRF-Token and a
// same-origin check.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_view.h"
#include "password_file.h"
#include "web_config.h"

struct mg_context;
struct mg_connection;

namespace tembrel {

class WebServer {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  WebServer(const WebConfig& config, std::vector<std::unique_ptr<GatewayView>>& views);
  ~WebServer();  // ends the event streams, then stops the server
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The port listened on (useful with port 0).
  int Port() const { return port_; }

  int Handle(mg_connection* conn);

 private:
  struct Request;
  GatewayView* Find(const std::string& name) const;
  // The user behind a valid Basic login; empty when none or wrong (answers
  // after at least 0.5 s and logs it then).
  std::string LoggedIn(mg_connection* conn, const Request& r, bool* tried);
  bool HostAllowed(const Request& r) const;
  std::string NewToken(const std::string& user);
  bool TokenOf(const std::string& token, const std::string& user) const;
  void Events(mg_connection* conn, GatewayView& view);

  WebConfig config_;
  std::vector<std::unique_ptr<GatewayView>>& views_;
  PasswordFile passwords_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};  // event streams open now, capped
  mutable std::mutex sessionsMutex_;
  std::map<std::string, std::string> sessions_;  // token -> user
  std::vector<std::string> sessionOrder_;        // oldest first, to bound the table
  mg_context* ctx_ = nullptr;
};

}  // namespace tembrel
