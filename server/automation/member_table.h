#pragma once
// Every member the server exports: the table and the Member enum are
// generated from the contract XML at build time (contract_members.h); here,
// which interfaces each class's instances answer, in the order exported.
#include <vector>

#include "contract_members.h"
#include "tembrel_names.h"

namespace tembrel {

// Its dual interface, IUnknown, ISupportErrorInfo, its events, and for
// VekIoComm the image interface.
const std::vector<const char*>& ServerInstanceInterfaces();
const std::vector<const char*>& CommInstanceInterfaces();

}  // namespace tembrel
