/*
 * Serves the page, a JSON API and event streams over civetweb, which runs Handle on a worker
 * thread for each request. Handle checks the host name, then the login, and for a POST also the
 * origin and the session token, before it reaches a GatewayView. A client first gets a token from
 * /api/session and then sends it with its writes. Sessions are shared between workers under a
 * mutex, and a counter limits the event streams. The views belong to the caller and must outlive
 * the server.
 */
#include "web_server.h"

#include <civetweb.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "page.h"
#include "payloads.h"

namespace tembrel {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
// Bounds the memory that one request body can take.
constexpr size_t kMaxBody = 64 * 1024;
// civetweb gives each connection a worker thread for as long as it lasts.
// Event streams last as long as a page is open: they have a cap of their
// own, and the workers beyond it serve everything else. A request must come
// whole within kRequestTimeout (and a write may block no longer), so a
// slow or idle connection holds its worker no longer than that; more of
// them than there are workers wait in the queue, each for its turn.
constexpr int kMaxEventStreams = 256;
// Added to the stream cap this makes 1280 threads, so even with all 256 streams open there are
// 1024 workers left for other requests.
constexpr int kRequestWorkers = 1024;
constexpr const char* kRequestTimeoutMs = "5000";
constexpr const char* kConnectionQueue = "4096";
// Tokens have no expiry time; this count is what limits them, and the oldest goes first.
constexpr size_t kMaxSessions = 1000;
constexpr auto kWrongPasswordDelay = std::chrono::milliseconds(500);

void Log(const std::string& line) { std::fprintf(stderr, "tembrel-web: %s\n", line.c_str()); }

// An absent header and an empty one look the same to the caller.
std::string Header(mg_connection* conn, const char* name) {
  const char* v = mg_get_header(conn, name);
  return v ? v : "";
}

// Writes a complete answer and leaves closing to civetweb. extra is put among the headers as it
// is, so each line in it must end with "\r\n".
void Send(mg_connection* conn, int status, const std::string& type, const std::string& body,
          const std::string& extra = {}) {
  // The policy has to allow inline style and script because kPage carries both inside the HTML.
  // 'self' covers the script's calls to /api/.
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n%sConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), type.c_str(), body.size(), extra.c_str());
  // Sent by length and not through a format, so '%' or a NUL in the body does no harm.
  mg_write(conn, body.data(), body.size());
}

void SendJson(mg_connection* conn, int status, const std::string& body) {
  Send(conn, status, "application/json", body);
}

void SendError(mg_connection* conn, int status, const std::string& error) {
  SendJson(conn, status, Json{{"error", error}}.dump());
}

// Each character adds 6 bits and a byte is taken out whenever 8 are there. "YWI=" brings 24, 22
// and 8: after two characters 12 bits hold 'a' and 4 left over, and the third completes 'b'.
// Decoding stops at '='. A character outside the alphabet gives an empty string, which has no
// colon and so fails the login.
std::string Base64Decode(const std::string& in) {
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else if (c == '=') break;
    else return {};
    value = (value << 6) | d;
    bits += 6;
    // At most 7 bits wait between characters, so one character completes one byte at most.
    if (bits >= 8) {
      bits -= 8;
      out += char((value >> bits) & 0xff);
    }
  }
  return out;
}

