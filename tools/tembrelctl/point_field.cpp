/*
 * Converts between the point texts of the command line and the bit images of the gateway.
 * ParsePointFields and ParseAssignments build on ParseField, which yields a first point and a
 * count; FieldValue reads such a field out of an image, and BuildWrite packs assignments into
 * values and a mask. Point p is bit p % 8 of byte p / 8 throughout, and a field's lowest point is
 * bit 0 of its number.
 */
#include "point_field.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ctl_error.h"

namespace tembrel::ctl {

namespace {

// A whole text of decimal digits, or with base 16 an "0x" number.
bool ParseNumber(std::string_view text, uint64_t& value, bool hexAllowed) {
  int base = 10;
  // A bare "0x" is too short for this branch and fails below as a decimal number.
  if (hexAllowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Sixteen hex digits fill exactly 64 bits and sixteen decimal digits need fewer, so accepted
  // lengths cannot overflow.
  if (text.empty() || text.size() > 16) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // texts such as "5x".
  return ec == std::errc() && end == text.data() + text.size();
}

uint32_t ParsePoint(std::string_view text, std::string_view whole) {
  uint64_t point = 0;
  if (!ParseNumber(text, point, false))
    throw UsageError("'" + std::string(whole) + "' is not a point: points are numbers such as 5, ranges such as 8-15");
  // Compared as 64 bits, before the cast could cut a large number down to a valid one.
  // ParseAssignments relies on this limit when it indexes named.
  if (point >= kMaxPoints)
    throw UsageError("point " + std::string(text) + " is past the last possible point " + std::to_string(kMaxPoints - 1));
  return uint32_t(point);
}

PointField ParseField(std::string_view text) {
  if (text.empty()) throw UsageError("empty point in the list");
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return {ParsePoint(text, text), 1};
  const uint32_t first = ParsePoint(text.substr(0, dash), text);
  const uint32_t last = ParsePoint(text.substr(dash + 1), text);
  // Has to precede the width check, whose unsigned subtraction would wrap for a backward range.
  // "8-15" gives first 8 and count 15 - 8 + 1 = 8.
  if (last < first) throw UsageError("range " + std::string(text) + " runs backwards");
  if (last - first + 1 > kMaxFieldWidth)
    throw UsageError("range " + std::string(text) + " is wider than " + std::to_string(kMaxFieldWidth) + " points");
  return {first, last - first + 1};
}

uint32_t ParseValue(std::string_view text, const PointField& field, std::string_view whole) {
  if (field.count == 1) {
    if (text == "1" || text == "on") return 1;
    if (text == "0" || text == "off") return 0;
    throw UsageError("'" + std::string(whole) + "': a point is set to 0, 1, on or off");
  }
  uint64_t value = 0;
  if (!ParseNumber(text, value, true))
    throw UsageError("'" + std::string(whole) + "': a range is set to a number, such as 165 or 0xa5");
  // Bits left after the shift lie beyond the field: for 8-15, 0xa5 >> 8 is 0 and passes, 0x100 >>
  // 8 is 1 and is refused. The cast below loses nothing as long as kMaxFieldWidth is at most 32.
  if (field.count < 64 && value >> field.count != 0)
    throw UsageError("'" + std::string(whole) + "': the value does not fit in " + std::to_string(field.count) +
                     " points");
  return uint32_t(value);
}

}  // namespace

std::string PointField::Text() const {
  return count == 1 ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(Last());
}

// "0,5,8-15" becomes the fields 0, 5 and 8-15, in the order given, with duplicates kept. A
// trailing comma leaves an empty rest, which ParseField refuses.
std::vector<PointField> ParsePointFields(const std::vector<std::string>& args) {
  std::vector<PointField> fields;
  for (const std::string& arg : args) {
    std::string_view rest = arg;
    for (;;) {
      const size_t comma = rest.find(',');
      fields.push_back(ParseField(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (fields.empty()) throw UsageError("no points given");
  return fields;
}

std::vector<PointAssignment> ParseAssignments(const std::vector<std::string>& args) {
  std::vector<PointAssignment> assignments;
  // Spans all arguments, so 8-15=0xa5 followed by 9=1 is refused at point 9. BuildWrite depends on
  // this, as it only ever sets value bits and a later 0 could not undo an earlier 1.
  std::vector<bool> named(kMaxPoints, false);
  for (const std::string& arg : args) {
    const size_t equals = arg.find('=');
    if (equals == std::string::npos)
      throw UsageError("'" + arg + "' is not an assignment such as 5=1 or 8-15=0xa5");
    PointAssignment a;
    a.field = ParseField(std::string_view(arg).substr(0, equals));
    a.value = ParseValue(std::string_view(arg).substr(equals + 1), a.field, arg);
    for (uint32_t p = a.field.first; p <= a.field.Last(); ++p) {
      if (named[p]) throw UsageError("point " + std::to_string(p) + " is set twice");
      named[p] = true;
    }
    assignments.push_back(a);
  }
  if (assignments.empty()) throw UsageError("no assignments given");
  return assignments;
}

// Checking the last point is enough, since it is never below the first. With 16 points 8-15
// passes, with 12 it fails and names 15.
void CheckFieldsFit(const std::vector<PointField>& fields, uint32_t ioCount) {
  for (const PointField& f : fields)
    if (f.Last() >= ioCount)
      throw UsageError("point " + std::to_string(f.Last()) + " is past the gateway's last point (it has " +
                       std::to_string(ioCount) + " points)");
}

uint32_t FieldValue(const std::vector<uint8_t>& image, const PointField& field) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < field.count; ++i) {
    const uint32_t p = field.first + i;
    // Points past the end of the image read as 0.
    if (p / 8 < image.size() && (image[p / 8] >> (p % 8) & 1)) value |= uint32_t(1) << i;
  }
  return value;
}

ImageWrite BuildWrite(const std::vector<PointAssignment>& assignments) {
  ImageWrite w;
  uint32_t last = 0;
  for (const PointAssignment& a : assignments) last = std::max(last, a.field.Last());
  // Sized to reach the highest point named: 8-15=0xa5 has last 15, so 2 bytes, giving mask 00 ff
  // and values 00 a5.
  w.values.assign(last / 8 + 1, 0);
  w.mask.assign(last / 8 + 1, 0);
  for (const PointAssignment& a : assignments)
    for (uint32_t i = 0; i < a.field.count; ++i) {
      const uint32_t p = a.field.first + i;
      // The mask bit is set for a 0 as well, which tells "write 0" from "leave alone": 5=0 gives
      // mask 0x20 and value 0x00.
      w.mask[p / 8] |= uint8_t(1u << (p % 8));
      if (a.value >> i & 1) w.values[p / 8] |= uint8_t(1u << (p % 8));
    }
  return w;
}

}  // namespace tembrel::ctl
