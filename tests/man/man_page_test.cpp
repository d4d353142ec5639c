// Each manual page renders with man's warnings on and says nothing, and its
// NAME line is one that whatis and apropos can read.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace tembrel::test {
namespace {

std::vector<std::string> Pages() {
  std::vector<std::string> pages;
  std::istringstream in(TEMBREL_MAN_PAGES);
  for (std::string page; std::getline(in, page, ':');)
    if (!page.empty()) pages.push_back(page);
  return pages;
}

std::string RunTool(const std::vector<std::string>& argv, int* exitCode) {
  ChildProcess child(argv, {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}});
  const std::string output = child.ReadRest(std::chrono::seconds(30));
  *exitCode = child.WaitExit(std::chrono::seconds(30)).value_or(-1);
  return output;
}

class ManPage : public ::testing::TestWithParam<std::string> {};

TEST_P(ManPage, RendersWithoutWarnings) {
  const std::string page = GetParam();
  int code = 0;
  // Only what man says on standard error: the page itself goes nowhere.
  const std::string warnings = RunTool({"sh", "-c", "man --warnings -l \"$1\" 2>&1 >/dev/null", "sh", page}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(warnings, "");

  const std::string name = std::filesystem::path(page).stem().string();
  const std::string whatis = RunTool({"lexgrog", page}, &code);
  EXPECT_EQ(code, 0) << whatis;
  EXPECT_NE(whatis.find("\"" + name + " - "), std::string::npos) << whatis;
}

INSTANTIATE_TEST_SUITE_P(Built, ManPage, ::testing::ValuesIn(Pages()), [](const auto& info) {
  std::string name = std::filesystem::path(info.param).filename().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace tembrel::test
