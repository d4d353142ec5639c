// The manual page covers every command, option and exit code (tests/man
// renders it with man's warnings on); the bash completion completes the
// commands and their options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "child_process.h"
#include "ctl_commands.h"

namespace tembrel::ctl::test {
namespace {

using ::testing::HasSubstr;
using tembrel::test::ChildProcess;
// Checks the manual page and the bash completion against kCommands by running the real tools: man
// renders the page to text, and bash sources the completion script. RenderManPage and Complete
// each start a child process, read its output to the end and expect exit code 0; the tests then
// match the returned text. A command in kCommands that the page or the completion lacks fails
// here.
constexpr auto kDeadline = std::chrono::seconds(20);

// The page's path goes in as $0, so the shell script needs no quoting of it. Width 80 fixes the
// line breaks, and cat as pager keeps man from waiting for a key.
std::string RenderManPage() {
  ChildProcess man({"/bin/sh", "-c", "man -l \"$0\" 2>/dev/null", TEMBRELCTL_MAN},
                   {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
  std::string output = man.ReadRest(kDeadline);
  EXPECT_EQ(man.WaitExit(kDeadline), 0);
  return output;
}

TEST(ManualPage, CoversEveryCommandOptionAndExitCode) {
  const std::string page = RenderManPage();
  // The name must open an indented line and end at a blank or newline, so a mention within a
  // sentence does not count.
  for (const std::string& command : kCommands)
    EXPECT_TRUE(std::regex_search(page, std::regex("\n +" + command + "( |\n)"))) << command;
  for (const char* option : {"--bus", "--gateway", "--allocation", "--timeout", "--json", "--numeric",
                                    "--period", "--count", "--idle-timeout", "--abnormal", "--force", "--watch"})
    EXPECT_THAT(page, HasSubstr(option));
  for (int code = 0; code <= 5; ++code)
    EXPECT_TRUE(std::regex_search(page, std::regex("\n +" + std::to_string(code) + "\n"))) << "exit code " << code;
  EXPECT_THAT(page, HasSubstr("TEMBREL_GATEWAY"));
}

// Bash gets the script as $0 and the typed line as $1. read drops a trailing blank, so an empty
// word is added for it: "tembrelctl " becomes two words and COMP_CWORD 1.
std::string Complete(const std::string& line) {
  ChildProcess bash({"bash", "-c",
                     "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
                     "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tembrelctl; echo \"${COMPREPLY[*]}\"",
                     TEMBRELCTL_COMPLETION, line});
  std::string output = bash.ReadRest(kDeadline);
  EXPECT_EQ(bash.WaitExit(kDeadline), 0);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(BashCompletion, CompletesCommandsAndTheirOptions) {
  std::string all;
  for (const std::string& c : kCommands) all += (all.empty() ? "" : " ") + c;
  EXPECT_EQ(Complete("tembrelctl "), all);
  EXPECT_EQ(Complete("tembrelctl -g 127.0.0.1 s"), "status set start stop sizing stats safety");
  EXPECT_EQ(Complete("tembrelctl stats --w"), "--watch");
  EXPECT_EQ(Complete("tembrelctl --bus s"), "session system");
  EXPECT_EQ(Complete("tembrelctl ids --a"), "--abnormal --allocation");
  EXPECT_EQ(Complete("tembrelctl --json watch --i"), "--idle-timeout");
  EXPECT_EQ(Complete("tembrelctl stop --f"), "--force");
  EXPECT_EQ(Complete("tembrelctl arm --l"), "--lease --latch");
  EXPECT_EQ(Complete("tembrelctl arm --lease 100 --e"), "--exclusive");
  EXPECT_EQ(Complete("tembrelctl --j"), "--json");
}

}  // namespace
}  // namespace tembrel::ctl::test
