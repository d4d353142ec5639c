// The process's descriptor limit: raised at start, as services on systemd
// do, and the number of gateway connections it leaves room for.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace tembrel {

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit now in force.
rlim_t RaiseDescriptorLimit();

// Connections of perConnection descriptors each that fit below the limit
// beside the descriptors open now and a margin for the bus, name lookups and
// the journal.
std::size_t ConnectionRoom(rlim_t limit, int perConnection);

}  // namespace tembrel
