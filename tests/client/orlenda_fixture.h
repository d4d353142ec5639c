#pragma once
// What the Orlenda tests run against: the real tembrel on a private session
// bus, and the simulator on a loopback address of its own at the gateway port
// 10001 (the address Orlenda builds has no port).
#include <gtest/gtest.h>

#include <QDialog>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "gateway_sim.h"
#include "loopback_sim.h"
#include "message_sink.h"
#include "sim_frame.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace orlenda::test {

using namespace std::chrono_literals;
using tembrel::sim::Fault;
using tembrel::sim::FaultKind;
using tembrel::sim::GatewaySim;
using tembrel::sim::SimConfig;
using tembrel::test::MakeFault;
using tembrel::test::SimPort;
using tembrel::test::StartLoopbackSim;
using tembrel::test::TembrelOnBus;

using tembrel::sim::kDumpAbnormalId;
using tembrel::sim::kGetAbnormalIdCount;
using tembrel::sim::kGetStatus;
using tembrel::sim::kReadIo;
using tembrel::sim::kStart;
using tembrel::sim::kStop;
using tembrel::sim::kWriteIo;
inline constexpr auto kDeadline = 20s;

inline size_t CountSince(const GatewaySim& sim, size_t from, uint8_t code) {
  const std::vector<uint8_t> codes = sim.Codes();
  size_t n = 0;
  for (size_t i = from; i < codes.size(); ++i) n += codes[i] == code;
  return n;
}

// Records the warnings; inspects a modal dialog instead of running it.
class RecordingSink final : public MessageSink {
 public:
  void Warning(QWidget*, const QString& text) override { warnings << text; }
  void RunModal(QDialog& dialog) override {
    ++modalRuns;
    if (inspect) inspect(dialog);
  }

  QStringList warnings;
  int modalRuns = 0;
  std::function<void(QDialog&)> inspect;
};

}  // namespace orlenda::test
