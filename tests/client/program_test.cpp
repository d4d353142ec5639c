// The orlenda program itself: its command line, and an unattended run that
// monitors, saves its window and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "child_process.h"
#include "orlenda_fixture.h"

namespace orlenda::test {
namespace {

using tembrel::test::ChildProcess;

// Each case ends by itself with a status and a text: 0 for the help, 2 for a bad option, address
// or environment value.
TEST(Program, CommandLine) {
  const struct {
    std::vector<std::string> args;
    ChildProcess::Env env;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"--help"}, {}, 0, "--gateway A.B.C.D"},
      {{"--gateway", "127.0.0"}, {}, 2, "--gateway wants an address"},
      {{}, {{"ORLENDA_GATEWAY", "nowhere"}}, 2, "ORLENDA_GATEWAY is not an address"},
      {{"--frobnicate"}, {}, 2, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ORLENDA_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess::Env env = c.env;
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    ChildProcess orlenda(argv, env, {}, true);
    // Reads to the end of the output before waiting for the exit, since a child blocked on a full
    // pipe would not end.
    const std::string output = orlenda.ReadRest(kDeadline);
    EXPECT_EQ(orlenda.WaitExit(kDeadline), c.exitCode) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

// Empty display variables leave the xcb platform nothing to connect to. The exact status is left
// open; it just must not be 0.
TEST(Program, WithoutADisplayFailsToStart) {
  ChildProcess orlenda({ORLENDA_BIN}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {},
                       true);
  const std::string output = orlenda.ReadRest(kDeadline);
  const auto status = orlenda.WaitExit(kDeadline);
  ASSERT_TRUE(status) << output;
  EXPECT_NE(*status, 0) << output;
  EXPECT_NE(output.find("could not connect to display"), std::string::npos) << output;
}

// Runs the program as a separate process against a private server and the simulator, which are
// observed from outside: the saved picture, the gateway's request log and the server's end.
TEST(Program, MonitorsUnattendedAndEndsOnSigterm) {
  SimConfig config;
  config.running = true;
  config.pattern = tembrel::sim::InputPattern::kCounter;
  auto sim = StartLoopbackSim(config, SimPort::kGateway);
  ASSERT_TRUE(sim);
  TembrelOnBus server;
  const std::string shot = server.Box().Dir().File("monitor.png");
  // The environment points the program to the private session bus, and the system bus address
  // names a socket in the test's own directory, which keeps the machine's buses out of the test.
  ChildProcess orlenda({ORLENDA_BIN, "--start", "--screenshot", shot, "--screenshot-delay", "300"},
                       {{"QT_QPA_PLATFORM", "offscreen"},
                        {"DBUS_SESSION_BUS_ADDRESS", server.Address()},
                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + server.Box().Dir().File("no-bus")},
                        {"ORLENDA_GATEWAY", sim->Host()}});
  ASSERT_TRUE(orlenda.Started()) << orlenda.Error();
  // The line is awaited before the picture is loaded, as it announces the file.
  EXPECT_EQ(orlenda.ReadLine(kDeadline), "screenshot " + shot);
  const QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 418) << "the client area, and a frame where the platform draws one";
  EXPECT_GT(image.height(), 228) << "the client area and the menu bar";

  // Counts over the whole log, because this gateway serves just this one program.
  const auto writes = [&] {
    size_t n = 0;
    for (uint8_t c : sim->Codes()) n += c == kWriteIo;
    return n;
  };
  EXPECT_TRUE(tembrel::test::WaitUntil([&] { return writes() >= 3; }, kDeadline));
  ASSERT_TRUE(orlenda.Terminate());
  // Status 0 means that the signal led to an orderly end instead of killing the process.
  EXPECT_EQ(orlenda.WaitExit(kDeadline), 0);
  EXPECT_TRUE(tembrel::test::WaitUntil([&] { const auto codes = sim->Codes();
    return !codes.empty() && codes.back() == kStop; }, kDeadline))
      << "the dialog's teardown released the Comm object";
  // The server ends once the program no longer holds its objects.
  EXPECT_TRUE(tembrel::test::WaitUntil([&] { return !server.ServerRunning(); }, kDeadline));
}

}  // namespace
}  // namespace orlenda::test
