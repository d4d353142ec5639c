#pragma once
// The payloads the bridge publishes and the write requests it takes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tembrel::payload {

// {"value":40,"bits":["LoVolt","Running"]}: the bus-state bits by name.
std::string State(int32_t state);
// {"sequence":n,"image":"<hex>"}, two lower-case digits per byte.
std::string Inputs(uint64_t sequence, const std::vector<uint8_t>& image);
std::string Info(const std::string& address, const std::string& allocation, uint32_t ioCount,
                 const std::string& version);
// {"request":{"topic":...,"payload":...},"description":...}
std::string Error(const std::string& topic, const std::string& request, const std::string& description);
// {"tripped":false,"reason":"lease expired","trips":1,"owner":":1.5"}: the
// gateway's fail-safe as Safety gives it (reason: the last trip's).
std::string Safety(bool tripped, const std::string& reason, uint32_t trips, const std::string& owner);
// {"requests":120,"timeouts":0,...}: one connection's link-health counters.
std::string Statistics(const std::map<std::string, uint64_t>& values);
// "0" or "1".
inline std::string Bit(bool on) { return on ? "1" : "0"; }
// Point N of an image: bit N % 8 of byte N / 8.
bool PointOf(const std::vector<uint8_t>& image, int point);

// A single point's request: 0, 1, on, off (case-insensitive).
std::optional<bool> ParseSetValue(const std::string& text);
// {"N":value,...} with values as ParseSetValue takes them (numbers 0 and 1,
// true and false, or those texts); nothing when any part is not.
std::optional<std::map<int, bool>> ParseSetObject(const std::string& text);

}  // namespace tembrel::payload
