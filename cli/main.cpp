// quorix-cli: sends one request to a node's RPC port and prints the reply. Status 0 when the reply is printed on
// standard output, 1 for an error reply ("ERR ..." or an explorer query's {"error":...}, printed on standard error)
// or a refused command line or standard-input argument, 2 when no node answers.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "net/rpc_client.h"

namespace {

// Written with its length so a reply holding a zero byte is not cut short.
void print_line(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

// Standard input up to limit + 1 bytes: enough to tell that it is too long without holding all of it.
std::string read_stdin(size_t limit) {
  std::string text;
  char buf[65536];
  size_t n;
  while (text.size() <= limit && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  if (text.size() > limit + 1) text.resize(limit + 1);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const cli::CliArgs parsed = cli::parse_args(args);
  switch (parsed.action) {
    case cli::CliArgs::Action::Help:
      std::fputs(cli::usage().c_str(), stdout);
      return 0;
    case cli::CliArgs::Action::Version:
      std::fputs("quorix-cli " KALTO_VERSION "\n", stdout);
      return 0;
    case cli::CliArgs::Action::Refuse:
      if (!parsed.reason.empty()) std::fprintf(stderr, "quorix-cli: %s\n", parsed.reason.c_str());
      std::fputs(cli::usage().c_str(), stdout);
      return 1;
    case cli::CliArgs::Action::Run:
      break;
  }
  std::string request = parsed.request;
  if (parsed.argument_from_stdin) {
    std::string reason;
    if (!cli::with_stdin_argument(parsed.request, read_stdin(cli::MAX_REQUEST_BYTES), &request, &reason)) {
      std::fprintf(stderr, "quorix-cli: %s\n", reason.c_str());
      return 1;
    }
  }
  std::string reply;
  if (!rpc_call(parsed.host, parsed.port, RpcTimeouts{}, request, &reply, LOCAL_REPLY_LIMIT)) {
    std::fprintf(stderr, "cannot reach the node at %s:%u\n", parsed.host.c_str(), static_cast<unsigned>(parsed.port));
    return 2;
  }
  if (cli::is_error_reply(reply)) {
    print_line(stderr, reply);
    return 1;
  }
  print_line(stdout, parsed.pretty ? cli::indent_json(reply) : reply);
  return 0;
}
