#pragma once
// The same requests over TLS through OpenSSL, the server's certificate
// checked against the one the test made (its name: 127.0.0.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "http_client.h"

namespace tembrel::test {

struct HttpsAnswer {
  HttpAnswer answer;
  std::string error;  // why there is none: the handshake or the check failed
  std::string version;  // the protocol agreed, e.g. "TLSv1.3"
};

inline HttpsAnswer Https(int port, const std::string& caFile, const HttpRequest& r) {
  HttpsAnswer out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) return {{}, "cannot load " + caFile};
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};  // a server that never answers fails the test, not hangs it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {{}, "cannot connect"};
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    close(fd);
    return {{}, std::string("handshake: ") + text};
  }
  out.version = SSL_get_version(ssl.get());
  const std::string request = RequestText(port, r);
  if (SSL_write(ssl.get(), request.data(), int(request.size())) != int(request.size())) out.error = "write failed";
  std::string got;
  char buffer[8192];
  for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  close(fd);
  out.answer = ParseAnswer(got);
  if (out.answer.status == 0 && out.error.empty()) out.error = "no answer: '" + got.substr(0, 200) + "'";
  return out;
}

}  // namespace tembrel::test
