/*
 * Moves the calling thread into a named network namespace with setns, and back through a
 * descriptor of its former namespace that stays open until the destructor.
 */
#include "ns_scope.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tembrel::test {

NsScope::NsScope(const std::string& name) {
  back_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (back_ >= 0 && target >= 0) entered_ = setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

NsScope::~NsScope() {
  if (entered_) setns(back_, CLONE_NEWNET);
  if (back_ >= 0) close(back_);
}

}  // namespace tembrel::test
