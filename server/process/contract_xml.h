// The contract XML, carried in the executable and installed by registration.
#pragma once

#include <string_view>

namespace tembrel {

std::string_view ContractXml();

}  // namespace tembrel
