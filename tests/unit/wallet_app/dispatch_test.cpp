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

// Every command on a line of its own in table order, its name, arguments and help as the table holds them, inside a
// terminal's 80 columns, and as many <required> arguments shown as the handler may rely on; the lines users and
// scripts have always seen keep their bytes, and watch has its line beside dashboard.
TEST(WalletUsage, EveryCommandOfTheTableOnOneLine) {
  const std::vector<std::string> lines = lines_of(usage_text());
  const std::vector<CommandSpec>& table = command_table();
  ASSERT_EQ(lines.size(), table.size() + 1);
  EXPECT_EQ(lines[0], "Kalto wallet");
  for (size_t i = 0; i < table.size(); ++i) {
    const CommandSpec& c = table[i];
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(c.name);
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_THAT(line, StartsWith("  kalto-wallet " + std::string(c.name) + (*c.arguments != '\0' ? " " : "")));
    const std::string arguments = c.arguments;
    EXPECT_NE(line.find(" " + arguments), std::string::npos) << line;
    EXPECT_EQ(static_cast<size_t>(std::count(arguments.begin(), arguments.end(), '<')), c.required);
    const std::string help = *c.help == '\0' ? "" : "   (" + std::string(c.help) + ")";
    EXPECT_EQ(line.size() >= help.size() ? line.substr(line.size() - help.size()) : line, help) << line;
  }
  const std::string kept =
      "Kalto wallet\n"
      "  kalto-wallet init [force]\n"
      "  kalto-wallet newwallet <name>\n"
      "  kalto-wallet backup    <name>              (show the 24-word seed phrase)\n"
      "  kalto-wallet restore   <name> [24 words]   (recreate a wallet from its phrase)\n"
      "  kalto-wallet address   <name>\n"
      "  kalto-wallet balance   <name>\n"
      "  kalto-wallet dashboard <name>      (live panel: balance + earnings)\n"
      "  kalto-wallet watch     <name>      (the same as dashboard)\n"
      "  kalto-wallet transfer <from> <to-addr-or-wallet> <amount> [memo]\n"
      "  kalto-wallet send <from> <to-addr-or-wallet> <amount>\n"
      "  kalto-wallet estimatefee <from> <amount>   (preview the fee for a send)\n"
      "  kalto-wallet mine <name> [count]\n"
      "  kalto-wallet info\n";
  EXPECT_EQ(usage_text(), kept);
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
