/*
 * Loads user names and crypt(3) hashes from a text file and checks passwords against them. The
 * constructor fills the map or throws, and Check only reads it. Each check hashes the given
 * password with the stored hash as the setting and compares the two strings.
 */
#include "password_file.h"

#include <crypt.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "bridge_config.h"

namespace tembrel {
namespace {
// A yescrypt hash of nothing anyone types, for users who do not exist.
constexpr const char* kDummySetting = "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$";

// Collects the differences of all bytes before deciding, so the time taken does not tell how many
// leading characters of the hash matched. Only a different length returns early.
bool SameText(const char* a, const std::string& b) {
  const size_t n = std::strlen(a);
  if (n != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= uint8_t(a[i]) ^ uint8_t(b[i]);
  return diff == 0;
}
}  // namespace

// An object built here has at least one user; a default-built one has none, and then Check fails
// for everyone.
PasswordFile::PasswordFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError(path + ": cannot be read");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Skipped lines still count in n, so the line number in an error matches the file.
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    // Refuses an empty name and a hash shorter than three characters or not starting with '$', so
    // plain-text passwords are caught at startup. The test for npos comes before the subtraction
    // that uses colon.
    if (colon == 0 || colon == std::string::npos || line.size() - colon < 4 || line[colon + 1] != '$')
      throw ConfigError(path + ":" + std::to_string(n) + ": not user:hash with a crypt(3) hash");
    // The name ends at the first colon. A name listed twice keeps the hash of its last line.
    users_[line.substr(0, colon)] = line.substr(colon + 1);
  }
  if (users_.empty()) throw ConfigError(path + ": no user");
}

bool PasswordFile::Check(const std::string& user, const std::string& password) const {
  const auto it = users_.find(user);
  // The stored hash serves as the setting because it begins with the method, cost and salt that
  // crypt_r reads.
  const std::string setting = it == users_.end() ? kDummySetting : it->second;
  // crypt_data is tens of kilobytes, so it goes on the heap and not on a worker's stack.
  // make_unique also zeroes it, which crypt_r needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
  // crypt_r reports failure as null or as a string starting with '*'. The lookup result is tested
  // last, so an unknown user has gone through the same hashing and can still never pass.
  const bool ok = hash && hash[0] != '*' && SameText(hash, setting) && it != users_.end();
  // hash points into this buffer, so the comparison has to be finished before the wipe.
  explicit_bzero(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace tembrel
