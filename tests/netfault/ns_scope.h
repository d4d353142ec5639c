#pragma once
// The calling thread inside a named network namespace for a scope: sockets and
// child processes made meanwhile belong to it.
#include <string>

namespace tembrel::test {

class NsScope {
 public:
  explicit NsScope(const std::string& name);  // a name under /run/netns
  ~NsScope();                                 // back where the thread was
  NsScope(const NsScope&) = delete;
  NsScope& operator=(const NsScope&) = delete;

  bool Entered() const { return entered_; }

 private:
  int back_ = -1;
  bool entered_ = false;
};

}  // namespace tembrel::test
