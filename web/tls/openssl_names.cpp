// The OpenSSL 1.1 name civetweb looks up, on OpenSSL 3's function: both
// return the peer's certificate with a reference the caller frees.
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate

extern "C" __attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* ssl) {
  return SSL_get1_peer_certificate(ssl);
}