// The path's parts after /api/: "gateways", NAME, action.
std::vector<std::string> Split(const std::string& path) {
  // "gateways/press/arm" gives three parts. A trailing slash adds none, so "gateways/" equals
  // "gateways", but a doubled slash gives an empty part.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// civetweb calls plain functions; self is the server pointer registered with the handler.
int OnRequest(mg_connection* conn, void* self) { return static_cast<WebServer*>(self)->Handle(conn); }

// civetweb takes the key and the certificate from one PEM file: the two
// files joined in a memory file (never on disk), named by its /proc path
// and closed once the server has read it. Empty when a file cannot be read.
int JoinedPem(const std::string& key, const std::string& cert) {
  // Holds the private key in clear until the wipe below. The caller owns the returned descriptor;
  // -1 means that reading or writing failed.
  std::string text;
  for (const std::string& path : {key, cert}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Keeps the END line of a key without a final newline apart from the BEGIN line of the
    // certificate.
    text += "\n";
  }
  // Close-on-exec keeps the key from a program started by this process.
  const int fd = memfd_create("tembrel-web-tls", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // A short write counts as a failure, as civetweb would otherwise read a cut-off PEM.
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  // Wiped before ok is looked at, so that both outcomes clear the key.
  explicit_bzero(text.data(), text.size());
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The parts of a request that the checks and the log need, copied out of civetweb's structures.
struct WebServer::Request {
  std::string method;
  std::string path;
  std::string query;
  std::string host;
};

// Listens as soon as mg_start succeeds. Password file and certificates are read before that, so a
// bad file throws with no server running. The references to config and views are kept for the
// server's whole life.
WebServer::WebServer(const WebConfig& config, std::vector<std::unique_ptr<GatewayView>>& views)
    : config_(config), views_(views) {
  if (!config.passwordFile.empty()) passwords_ = PasswordFile(config.passwordFile);
  // Enough to look at one file, since LoadWebConfig insists on both or neither.
  tls_ = !config.certFile.empty();
  const std::string port = config.listen.host + ":" + std::to_string(config.listen.port) + (tls_ ? "s" : "");
  // One request per connection (no keep-alive): an answered client gives
  // its worker back at once.
  const std::string threads = std::to_string(kMaxEventStreams + kRequestWorkers);
  // Name and value alternate. The entries are bare pointers, so port, threads and pemPath must
  // stay alive and unchanged until mg_start has returned.
  std::vector<const char*> options = {"listening_ports",  port.c_str(),      "num_threads",      threads.c_str(),
                                      "request_timeout_ms", kRequestTimeoutMs, "max_request_size", "16384",
                                      "enable_keep_alive", "no",             "listen_backlog",   kConnectionQueue,
                                      "connection_queue", kConnectionQueue};
  if (tls_) options.insert(options.end(), {"ssl_protocol_version", "4"});  // TLS 1.2 and later
  int pem = -1;
  // Declared outside the block below because options keeps a pointer into it.
  std::string pemPath;
  if (tls_) {
    pem = JoinedPem(config.keyFile, config.certFile);
    if (pem < 0) throw std::runtime_error("cannot read " + config.keyFile + " and " + config.certFile);
    pemPath = "/proc/self/fd/" + std::to_string(pem);
    options.insert(options.end(), {"ssl_certificate", pemPath.c_str()});
  }
  // civetweb reads the list up to a null name.
  options.push_back(nullptr);
  mg_callbacks callbacks{};
  // Returning non-zero tells civetweb that the message has been dealt with.
  callbacks.log_message = [](const mg_connection*, const char* message) {
    Log(std::string("http: ") + message);
    return 1;
  };
  mg_init_library(tls_ ? MG_FEATURES_TLS : 0);
  ctx_ = mg_start(&callbacks, this, options.data());
  // The /proc path works only while the descriptor is open, so it is closed after mg_start, and
  // before the throw so that a failed start does not leak it.
  if (pem >= 0) close(pem);
  if (!ctx_) throw std::runtime_error("cannot listen at " + port);
  // The port before the handler: until then civetweb answers 404 itself,
  // and setting the handler hands port_ to the workers under its lock.
  mg_server_port ports[1]{};
  // With port 0 in the configuration this is the port the system chose; HostAllowed and the
  // startup message need the real one.
  if (mg_get_server_ports(ctx_, 1, ports) >= 1) port_ = ports[0].port;
  // "/" matches every path, so Handle does all the routing.
  mg_set_request_handler(ctx_, "/", OnRequest, this);
}

// The flag must come first: mg_stop waits for the workers, and a worker inside Events leaves its
// loop only when it sees the flag, the peer is gone or the view ends the stream.
WebServer::~WebServer() {
  stopping_ = true;
  mg_stop(ctx_);
}

// Null when no gateway has the name. The pointer stays owned by views_.
GatewayView* WebServer::Find(const std::string& name) const {
  for (const auto& v : views_)
    if (v->Settings().name == name) return v.get();
  return nullptr;
}

bool WebServer::HostAllowed(const Request& r) const {
  // On loopback only the names of the loopback itself, so that a page of
  // another site cannot reach the API through a name that resolves here.
  if (!config_.listen.Loopback()) return true;
  // The Host header must carry the port actually in use: with 8746, "localhost:8746" passes, while
  // "localhost" and "localhost:80" do not.
  const std::string port = ":" + std::to_string(port_);
  const auto colon = r.host.rfind(':');
  if (colon == std::string::npos || r.host.substr(colon) != port) return false;
  const std::string name = r.host.substr(0, colon);
  return name == "localhost" || name.rfind("127.", 0) == 0;
}

// Returns the user name, or an empty string when the login fails. tried tells the caller whether
// an Authorization header came at all, so that it can answer "wrong user or password" or "login
// needed".
std::string WebServer::LoggedIn(mg_connection* conn, const Request& r, bool* tried) {
  const auto start = Clock::now();
  const std::string auth = Header(conn, "Authorization");
  *tried = !auth.empty();
  // Without a password file no login can succeed, so writes and /api/session answer 401 even on
  // loopback.
  if (auth.rfind("Basic ", 0) != 0 || passwords_.Empty()) {
    // Counted from the start of the call, so the refusal comes after the same half second whether
    // or not a hash was computed.
    if (*tried) std::this_thread::sleep_until(start + kWrongPasswordDelay);
    return {};
  }
  // 6 is the length of "Basic ".
  std::string decoded = Base64Decode(auth.substr(6));
  // Split at the first colon, so a password may contain more of them: "ann:a:b" is user "ann" with
  // password "a:b".
  const auto colon = decoded.find(':');
  std::string user = colon == std::string::npos ? decoded : decoded.substr(0, colon);
  const bool ok = colon != std::string::npos && passwords_.Check(user, decoded.substr(colon + 1));
  // Clears the decoded password; user is a copy of its own and stays usable.
  explicit_bzero(decoded.data(), decoded.size());
  if (ok) return user;
  std::this_thread::sleep_until(start + kWrongPasswordDelay);
  const mg_request_info* info = mg_get_request_info(conn);
  std::string shown;
  // Turns control and non-ASCII bytes of the name into '?' and shows 64 at most, so a name with a
  // newline in it cannot start a log line of its own.
  for (char c : user.substr(0, 64)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  Log("login failed for user '" + shown + "' from " + info->remote_addr + " (" + r.method + " " + r.path + ")");
  return {};
}

// 24 random bytes become 48 hex digits. Each call makes a separate session, so two open pages of
// one user hold different tokens.
std::string WebServer::NewToken(const std::string& user) {
  uint8_t bytes[24];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) throw std::runtime_error("getrandom failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    // High half first: byte 0x3f becomes "3f".
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  // sessions_ and sessionOrder_ hold the same tokens and must change together under this lock.
  std::lock_guard lock(sessionsMutex_);
  sessions_[token] = user;
  sessionOrder_.push_back(token);
  // The 1001st login drops the oldest token; whoever still uses it gets a 403 on the next write.
  if (sessionOrder_.size() > kMaxSessions) {
    sessions_.erase(sessionOrder_.front());
    sessionOrder_.erase(sessionOrder_.begin());
  }
  return token;
}

// A token counts only together with the user it was made for, so one user's token does not work
// with another's login.
bool WebServer::TokenOf(const std::string& token, const std::string& user) const {
  std::lock_guard lock(sessionsMutex_);
  const auto it = sessions_.find(token);
  return it != sessions_.end() && it->second == user;
}

// Holds its worker until the stream ends. The first bytes include "retry: 1000", which has the
// browser reconnect one second after a lost stream.
void WebServer::Events(mg_connection* conn, GatewayView& view) {
  mg_printf(conn,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n\r\nretry: 1000\n\n");
  EventListener listener = view.Listen();
  // Set again after each successful write, so the ": alive" comment goes out only after more than
  // 10 s of silence. Browsers ignore such comment lines.
  auto lastWrite = Clock::now();
  std::string text;
  // The short wait lets the loop look at stopping_ again even when nothing happens.
  while (!stopping_ && view.NextEvents(listener, &text, std::chrono::milliseconds(500))) {
    // A comment now and then finds a peer that went away.
    if (text.empty() && Clock::now() - lastWrite > std::chrono::seconds(10)) text = ": alive\n\n";
    if (text.empty()) continue;
    // Zero or less means the connection is closed or failed.
    if (mg_write(conn, text.data(), text.size()) <= 0) break;
    lastWrite = Clock::now();
  }
}

// Checks run from general to specific, and the first that fails sends the answer. The returned
// status is non-zero, which tells civetweb that the request is handled. In "return SendError(...),
// 404" the comma operator sends first and then yields the status.
int WebServer::Handle(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  Request r;
  r.method = info->request_method;
  // civetweb may leave the local path null; it then becomes an empty string and ends as 404.
  r.path = info->local_uri ? info->local_uri : "";
  if (info->query_string) r.query = info->query_string;
  r.host = Header(conn, "Host");
  const bool loopback = config_.listen.Loopback();
  if (!HostAllowed(r)) return SendError(conn, 421, "this server answers only to a loopback name"), 421;

  // The page.
  if (r.path == "/" || r.path == "/index.html") {
    if (r.method != "GET") return SendError(conn, 405, "method not allowed"), 405;
    if (!loopback) {
      bool tried = false;
      // The WWW-Authenticate header makes the browser ask for the login, which it then also sends
      // with the page's own calls.
      if (LoggedIn(conn, r, &tried).empty()) {
        Send(conn, 401, "text/plain", "login needed\n", "WWW-Authenticate: Basic realm=\"tembrel-web\", charset=\"UTF-8\"\r\n");
        return 401;
      }
    }
    Send(conn, 200, "text/html; charset=utf-8", kPage);
    return 200;
  }
  if (r.path.rfind("/api/", 0) != 0) return SendError(conn, 404, "not found"), 404;
  // 5 is the length of "/api/".
  const std::vector<std::string> parts = Split(r.path.substr(5));
  const bool write = r.method == "POST";
  // From here on a request is either a GET or a POST.
  if (!write && r.method != "GET") return SendError(conn, 405, "method not allowed"), 405;

  // Logins: every write and the session; reading too when not on loopback.
  std::string user;
  const bool sessionCall = parts.size() == 1 && parts[0] == "session";
  // On loopback a GET of gateway data needs no login, and user stays empty for it.
  if (write || sessionCall || !loopback) {
    bool tried = false;
    user = LoggedIn(conn, r, &tried);
    if (user.empty()) {
      Send(conn, 401, "application/json", Json{{"error", tried ? "wrong user or password" : "login needed"}}.dump(),
           "WWW-Authenticate: Basic realm=\"tembrel-web\", charset=\"UTF-8\"\r\n");
      return 401;
    }
  }
  if (sessionCall) {
    if (write) return SendError(conn, 405, "method not allowed"), 405;
    // The token goes out in a body, which the browser's same-origin rule keeps from the scripts of
    // other sites.
    SendJson(conn, 200, Json{{"token", NewToken(user)}, {"user", user}}.dump());
    return 200;
  }
  if (parts.empty() || parts[0] != "gateways") return SendError(conn, 404, "not found"), 404;
  if (parts.size() == 1) {
    if (write) return SendError(conn, 405, "method not allowed"), 405;
    std::string body = "[";
    // Each Summary is already JSON text, so the array is put together by hand; with no gateways it
    // is "[]".
    for (size_t i = 0; i < views_.size(); ++i) body += (i ? "," : "") + views_[i]->Summary();
    SendJson(conn, 200, body + "]");
    return 200;
  }
  GatewayView* view = Find(parts[1]);
  if (!view) return SendError(conn, 404, "no gateway '" + parts[1] + "'"), 404;
  if (parts.size() == 2) {
    if (write) return SendError(conn, 405, "method not allowed"), 405;
    SendJson(conn, 200, view->Detail());
    return 200;
  }
  if (parts.size() != 3) return SendError(conn, 404, "not found"), 404;
  const std::string& action = parts[2];
  if (action == "events") {
    if (write) return SendError(conn, 405, "method not allowed"), 405;
    // fetch_add returns the count before adding: 255 lets the 256th stream in, 256 refuses the
    // next. Adding first and undoing on refusal keeps two workers from both taking the last place.
    if (streams_.fetch_add(1) >= kMaxEventStreams) {
      streams_.fetch_sub(1);
      Send(conn, 503, "application/json", Json{{"error", "too many event streams"}}.dump(), "Retry-After: 5\r\n");
      return 503;
    }
    Events(conn, *view);
    // Events has returned, so the stream is over and its place is free again.
    streams_.fetch_sub(1);
    return 200;
  }
  // An unknown action is a 404 for any method; the 405 below is for known actions asked for with
  // GET.
  if (action != "outputs" && action != "arm" && action != "kick" && action != "disarm" && action != "clear")
    return SendError(conn, 404, "not found"), 404;
  if (!write) return SendError(conn, 405, "method not allowed"), 405;

  // Same origin: a browser names the page's origin on every POST; scripts
  // send none. The token is what another site cannot read or set.
  const std::string origin = Header(conn, "Origin");
  if (!origin.empty() && origin != (tls_ ? "https://" : "http://") + r.host) {
    Log("refused " + r.path + " from origin '" + origin.substr(0, 100) + "'");
    return SendError(conn, 403, "cross-origin request refused"), 403;
  }
  const std::string token = Header(conn, "X-CSRF-Token");
  // user comes from the login of this same request, so a write needs both the password and a token
  // made for that user.
  if (token.empty() || !TokenOf(token, user)) return SendError(conn, 403, "missing or unknown X-CSRF-Token"), 403;

  // The body: JSON, at most kMaxBody.
  if (info->content_length > int64_t(kMaxBody)) return SendError(conn, 413, "body too large"), 413;
  std::string body;
  char buffer[4096];
  // Counts what really arrives, since a body sent without a Content-Length gets past the check
  // above.
  for (int n; (n = mg_read(conn, buffer, sizeof buffer)) > 0;) {
    body.append(buffer, size_t(n));
    if (body.size() > kMaxBody) return SendError(conn, 413, "body too large"), 413;
  }
  WebAnswer answer;
  if (action == "outputs") {
    // An empty object is refused as well, so WriteOutputs gets at least one point.
    const auto points = payload::ParseSetObject(body);
    if (!points || points->empty()) return SendError(conn, 400, "body is not a JSON object {\"N\":0|1,...}"), 400;
    // The view is given the token and not the user name, so two pages of one user reach it as two
    // different callers.
    answer = view->WriteOutputs(token, *points);
  } else if (action == "arm") {
    // Stays empty when the request names no lease; an empty body is allowed and means the same.
    std::optional<uint32_t> lease;
    if (!body.empty()) {
      // The false turns exceptions off: bad JSON comes back as a discarded value and is answered
      // with 400.
      const Json j = Json::parse(body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return SendError(conn, 400, "body is not a JSON object"), 400;
      if (j.contains("lease_ms")) {
        // Negative numbers, fractions and strings are not unsigned and are refused. The range is
        // tested in 64 bits before narrowing, as 4294967306 would otherwise turn into 10.
        if (!j["lease_ms"].is_number_unsigned() || j["lease_ms"].get<uint64_t>() < 10 ||
            j["lease_ms"].get<uint64_t>() > 600000)
          return SendError(conn, 400, "lease_ms is not 10 to 600000"), 400;
        lease = j["lease_ms"].get<uint32_t>();
      }
    }
    answer = view->Arm(token, lease);
  } else if (action == "kick") {
    answer = view->Kick(token);
  } else if (action == "disarm") {
    answer = view->Disarm(token);
  } else {
    // Takes no token, unlike the other actions: any logged-in user with a valid session may clear.
    answer = view->Clear();
    if (answer.status == 200) Log("user '" + user + "' cleared the safe state of " + view->Settings().name);
  }
  // Arming and clearing are logged with the user once they succeed; kicks are not, as they repeat
  // several times within a lease.
  if (action == "arm" && answer.status == 200) Log("user '" + user + "' armed " + view->Settings().name);
  SendJson(conn, answer.status, answer.body);
  return answer.status;
}

}  // namespace tembrel
