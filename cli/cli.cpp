/*
 * Turns the words of a command line into one checked request text, and lays out JSON replies with
 * indentation. parse_args consumes the leading options, then hands the remaining words to
 * build_request, which looks the command up in the node's table. An argument of "-" leaves the
 * request as the bare command, which with_stdin_argument later joins to the input; both routes
 * share has_control_character. indent_json stands apart from these and feeds a reply through
 * Indenter, which builds its output from the parser's events.
 */
#include "cli/cli.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "net/rpc_commands.h"
#include "util/failure.h"
#include "util/text.h"

namespace cli {

namespace {

constexpr std::string_view RPCPORT_OPTION = "-rpcport=";
constexpr std::string_view RPCHOST_OPTION = "-rpchost=";

bool has_control_character(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative, so below 0x20; without
    // the cast every non-ASCII UTF-8 text would count as holding a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// "what 'text'", or just what when text holds a control character and could forge a line of its own on the terminal.
std::string naming(std::string_view what, std::string_view text) {
  if (has_control_character(text)) return std::string(what);
  return std::string(what) + " '" + std::string(text) + "'";
}

// Writes the parsed text back out with indentation. Numbers are copied as the parser saw them where it hands over
// their text (fractions and exponents); integers print the same from their value.
class Indenter : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string out;

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return scalar(text); }
  // The parser hands over the decoded string, so dump() puts the quotes and escapes back; a line
  // break inside a string stays \n and cannot break the layout.
  bool string(string_t& value) override { return scalar(nlohmann::json(value).dump()); }
  // JSON text has no binary values; returning false would stop the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open('{'); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool key(string_t& name) override {
    begin_item();
    out += nlohmann::json(name).dump();
    out += ": ";
    after_key_ = true;
    return true;
  }
  // False ends the parse, which makes indent_json fall back to the untouched reply.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One entry per open container: true while it has no member or element yet.
  std::vector<bool> empty_;
  // Set by key() and cleared by the next begin_item(), which is that key's value.
  bool after_key_ = false;

  void new_line(size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
  }
  // A value right after its key stays on the key's line; any other member or element starts a line of its own.
  void begin_item() {
    // For {"a":[1,2]}: the key starts a line at depth 1, the array's bracket follows it on that
    // line, 1 starts a line at depth 2, and 2 first adds a comma after the 1.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no container, so it gets neither a comma nor a line break before it.
    if (empty_.empty()) return;
    if (!empty_.back()) out += ',';
    empty_.back() = false;
    new_line(empty_.size());
  }
  bool scalar(const std::string& text) {
    begin_item();
    out += text;
    return true;
  }
  bool open(char bracket) {
    // Must run before the push: the bracket is an item of the enclosing container, so its comma
    // and indent come from that one.
    begin_item();
    out += bracket;
    empty_.push_back(true);
    return true;
  }
  bool close(char bracket) {
    const bool was_empty = empty_.back();
    // Popped before new_line so that the closing bracket lines up with the line that opened the
    // container, one level out from its items.
    empty_.pop_back();
    if (!was_empty) new_line(empty_.size());
    out += bracket;
    return true;
  }
};

}  // namespace

const std::string& usage() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::string text = [] {
    std::string s =
        "usage: quorix-cli [-rpcport=N] [-rpchost=H] [-pretty] <command> [argument]\n"
        "Sends one request to a node's RPC port (default 127.0.0.1:9334) and prints the reply\n"
        "(-pretty: JSON replies indented; an argument written as - is read from standard input).\n"
        "commands:\n";
    for (const RpcCommand& c : rpc_commands()) {
      std::string left = "  " + std::string(c.name);
      if (!c.argument.empty()) left += " " + std::string(c.argument);
      // Pads to column 28 but keeps at least one space: 10 characters grow to 28, while 30 grow to
      // 31.
      left.resize(std::max<size_t>(left.size() + 1, 28), ' ');
      s += left + std::string(c.help) + "\n";
    }
    s += "exit status: 0 reply printed, 1 error reply (\"ERR ...\" or {\"error\":...}, printed on standard\n"
         "error) or refused command line, 2 no node answered\n";
    return s;
  }();
  return text;
}

