#pragma once
// The bridge's topics below the prefix P: P/bridge/state and P/GW/... for each
// gateway GW.
#include <optional>
#include <string>

namespace tembrel {

struct SetTopic {
  std::string gateway;
  int point = -1;  // -1: P/GW/out/set, several points in one JSON object
  // P/GW/out/X/set where X is not a point 0-511 written without leading
  // zeros: X, for the error answer.
  std::optional<std::string> badPoint;
};

class TopicMap {
 public:
  explicit TopicMap(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& Prefix() const { return prefix_; }
  std::string BridgeState() const { return prefix_ + "/bridge/state"; }
  std::string Availability(const std::string& gw) const { return Base(gw) + "availability"; }
  std::string Info(const std::string& gw) const { return Base(gw) + "info"; }
  std::string State(const std::string& gw) const { return Base(gw) + "state"; }
  std::string Inputs(const std::string& gw) const { return Base(gw) + "inputs"; }
  std::string In(const std::string& gw, int point) const { return Base(gw) + "in/" + std::to_string(point); }
  std::string Out(const std::string& gw, int point) const { return Base(gw) + "out/" + std::to_string(point); }
  std::string OutSet(const std::string& gw, int point) const { return Out(gw, point) + "/set"; }
  std::string OutSetAll(const std::string& gw) const { return Base(gw) + "out/set"; }
  std::string Error(const std::string& gw) const { return Base(gw) + "error"; }
  std::string Safety(const std::string& gw) const { return Base(gw) + "safety"; }
  std::string Heartbeat(const std::string& gw) const { return Base(gw) + "heartbeat"; }
  std::string Stats(const std::string& gw) const { return Base(gw) + "stats"; }
  // The subscriptions that take write requests for every gateway.
  std::string SetFilter() const { return prefix_ + "/+/out/+/set"; }
  std::string SetAllFilter() const { return prefix_ + "/+/out/set"; }

  // P/GW/out/N/set or P/GW/out/set; nothing for any other topic. N is 0-511
  // written without leading zeros; any other one level there is a badPoint.
  std::optional<SetTopic> ParseSet(const std::string& topic) const;

 private:
  std::string Base(const std::string& gw) const { return prefix_ + "/" + gw + "/"; }
  std::string prefix_;
};

}  // namespace tembrel
