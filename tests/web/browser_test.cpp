// The page in a real browser (headless Chromium through Selenium, driven by
// browser_check.py) against tembrel-web, the real tembrel on a private bus
// and the simulator, whose input 3 toggles throughout: inputs shown live, the
// timeline's square wave, a switch dead until the dead-man's switch is held
// then reaching the simulator's WriteIo, a cross-origin POST refused, and
// closing the tab tripping the safe state.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "loopback_sim.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"
#include "web_process.h"

namespace tembrel::test {
namespace {

TEST(WebBrowser, ThePagesMainPaths) {
  if (!std::filesystem::exists("/usr/bin/chromedriver") || !std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium and chromium-driver are not installed";
  sim::SimConfig c;
  c.points = 64;
  c.state = 0x08;
  c.inputs = {0x01};
  auto sim = StartLoopbackSim(c);
  TembrelOnBus server;
  TempDir dir("tembrel-web-browser");
  // The lease long enough for the page's kicks (a login check each) on a
  // loaded machine and under ThreadSanitizer; a closed tab still trips it.
  WebProcess web(dir, server.Address(),
                 "[gateway.line1]\naddress = " + sim->Address() +
                     "\nperiod_ms = 10\ntimeout_ms = 200\nwritable = 32-39\nlease_ms = 2000\n");
  const int port = web.Start();
  ASSERT_NE(port, 0) << web.Log();

  // The stimulus: input 3 toggling every 150 ms; and whether output 32 was
  // ever written at the simulator.
  std::atomic<bool> stop{false}, output32{false};
  std::thread stimulus([&] {
    for (bool on = false; !stop; on = !on) {
      sim->SetInputs({uint8_t(on ? 0x09 : 0x01)});
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
      WaitUntil([&] {
        if (sim->Outputs().at(4) & 1) output32 = true;
        return stop || std::chrono::steady_clock::now() >= next;
      }, std::chrono::milliseconds(200));
    }
  });

  ChildProcess check({"/usr/bin/python3", TEMBREL_WEB_SOURCE "/browser_check.py", std::to_string(port), dir.Path()},
                     {}, {}, true);
  std::string steps;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    const auto line = check.ReadLine(std::chrono::milliseconds(500));
    if (line) steps += *line + "\n";
    if (!check.Running()) break;
  }
  steps += check.ReadRest(std::chrono::seconds(5));
  const auto code = check.WaitExit(kDeadline);
  stop = true;
  stimulus.join();
  EXPECT_EQ(code, 0) << steps << web.Log();
  for (const char* s : {"INPUTS", "TIMELINE", "SWITCHED", "CROSS_ORIGIN_REFUSED", "TRIPPED"})
    EXPECT_NE(steps.find(s), std::string::npos) << s << "\n" << steps;
  EXPECT_TRUE(output32) << "the click never reached the simulator's WriteIo";
  EXPECT_EQ(sim->Outputs().at(4) & 1, 0) << "the safe image is at the simulator";
  const std::string log = web.Log(std::chrono::milliseconds(50));
  EXPECT_NE(log.find("refused /api/gateways/line1/outputs from origin 'http://127.0.0.2:"), std::string::npos) << steps << log;
  // The screenshots for the README, kept in the test's folder only when asked.
  if (const char* keep = std::getenv("TEMBREL_WEB_SCREENSHOTS"))
    for (const char* f : {"page.png", "timeline.png"})
      std::filesystem::copy_file(dir.File(f), std::string(keep) + "/web-" + f,
                                 std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tembrel::test
