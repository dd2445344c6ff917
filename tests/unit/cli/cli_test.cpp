/*
 * Tables of cases check the client's text handling by calling it directly: building a request
 * line, parsing the command line, spotting error replies, indenting JSON and taking an argument
 * from standard input. Replies and reasons are compared as exact text, so rewording a message
 * means changing its row here. When parse_args finds a lone dash as the argument, it returns the
 * command name alone, and with_stdin_argument is the step that joins such a name to the input.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rpc_commands.h"

namespace {

// Brackets keep empty and blank words visible in a failure message: {"getblock", ""} prints as
// [getblock][].
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += "[" + w + "]";
  return line;
}

TEST(BuildRequest, CommandsAndTheirArgumentCounts) {
  const std::string addr(64, 'a');
  struct Case {
    std::vector<std::string> words;
    std::string request;  // empty: refused with reason
    std::string reason;
  } cases[] = {
      {{"getwork", addr}, "getwork " + addr, ""},
      {{"submit", "00ff"}, "submit 00ff", ""},
      {{"sendtx", "zz"}, "sendtx zz", ""},  // the node judges the hex, not the client
      {{"getutxos", addr}, "getutxos " + addr, ""},
      {{"chaininfo"}, "chaininfo", ""},
      {{"recentblocks"}, "recentblocks", ""},
      {{"recentblocks", "-3"}, "recentblocks -3", ""},
      {{"getblock", "0"}, "getblock 0", ""},
      {{"getblock", " +7"}, "getblock  +7", ""},  // passed on unchanged, blanks and all
      {{"getblock", ""}, "getblock ", ""},
      {{"gettx", addr}, "gettx " + addr, ""},
      {{"getspent", addr}, "getspent " + addr, ""},
      {{"getaddrtxs", addr}, "getaddrtxs " + addr, ""},
      {{"getmempool"}, "getmempool", ""},
      {{"info"}, "info", ""},
      {{"getpeerinfo"}, "getpeerinfo", ""},
      {{"getnetworkinfo"}, "getnetworkinfo", ""},
      {{"getsyncinfo"}, "getsyncinfo", ""},
      {{"getmininginfo"}, "getmininginfo", ""},
      {{"getpeerinfo", "1"}, "", "wrong number of arguments for getpeerinfo"},
      {{"getblock", "\xc3\xa9"}, "getblock \xc3\xa9", ""},
      {{"getwork"}, "", "wrong number of arguments for getwork"},
      {{"getblock", "1", "2"}, "", "wrong number of arguments for getblock"},
      {{"recentblocks", "1", "2"}, "", "wrong number of arguments for recentblocks"},
      {{"info", "x"}, "", "wrong number of arguments for info"},
      {{"chaininfo", ""}, "", "wrong number of arguments for chaininfo"},
      {{"INFO"}, "", "unknown command 'INFO'"},
      {{"stats", addr}, "", "unknown command 'stats'"},
      {{""}, "", "unknown command ''"},
      {{"info\n"}, "", "unknown command"},
  };
  for (const auto& c : cases) {
    std::string request, reason;
    EXPECT_EQ(cli::build_request({c.words.begin(), c.words.end()}, &request, &reason), c.reason.empty())
        << joined(c.words);
    EXPECT_EQ(request, c.request) << joined(c.words);
    // A name holding a control character is not echoed: 'INFO' is quoted in its reason, but
    // "info\n" gets the bare "unknown command".
    EXPECT_EQ(reason, c.reason) << joined(c.words);
  }
}

// Whatever the argument, the node must receive exactly one request of one line.
TEST(BuildRequest, RefusesEveryControlCharacterInTheArgument) {
  // The counter is an int so that it can reach 0x100 and end the loop; a uint8_t would wrap from
  // 255 to 0 and run forever.
  for (int byte = 0; byte < 0x100; ++byte) {
    // Bytes from 0x80 up count as ordinary, so UTF-8 text gets through.
    const bool control = byte < 0x20 || byte == 0x7f;
    // The count-and-character constructor puts even a zero byte into the string. For byte 10 the
    // argument is "1", a newline and "info", which would read as a second request if it were let
    // through.
    const std::string arg = "1" + std::string(1, static_cast<char>(byte)) + "info";
    std::string request, reason;
    EXPECT_EQ(cli::build_request({"getblock", arg}, &request, &reason), !control) << "byte " << byte;
    EXPECT_EQ(request.empty(), control) << "byte " << byte;
    EXPECT_EQ(reason, control ? "the argument of getblock holds a control character" : "") << "byte " << byte;
  }
}

TEST(CommandTable, TheNodesSixteenCommandsEachOnOneUsageLine) {
  const std::string& usage = cli::usage();
  ASSERT_EQ(rpc_commands().size(), 16u);
  for (const RpcCommand& c : rpc_commands()) {
    // The newline and two blanks tie the name to the start of a usage line. Without them "info "
    // would also be found at the end of "getpeerinfo ", and its own missing line could go
    // unnoticed.
    std::string line = "\n  " + std::string(c.name) + (c.argument.empty() ? "" : " " + std::string(c.argument));
    EXPECT_NE(usage.find(line + " "), std::string::npos) << c.name;
    EXPECT_EQ(c.argument.empty(), c.max_args == 0) << c.name;
  }
}

TEST(ParseArgs, CommandLines) {
  using Action = cli::CliArgs::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    // Refuse with an empty reason stands for a line that names no command, such as {} or
    // {"-pretty"}.
    std::string reason;
    // These defaults are what parse_args must return when no option is given, so a row spells out
    // just what differs. They are compared for Run rows only.
    std::string host = "127.0.0.1";
    uint16_t port = 9334;
    bool pretty = false;
    std::string request = "";
    // When true, request holds just the command name, as "submit" for {"submit", "-"}, because the
    // argument is still to be read.
    bool from_stdin = false;
  } cases[] = {
      {{}, Action::Refuse, ""},
      {{"-pretty"}, Action::Refuse, ""},
      {{"--help"}, Action::Help, ""},
      {{"-h", "info", "x"}, Action::Help, ""},
      {{"-pretty", "-rpcport=5", "--help"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"info"}, Action::Run, "", "127.0.0.1", 9334, false, "info"},
      {{"-rpcport=19334", "-rpchost=localhost", "-pretty", "getblock", "3"}, Action::Run, "", "localhost", 19334,
       true, "getblock 3"},
      {{"-rpcport=1", "-rpcport=00065535", "info"}, Action::Run, "", "127.0.0.1", 65535, false, "info"},
      // After the command every word is its argument, options and help included.
      {{"recentblocks", "-3"}, Action::Run, "", "127.0.0.1", 9334, false, "recentblocks -3"},
      {{"getblock", "--help"}, Action::Run, "", "127.0.0.1", 9334, false, "getblock --help"},
      // A lone dash stands for standard input; the request waits for it.
      {{"submit", "-"}, Action::Run, "", "127.0.0.1", 9334, false, "submit", true},
      {{"-pretty", "getblock", "-"}, Action::Run, "", "127.0.0.1", 9334, true, "getblock", true},
      {{"info", "-"}, Action::Refuse, "wrong number of arguments for info"},
      {{"info", "-pretty"}, Action::Refuse, "wrong number of arguments for info"},
      {{"-rpcport=0", "info"}, Action::Refuse, "bad port '0': expected a number from 1 to 65535"},
      {{"-rpcport=65536", "info"}, Action::Refuse, "bad port '65536': expected a number from 1 to 65535"},
      {{"-rpcport=99999999999999999999", "info"}, Action::Refuse,
       "bad port '99999999999999999999': expected a number from 1 to 65535"},
      {{"-rpcport=+5", "info"}, Action::Refuse, "bad port '+5': expected a number from 1 to 65535"},
      {{"-rpcport= 5", "info"}, Action::Refuse, "bad port ' 5': expected a number from 1 to 65535"},
      {{"-rpcport=", "info"}, Action::Refuse, "bad port '': expected a number from 1 to 65535"},
      {{"-rpcport=5\n", "info"}, Action::Refuse, "bad port: expected a number from 1 to 65535"},
      {{"-rpcport", "5", "info"}, Action::Refuse, "unknown option '-rpcport'"},
      {{"-rpchost=", "info"}, Action::Refuse, "bad host: expected a name or address without control characters"},
      {{"-rpchost=a\nb", "info"}, Action::Refuse, "bad host: expected a name or address without control characters"},
      {{"--pretty", "info"}, Action::Refuse, "unknown option '--pretty'"},
      {{"-", "info"}, Action::Refuse, "unknown option '-'"},
      {{"-x\r", "info"}, Action::Refuse, "unknown option"},
      {{"-rpcport=0", "--help"}, Action::Refuse, "bad port '0': expected a number from 1 to 65535"},
      {{"nosuch"}, Action::Refuse, "unknown command 'nosuch'"},
      {{"getblock", "1\ninfo"}, Action::Refuse, "the argument of getblock holds a control character"},
  };
  for (const auto& c : cases) {
    const cli::CliArgs r = cli::parse_args({c.args.begin(), c.args.end()});
    EXPECT_EQ(r.action, c.action) << joined(c.args);
    // Options are judged from left to right: "-rpcport=0" before "--help" is refused for its port,
    // whereas a valid port before it still gives Help.
    EXPECT_EQ(r.reason, c.reason) << joined(c.args);
    if (r.action != Action::Run) continue;
    EXPECT_EQ(r.host, c.host) << joined(c.args);
    // The last of repeated options wins and leading zeros are accepted: "-rpcport=1" followed by
    // "-rpcport=00065535" gives 65535, the top of the range.
    EXPECT_EQ(r.port, c.port) << joined(c.args);
    EXPECT_EQ(r.pretty, c.pretty) << joined(c.args);
    EXPECT_EQ(r.request, c.request) << joined(c.args);
    EXPECT_EQ(r.argument_from_stdin, c.from_stdin) << joined(c.args);
  }
}

// An error reply comes in two shapes: plain text starting with ERR, and an object that opens with
// an error text.
TEST(IsErrorReply, OnlyTheNodesErrPrefix) {
  EXPECT_TRUE(cli::is_error_reply("ERR unknown command"));
  EXPECT_TRUE(cli::is_error_reply("ERR"));
  EXPECT_TRUE(cli::is_error_reply("{\"error\":\"bad txid\"}"));
  // Near misses: lower case, a leading blank, and an error key that is neither first nor a string.
  for (const char* reply : {"OK 0 1.000", "", "err bad address", " ERR x", "{\"count\":0,\"error\":1}"})
    EXPECT_FALSE(cli::is_error_reply(reply)) << reply;
}

TEST(IndentJson, KeepsOrderAndNumberTextsLeavesOtherRepliesAlone) {
  struct Case {
    std::string reply;
    std::string shown;
  } cases[] = {
      {R"({"z":1,"a":{"diff":1.000,"rate":0.50,"big":18446744073709551615,"neg":-2,"e":1E3},"ok":true,"n":null})",
       "{\n"
       "  \"z\": 1,\n"
       "  \"a\": {\n"
       "    \"diff\": 1.000,\n"
       "    \"rate\": 0.50,\n"
       "    \"big\": 18446744073709551615,\n"
       "    \"neg\": -2,\n"
       "    \"e\": 1E3\n"
       "  },\n"
       "  \"ok\": true,\n"
       "  \"n\": null\n"
       "}"},
      {R"({"count":0,"txs":[],"o":{}})", "{\n  \"count\": 0,\n  \"txs\": [],\n  \"o\": {}\n}"},
      {R"({"txs":[{"vin":[{"coinbase":true}]},2]})",
       "{\n"
       "  \"txs\": [\n"
       "    {\n"
       "      \"vin\": [\n"
       "        {\n"
       "          \"coinbase\": true\n"
       "        }\n"
       "      ]\n"
       "    },\n"
       "    2\n"
       "  ]\n"
       "}"},
      {R"({"s":"a\"b\\c\u0001<\/"})", "{\n  \"s\": \"a\\\"b\\\\c\\u0001</\"\n}"},
      {R"({"error":"bad txid"})", "{\n  \"error\": \"bad txid\"\n}"},
      {"[]", "[]"},
      {" {\"a\" : 1 } ", "{\n  \"a\": 1\n}"},
      // Not one whole JSON text: shown as the node sent it.
      {"OK 0 1.000", "OK 0 1.000"},
      {"ERR unknown command", "ERR unknown command"},
      {"", ""},
      {R"({"a":1)", R"({"a":1)"},
      {R"({"a":1}x)", R"({"a":1}x)"},
      {R"({"a":1}{"b":2})", R"({"a":1}{"b":2})"},
      {"{\"a\":\"\xff\"}", "{\"a\":\"\xff\"}"},
  };
  // A reply that does not parse must come back byte for byte, including one whose string holds
  // 0xff, which is not valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(cli::indent_json(c.reply), c.shown) << c.reply;
}

}  // namespace

namespace {

// White space is dropped at the end only. Two leading blanks stay, giving three between "submit"
// and 00ff, and a newline between other characters is refused. Input of nothing but newlines
// counts as empty.
TEST(StdinArgument, TrailingWhiteSpaceGoesLimitsAndControlCharactersHold) {
  struct Case {
    // The two long inputs sit on either side of the limit: "submit " takes 7 bytes, so
    // MAX_REQUEST_BYTES - 7 letters fill a request exactly and one more is refused.
    std::string input;
    std::string request;
    std::string reason;
  } cases[] = {
      {"00ff\n", "submit 00ff", ""},
      {"00ff \r\n\n", "submit 00ff", ""},
      {"  00ff", "submit   00ff", ""},
      {"", "", "nothing on standard input for the argument of submit"},
      {"\n\n", "", "nothing on standard input for the argument of submit"},
      {"00\nff", "", "the argument of submit holds a control character"},
      {std::string(cli::MAX_REQUEST_BYTES - 7, 'a'), "submit " + std::string(cli::MAX_REQUEST_BYTES - 7, 'a'), ""},
      {std::string(cli::MAX_REQUEST_BYTES - 6, 'a'), "",
       "the argument on standard input is longer than a request may be (2097151 bytes with the command)"},
  };
  for (const Case& c : cases) {
    std::string request, reason;
    // Cutting the input to 20 characters keeps a failure on the long rows from printing all of it.
    EXPECT_EQ(cli::with_stdin_argument("submit", c.input, &request, &reason), c.reason.empty())
        << c.input.substr(0, 20);
    EXPECT_EQ(request, c.request) << c.input.substr(0, 20);
    EXPECT_EQ(reason, c.reason) << c.input.substr(0, 20);
  }
}

}  // namespace
