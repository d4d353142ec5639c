// Nothing of its own: the soname "libcrypto.so" over the real libcrypto.so.3,
// which civetweb's lookups reach as this library's dependency.
#include <openssl/crypto.h>

extern "C" __attribute__((visibility("default"))) unsigned long tembrel_web_crypto_version() {
  return OpenSSL_version_num();
}
