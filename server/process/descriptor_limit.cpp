/*
 * Lifts the soft descriptor limit, then divides what is left of a limit by the cost of one
 * connection.
 */
#include "descriptor_limit.h"

#include <filesystem>
#include <system_error>

namespace tembrel {

namespace {
constexpr rlim_t kMargin = 32;

rlim_t OpenDescriptors() {
  std::error_code ec;
  rlim_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}
}  // namespace

rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

std::size_t ConnectionRoom(rlim_t limit, int perConnection) {
  const rlim_t used = OpenDescriptors() + kMargin;
  // Leaving here also keeps a zero perConnection out of the division.
  if (perConnection <= 0 || limit == RLIM_INFINITY) return SIZE_MAX;
  // rlim_t is unsigned, so the comparison must come before the subtraction, which would wrap. With
  // limit 1024, 10 open and 1 each: 1024 - 42 = 982.
  return limit > used ? std::size_t((limit - used) / rlim_t(perConnection)) : 0;
}

}  // namespace tembrel
