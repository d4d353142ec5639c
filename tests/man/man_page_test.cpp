// Each manual page renders with man's warnings on and says nothing, and its
// NAME line is one that whatis and apropos can read; a program's page names
// every option its --help lists (and the simulator's every fault kind).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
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

// The words a page must hold: every --option of the usage, and the words
// after "KIND:" up to "CMD:" (the simulator's fault kinds).
std::set<std::string> UsageWords(const std::string& usage) {
  std::set<std::string> words;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
    words.insert(it->str());
  const std::size_t kinds = usage.find("KIND:");
  if (kinds != std::string::npos) {
    std::istringstream in(usage.substr(kinds + 5, usage.find("CMD:", kinds) - kinds - 5));
    for (std::string word; in >> word;) words.insert(word);
  }
  return words;
}

struct ProgramPage {
  const char* page;  // below MAN_DIR
  std::vector<std::string> help;
};

TEST(ManPageUsage, NamesEveryOptionAndFaultKind) {
  std::vector<ProgramPage> programs = {{"man1/qel-gateway-sim.1", {QEL_GATEWAY_SIM_BIN, "--help"}}};
#ifdef ORLENDA_BIN
  programs.push_back({"man1/orlenda.1", {"env", "QT_QPA_PLATFORM=offscreen", ORLENDA_BIN, "--help"}});
#endif
  for (const ProgramPage& p : programs) {
    int code = 0;
    const std::string usage = RunTool(p.help, &code);
    ASSERT_EQ(code, 0) << usage;
    // Lines long enough that no option is broken at one of its hyphens.
    const std::string page = RunTool({"env", "MANWIDTH=300", "man", "-l", std::string(MAN_DIR) + "/" + p.page}, &code);
    ASSERT_EQ(code, 0) << page;
    const std::set<std::string> words = UsageWords(usage);
    EXPECT_GT(words.size(), 3u) << p.page;
    for (const std::string& word : words) {
      EXPECT_TRUE(std::regex_search(page, std::regex("(^|[^a-z-])" + word + "([^a-z-]|$)"))) << p.page << ": " << word;
    }
  }
}

}  // namespace
}  // namespace tembrel::test
