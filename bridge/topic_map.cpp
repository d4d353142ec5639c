/*
 * Splits a write topic into gateway and point by stripping the prefix, then the gateway level,
 * then the "out/" and "/set" around the number.
 */
#include "topic_map.h"

#include <algorithm>

namespace tembrel {

std::optional<SetTopic> TopicMap::ParseSet(const std::string& topic) const {
  const std::string head = prefix_ + "/";
  if (topic.rfind(head, 0) != 0) return std::nullopt;
  const std::string rest = topic.substr(head.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  SetTopic set;
  set.gateway = rest.substr(0, slash);
  const std::string tail = rest.substr(slash + 1);
  if (tail == "out/set") return set;
  // Nine characters leave at least one between "out/" and "/set"; "out/12/set" yields "12".
  if (tail.rfind("out/", 0) != 0 || tail.size() < 9 || tail.compare(tail.size() - 4, 4, "/set") != 0)
    return std::nullopt;
  const std::string number = tail.substr(4, tail.size() - 8);
  if (number.empty() || number.find('/') != std::string::npos) return std::nullopt;
  // Length and digits are tested before stoi, so it cannot overflow; "512" and "07" become
  // badPoint.
  if (number.size() > 3 || !std::all_of(number.begin(), number.end(), ::isdigit) ||
      (number.size() > 1 && number[0] == '0') || std::stoi(number) > 511) {
    set.badPoint = number;
    return set;
  }
  set.point = std::stoi(number);
  return set;
}

}  // namespace tembrel
