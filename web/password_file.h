#pragma once
// The users who may switch outputs: lines "user:hash" with hashes from
// crypt(3) (yescrypt, as mkpasswd makes them). Only hashes are held.
#include <map>
#include <string>

namespace tembrel {

class PasswordFile {
 public:
  PasswordFile() = default;
  // Throws ConfigError naming the file and the line.
  explicit PasswordFile(const std::string& path);

  bool Empty() const { return users_.empty(); }
  // Whether password is user's; a user not in the file costs as much as one
  // that is (a hash is computed either way).
  bool Check(const std::string& user, const std::string& password) const;

 private:
  std::map<std::string, std::string> users_;
};

}  // namespace tembrel
