// Files carried in the executable, embedded at build time from data/ and
// contract/, and written out by registration.
#pragma once

#include <string_view>

namespace tembrel {

std::string_view ContractXml();
// Templates: @EXEC@ (session), @EXEC_START@ and @PROTECT_HOME@ (unit) are
// filled in when written.
std::string_view SessionServiceTemplate();
std::string_view UnitTemplate();
// Written as they are.
std::string_view SystemServiceFileText();
std::string_view BusPolicyFileText();
std::string_view SysusersFileText();

}  // namespace tembrel
