/*
 * Builds the JSON and hex texts the bridge publishes and parses write requests into point values.
 * Objects with fixed members are ordered JSON, so their members keep the order written here.
 * ParseSetObject passes each value through FromJson, which hands strings to ParseSetValue, so both
 * request forms accept the same words; bad input gives an empty optional.
 */
#include "payloads.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "tembrel_names.h"

namespace tembrel::payload {
namespace {

// Floats such as 1.0, null, arrays and nested objects are refused.
std::optional<bool> FromJson(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned number above the int64_t range turns negative here, so it cannot pass for 0 or
    // 1.
    const auto n = v.get<int64_t>();
    if (n == 0 || n == 1) return n == 1;
    return std::nullopt;
  }
  if (v.is_string()) return ParseSetValue(v.get<std::string>());
  return std::nullopt;
}

}  // namespace

// A set bit that no table member names shows only in value.
std::string State(int32_t state) {
  nlohmann::ordered_json bits = nlohmann::ordered_json::array();
  for (const contract::EnumMember& b : contract::kQelStateMembers)  // None (0) never matches
    if (state & b.value) bits.push_back(b.name);
  return nlohmann::ordered_json{{"value", state}, {"bits", bits}}.dump();
}

std::string Safety(bool tripped, const std::string& reason, uint32_t trips, const std::string& owner) {
  return nlohmann::ordered_json{{"tripped", tripped}, {"reason", reason}, {"trips", trips}, {"owner", owner}}.dump();
}

// The map sorts the counters by name; an empty map gives {}.
std::string Statistics(const std::map<std::string, uint64_t>& values) { return nlohmann::json(values).dump(); }

std::string Inputs(uint64_t sequence, const std::vector<uint8_t>& image) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(image.size() * 2);
  for (uint8_t b : image) {
    // High digit first: a byte with only its lowest point set reads "01".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return nlohmann::ordered_json{{"sequence", sequence}, {"image", hex}}.dump();
}

std::string Info(const std::string& address, const std::string& allocation, uint32_t ioCount,
                 const std::string& version) {
  return nlohmann::ordered_json{{"address", address}, {"allocation", allocation}, {"ioCount", ioCount}, {"version", version}}
      .dump();
}

// The default handler would throw on such text; the first three dump arguments are its defaults,
// giving one line.
std::string Error(const std::string& topic, const std::string& request, const std::string& description) {
  // A request that is not UTF-8 is shown with replacement characters.
  return nlohmann::ordered_json{{"request", {{"topic", topic}, {"payload", request}}}, {"description", description}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool PointOf(const std::vector<uint8_t>& image, int point) {
  // Point 13 is bit 5 of byte 1. A negative point is rejected before the shift, and one past the
  // image reads as off.
  const size_t byte = size_t(point) / 8;
  return point >= 0 && byte < image.size() && (image[byte] >> (point % 8)) & 1;
}

std::optional<bool> ParseSetValue(const std::string& text) {
  std::string t;
  // tolower is undefined for negative char values, hence the cast.
  for (char c : text) t += char(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "on") return true;
  if (t == "0" || t == "off") return false;
  return std::nullopt;
}

std::optional<std::map<int, bool>> ParseSetObject(const std::string& text) {
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return std::nullopt;
  std::map<int, bool> points;
  for (const auto& [key, value] : doc.items()) {
    // The length limit keeps stoi in range; "0" passes, "007" does not.
    if (key.empty() || key.size() > 3 || !std::all_of(key.begin(), key.end(), ::isdigit) ||
        (key.size() > 1 && key[0] == '0'))
      return std::nullopt;
    const int point = std::stoi(key);
    const auto on = FromJson(value);
    // One bad member refuses the whole request, so {"3":1,"600":0} sets nothing.
    if (point > 511 || !on) return std::nullopt;
    points[point] = *on;
  }
  return points;
}

}  // namespace tembrel::payload
