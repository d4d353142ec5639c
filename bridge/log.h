#pragma once
// The bridge's log: one line per event on standard error (the journal under
// systemd), with the syslog priority prefix journald understands.
#include <string>

namespace tembrel::log {

void Info(const std::string& text);
void Warning(const std::string& text);
void Error(const std::string& text);

}  // namespace tembrel::log
