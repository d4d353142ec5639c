#pragma once
// Where clients find tembrel: the client library's lookup (bus_lookup.h),
// under the names of namespace tembrel that programs not yet on the library
// use.
#include "bus_lookup.h"

namespace tembrel {

using client::BusChoice;
using client::BusOffersTembrel;
using client::ConnectToTembrelBus;
using client::FindTembrelBus;
using client::FoundBus;
using client::TembrelOwner;

}  // namespace tembrel
