#pragma once
// The points a command names: a point "5" or a range "8-15" (up to 32
// points), several separated by commas or given as separate arguments, and
// assignments "P=V" for set. Bad input raises a usage error.
#include <cstdint>
#include <string>
#include <vector>

namespace tembrel::ctl {

inline constexpr uint32_t kMaxPoints = 512;  // the most points a gateway serves
inline constexpr uint32_t kMaxFieldWidth = 32;

struct PointField {
  uint32_t first = 0;
  uint32_t count = 1;

  uint32_t Last() const { return first + count - 1; }
  std::string Text() const;  // "5" or "8-15"
  bool operator==(const PointField&) const = default;
};

struct PointAssignment {
  PointField field;
  uint32_t value = 0;
};

// The output bytes and mask of one Write: byte i holds points 8i..8i+7, bit 0
// the lowest; as long as the highest point named needs.
struct ImageWrite {
  std::vector<uint8_t> values;
  std::vector<uint8_t> mask;
};

// "5", "8-15", "0,5,8-15" in any number of arguments; at least one field.
std::vector<PointField> ParsePointFields(const std::vector<std::string>& args);

// "5=1", "5=on", "8-15=0xa5", "8-15=165"; at least one, no point twice.
std::vector<PointAssignment> ParseAssignments(const std::vector<std::string>& args);

// Raises a usage error for a field past the gateway's last point.
void CheckFieldsFit(const std::vector<PointField>& fields, uint32_t ioCount);

// The field's value in an image (bit 0 the field's first point); points
// beyond the image read 0.
uint32_t FieldValue(const std::vector<uint8_t>& image, const PointField& field);

ImageWrite BuildWrite(const std::vector<PointAssignment>& assignments);

}  // namespace tembrel::ctl
