// The command line's usage, written from the command table, and when run_wallet shows it.
#include "wallet_app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain/params.h"

namespace {

using ::testing::StartsWith;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the text ends in a line break";
  return lines;
}

// Every command on a line of its own in table order, its helps in one column inside a terminal's 80, and as many
// <required> arguments shown as the handler may rely on.
TEST(WalletUsage, EveryCommandOfTheTableOnOneLineWithTheHelpsInOneColumn) {
  const std::vector<std::string> lines = lines_of(usage_text());
  const std::vector<CommandSpec>& table = command_table();
  ASSERT_EQ(lines.size(), table.size() + 1);
  EXPECT_EQ(lines[0], "Kalto wallet");
  size_t help_column = std::string::npos;
  for (size_t i = 0; i < table.size(); ++i) {
    const CommandSpec& c = table[i];
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(c.name);
    std::string command = "  kalto-wallet " + std::string(c.name);
    if (*c.arguments != '\0') command += " " + std::string(c.arguments);
    EXPECT_LE(line.size(), 80u) << line;
    const std::string arguments = c.arguments;
    EXPECT_EQ(static_cast<size_t>(std::count(arguments.begin(), arguments.end(), '<')), c.required);
    if (*c.help == '\0') {
      EXPECT_EQ(line, command);
      continue;
    }
    EXPECT_THAT(line, StartsWith(command + "   "));
    const std::string help = "(" + std::string(c.help) + ")";
    ASSERT_GE(line.size(), help.size());
    const size_t at = line.size() - help.size();
    EXPECT_EQ(line.substr(at), help);
    EXPECT_EQ(line.find_first_not_of(' ', command.size()), at) << line;
    if (help_column == std::string::npos) help_column = at;
    EXPECT_EQ(at, help_column) << line;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  kalto-wallet watch <name>                  (the same as dashboard)"),
            lines.end());
}

// Asked for, the usage is an answer (status 0); a command line that names no command, or too few arguments for
// one, gets it as a refusal (status 1) and runs nothing.
TEST(WalletUsage, HelpAnswersAndRefusedCommandLinesComplain) {
  const struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"help"}, 1},
      {{"Backup", "a"}, 1},
      {{"backup"}, 1},
      {{"watch"}, 1},
      {{"send", "a", "b"}, 1},
      {{"estimatefee", "a"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "kalto-wallet");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int status = run_wallet(regtest_params(), static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_text()) << words[1];
    EXPECT_EQ(status, c.status) << words[1];
  }
}

}  // namespace
