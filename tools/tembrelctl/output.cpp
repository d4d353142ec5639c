/*
 * Writes results to standard output and diagnostics to standard error, with json_ choosing the
 * form of each. dump() without an indent keeps every JSON object on one line, so output can be
 * read line by line.
 */
#include "output.h"

#include <cstdio>
#include <ctime>

namespace tembrel::ctl {

// setvbuf has to run before anything is written to stdout, so construct the Output first.
Output::Output(bool json) : json_(json) { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void Output::Result(const std::string& plain, const nlohmann::ordered_json& json) const {
  if (json_)
    std::printf("%s\n", json.dump().c_str());
  else if (!plain.empty())
    std::printf("%s\n", plain.c_str());
  std::fflush(stdout);
}

void Output::Warning(const std::string& text) const {
  if (json_)
    std::fprintf(stderr, "%s\n", nlohmann::ordered_json{{"warning", text}}.dump().c_str());
  else
    std::fprintf(stderr, "tembrelctl: warning: %s\n", text.c_str());
}

void Output::Error(const CtlError& error) const {
  if (json_)
    std::fprintf(stderr, "%s\n", nlohmann::ordered_json{{"error", error.what()}, {"exit", int(error.Code())}}.dump().c_str());
  else
    std::fprintf(stderr, "tembrelctl: %s\n", error.what());
}

void Output::Usage(const CtlError& error) const {
  if (json_)
    Error(error);
  else
    std::fprintf(stderr, "tembrelctl: %s\nUsage: tembrelctl [OPTIONS] COMMAND [ARGS]; 'tembrelctl --help' lists them.\n",
                 error.what());
}

// Works in UTC, and cuts to microseconds without rounding: 1123456789 gives second 1 and 123456789
// / 1000 = 123456, dropping the last 789 ns.
std::string IsoTime(uint64_t nanoseconds) {
  const time_t seconds = time_t(nanoseconds / 1000000000u);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, unsigned(nanoseconds % 1000000000u / 1000u));
  return text;
}

}  // namespace tembrel::ctl