bool build_request(const std::vector<std::string_view>& words, std::string* request, std::string* reason) {
  const std::string_view command = words[0];
  const RpcCommand* found = find_rpc_command(command);
  if (found == nullptr) return fail(reason, naming("unknown command", command));
  // words[0] is the command, so one word means zero arguments.
  const size_t count = words.size() - 1;
  if (count < found->min_args || count > found->max_args) {
    return fail(reason, "wrong number of arguments for " + std::string(command));
  }
  // An argument of "-" is read from standard input later (parse_args marks it).
  if (count == 1 && words[1] != "-" && has_control_character(words[1])) {
    return fail(reason, "the argument of " + std::string(command) + " holds a control character");
  }
  *request = std::string(command);
  if (count == 1 && words[1] != "-") {
    *request += ' ';
    *request += words[1];
  }
  return true;
}

CliArgs parse_args(const std::vector<std::string_view>& args) {
  // The action starts as Refuse, so every return that does not set it is a refusal, including the
  // one for a missing command.
  CliArgs out;
  size_t i = 0;
  // Testing for an empty word first keeps args[i][0] in bounds. A lone "-" before the command
  // enters the loop and is refused as an unknown option.
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.action = CliArgs::Action::Help;
      return out;
    }
    if (arg == "--version") {
      out.action = CliArgs::Action::Version;
      return out;
    }
    if (arg == "-pretty") {
      out.pretty = true;
    } else if (arg.starts_with(RPCPORT_OPTION)) {
      const std::optional<uint64_t> port = read_decimal(arg.substr(RPCPORT_OPTION.size()), 1, 65535);
      if (!port) {
        out.reason = naming("bad port", arg.substr(RPCPORT_OPTION.size())) + ": expected a number from 1 to 65535";
        return out;
      }
      out.port = static_cast<uint16_t>(*port);
    } else if (arg.starts_with(RPCHOST_OPTION)) {
      const std::string_view host = arg.substr(RPCHOST_OPTION.size());
      if (host.empty() || has_control_character(host)) {
        out.reason = "bad host: expected a name or address without control characters";
        return out;
      }
      out.host = std::string(host);
    } else {
      out.reason = naming("unknown option", arg);
      return out;
    }
  }
  if (i == args.size()) return out;
  const std::vector<std::string_view> words(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!build_request(words, &out.request, &out.reason)) return out;
  out.argument_from_stdin = words.size() == 2 && words[1] == "-";
  // Set last, once build_request has accepted the words, so Run never comes with a rejected
  // request.
  out.action = CliArgs::Action::Run;
  return out;
}

bool with_stdin_argument(std::string_view command, std::string_view input, std::string* request,
                         std::string* reason) {
  // Trimming comes before the control character check, which would otherwise refuse the usual
  // final line break. The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and
  // carriage return; a line break before or inside the text is still refused.
  while (!input.empty() && (input.back() == ' ' || (input.back() >= '\t' && input.back() <= '\r'))) {
    input.remove_suffix(1);
  }
  if (input.empty()) return fail(reason, "nothing on standard input for the argument of " + std::string(command));
  // The 1 is the separating space: an 11-byte command leaves 2097139 bytes for the input.
  if (command.size() + 1 + input.size() > MAX_REQUEST_BYTES) {
    return fail(reason, "the argument on standard input is longer than a request may be (" +
                            std::to_string(MAX_REQUEST_BYTES) + " bytes with the command)");
  }
  if (has_control_character(input)) {
    return fail(reason, "the argument of " + std::string(command) + " holds a control character");
  }
  *request = std::string(command) + " " + std::string(input);
  return true;
}

bool is_error_reply(std::string_view reply) {
  // Matches exact leading bytes, so a space after the brace or an "error" member further on does
  // not count.
  return reply.starts_with("ERR") || reply.starts_with("{\"error\":");
}

std::string indent_json(const std::string& reply) {
  Indenter indenter;
  // A parse can fail after part of the output is built, as with text following a complete value;
  // that part is dropped.
  if (!nlohmann::json::sax_parse(reply, &indenter)) return reply;
  return indenter.out;
}

}  // namespace cli
