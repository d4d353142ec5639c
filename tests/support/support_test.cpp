// The shared fixtures other tests stand on.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "temp_dir.h"

namespace tembrel::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, EnvironmentWorkingFolderOutputAndExitCode) {
  std::string folder;
  {
    TempDir dir;
    folder = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    ChildProcess child({"sh", "-c", "echo \"$TEMBREL_X\"; pwd; touch made; printf tail; exit 3"},
                       {{"TEMBREL_X", "hello"}}, dir.Path());
    ASSERT_TRUE(child.Started()) << child.Error();
    EXPECT_GT(child.Pid(), 0);
    EXPECT_EQ(child.ReadLine(10s), "hello");
    EXPECT_EQ(child.ReadLine(10s), dir.Path());
    EXPECT_EQ(child.ReadLine(10s), "tail");  // the last line, without '\n'
    EXPECT_EQ(child.ReadLine(10s), std::nullopt);
    EXPECT_EQ(child.WaitExit(10s), 3);
    EXPECT_FALSE(child.Running());
    EXPECT_TRUE(std::filesystem::exists(dir.File("made")));
  }
  // The folder goes with what was made in it.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ChildProcess, TerminateKillAndMissingProgram) {
  // SIGTERM ignored: Terminate is not enough, Kill is.
  ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"});
  ASSERT_EQ(child.ReadLine(10s), "ready");
  EXPECT_TRUE(child.Terminate());
  EXPECT_EQ(child.WaitExit(100ms), std::nullopt);
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(child.Kill());
  EXPECT_EQ(child.WaitExit(10s), 128 + SIGKILL);
  EXPECT_FALSE(child.Terminate());  // gone: nothing to signal

  ChildProcess missing({"/nonexistent/program"});
  EXPECT_FALSE(missing.Started());
  EXPECT_NE(missing.Error().find("No such file"), std::string::npos) << missing.Error();
  EXPECT_EQ(missing.ReadLine(1s), std::nullopt);
}

}  // namespace
}  // namespace tembrel::test
