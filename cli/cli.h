// The command-line RPC client's logic apart from its socket: the argument reader that turns a command line into one
// request text (checked against the node's command table, net/rpc_commands.h), the usage written from that table,
// and the JSON indenter for -pretty. Nothing here prints; failures are results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr const char* DEFAULT_RPC_HOST = "127.0.0.1";
// The RPC port of a node listening for peers on 9333.
inline constexpr uint16_t DEFAULT_RPC_PORT = 9334;

// The usage text: the command line, one line per command of rpc_commands() and the exit statuses. Printed for
// --help and after every refused command line.
const std::string& usage();

// Writes to *request the request text for words = {command, arguments...}: the command alone, or the command, one
// space and its argument unchanged. False, with *request untouched and *reason set to one line (without newline), when
// the command is not in the table, the number of arguments is outside its bounds, or an argument holds a control
// character (a byte below 0x20, or 0x7f), so that nothing typed can add a line or a second request to what the node
// receives. Requires: words is not empty.
[[nodiscard]] bool build_request(const std::vector<std::string_view>& words, std::string* request,
                                 std::string* reason);

// What a command line asks for. Only Run carries a request; Refuse carries a one-line reason (without newline),
// empty when no command was given. An argument written as a lone "-" is to be read from standard input (a block
// in hex outgrows the kernel's limit on one argument): the request then holds the command alone and
// argument_from_stdin is set, for with_stdin_argument.
struct CliArgs {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Refuse;
  std::string host = DEFAULT_RPC_HOST;
  uint16_t port = DEFAULT_RPC_PORT;
  bool pretty = false;
  std::string request;
  bool argument_from_stdin = false;
  std::string reason;
};

// The largest request text the node reads (the frame limit of the wire protocol).
inline constexpr size_t MAX_REQUEST_BYTES = 2097151;

// Writes to *request command + " " + input, input being what standard input held with the white space at its end
// taken off (a file usually ends with a line break). False, with *request untouched and *reason set to one line, when
// the result is longer than MAX_REQUEST_BYTES, when the input is empty, or when it holds a control character (the
// rule of build_request).
[[nodiscard]] bool with_stdin_argument(std::string_view command, std::string_view input, std::string* request,
                                       std::string* reason);

// args excludes the program name. Options come before the command and are read left to right: "--help" or "-h"
// (Help) and "--version" (Version) answer at once; "-rpcport=N" takes a decimal port from 1 to 65535 (digits only),
// "-rpchost=H" a non-empty host without control characters, "-pretty" sets pretty; a later option of the same name
// wins. Every other word starting with '-' before the command is refused. The first word that is not an option is
// the command, and every word after it is an argument (so "recentblocks -3" passes -3 on), checked by
// build_request.
CliArgs parse_args(const std::vector<std::string_view>& args);

// The node refused the request: its reply begins with "ERR", or is an explorer query's error object, which begins
// with {"error":.
[[nodiscard]] bool is_error_reply(std::string_view reply);

// A JSON reply laid out with two spaces of indent per level and one member or element per line; keys keep their
// order and numbers their digits exactly as the node wrote them (a difficulty of 1.000 stays 1.000), empty objects
// and arrays stay {} and []. Any reply that is not one whole JSON text comes back unchanged.
std::string indent_json(const std::string& reply);

}  // namespace cli
