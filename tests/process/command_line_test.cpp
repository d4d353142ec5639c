// The switch scan over whole command lines, as the process builds them.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tembrel {
namespace {

struct Case {
  std::vector<const char*> argv;
  Switch expected;
};

const Case kCases[] = {
    // The three switches, either lead character, any case.
    {{"tembrel", "-RegServer"}, Switch::RegServer},
    {{"/usr/bin/tembrel", "/RegServer"}, Switch::RegServer},
    {{"tembrel", "-regserver"}, Switch::RegServer},
    {{"tembrel", "/REGSERVER"}, Switch::RegServer},
    {{"tembrel", "-UnregServer"}, Switch::UnregServer},
    {{"tembrel", "/unregSERVER"}, Switch::UnregServer},
    {{"tembrel", "-Service"}, Switch::Service},
    {{"tembrel", "/sErViCe"}, Switch::Service},
    // The name must be the whole rest of the line.
    {{"tembrel", "/RegServer", "/s"}, Switch::None},
    {{"tembrel", "/RegServer", ""}, Switch::None},  // a trailing blank
    {{"tembrel", "-RegServerX"}, Switch::None},
    {{"tembrel", "-Reg", "Server"}, Switch::None},
    {{"tembrel", "-Service", "-RegServer"}, Switch::RegServer},  // only the last one counts
    {{"tembrel", "-RegServer-UnregServer"}, Switch::UnregServer},
    {{"tembrel", "--RegServer"}, Switch::RegServer},  // the second '-' starts the match
    {{"tembrel", "RegServer"}, Switch::None},
    {{"tembrel", "-Embedding"}, Switch::None},
    {{"tembrel", "-"}, Switch::None},
    {{"tembrel", "/"}, Switch::None},
    {{"tembrel"}, Switch::None},
    {{}, Switch::None},
    // A '/' of the program's own path starts a candidate too.
    {{"/srv/Service"}, Switch::Service},
    {{"/opt/RegServer/tembrel"}, Switch::None},
    // Multi-byte characters are walked over, never matched.
    {{"/opt/日本-語/tembrel", "-RegServer"}, Switch::RegServer},
    {{"tembrel", "-ＲｅｇＳｅｒｖｅｒ"}, Switch::None},
};

TEST(FindSwitch, ScansTheWholeCommandLine) {
  for (const Case& c : kCases) {
    const std::string line = FullCommandLine(int(c.argv.size()), c.argv.data());
    EXPECT_EQ(FindSwitch(line), c.expected) << "command line \"" << line << "\"";
  }
}

TEST(FullCommandLine, JoinsWithSingleBlanks) {
  const char* argv[] = {"/usr/bin/tembrel", "/RegServer", "", "x y"};
  EXPECT_EQ(FullCommandLine(4, argv), "/usr/bin/tembrel /RegServer  x y");
}

}  // namespace
}  // namespace tembrel
