/*
 * Gives each severity its own syslog prefix and sends all three through one locked write and
 * flush, so lines from different threads come out whole.
 */
#include "log.h"

#include <cstdio>
#include <mutex>

namespace tembrel::log {
namespace {

std::mutex gMutex;

void Write(const char* priority, const std::string& text) {
  std::lock_guard lock(gMutex);
  std::fprintf(stderr, "%s%s\n", priority, text.c_str());
  std::fflush(stderr);
}

}  // namespace

void Info(const std::string& text) { Write("<6>", text); }
void Warning(const std::string& text) { Write("<4>", text); }
void Error(const std::string& text) { Write("<3>", text); }

}  // namespace tembrel::log
