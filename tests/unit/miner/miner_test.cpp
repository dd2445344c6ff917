/*
 * Checks the miner's command-line parsing, reply and target decoding, and nonce search through
 * direct calls, with no node involved. The parsing tests walk tables of accepted and refused
 * inputs and name the failing input in the message. The search tests run real worker threads over
 * one fixed header, then hash the reported nonce again on their own to confirm it. Targets and ids
 * are compared as 32-byte numbers whose most significant byte is index 31, and the decoding,
 * comparison and search tests all rely on that order.
 */
#include "miner/miner.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "chain/params.h"
#include "crypto/pow.h"

namespace {

// A second colon is refused wherever it falls: "a:1:2" yields neither host "a:1" with port 2 nor
// host "a" with port 1. The port must be digits to the end, so "12x" and " 12" fail too.
TEST(ParseServer, NonEmptyHostAndAPortFrom1To65535) {
  struct Case {
    const char* arg;
    const char* host;  // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9334", "127.0.0.1", 9334},
      {"localhost:1", "localhost", 1},
      {"h:65535", "h", 65535},
      {"localhost:70000", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:-1", nullptr, 0},
      {"a:b:c", nullptr, 0},
      {"a:1:2", nullptr, 0},
      {"h:12x", nullptr, 0},
      {"h: 12", nullptr, 0},
      {"h:", nullptr, 0},
      {":5", nullptr, 0},
      {"localhost", nullptr, 0},
      {"9334", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto s = miner::parse_server(c.arg);
    // Must be an ASSERT: if a refused input were parsed after all, the checks below would compare
    // against a null host.
    ASSERT_EQ(s.has_value(), c.host != nullptr) << c.arg;
    if (!s) continue;
    EXPECT_EQ(s->host, c.host) << c.arg;
    EXPECT_EQ(s->port, c.port) << c.arg;
  }
}

// An explicit count is bounded by MAX_THREADS alone, so the maximum is accepted even with 8
// processors. Out-of-range text is refused rather than clamped, while the default is clamped: 0
// processors gives 1 and four times the maximum gives the maximum.
TEST(ThreadCount, ExplicitFrom1ToTheMaximumDefaultKeptWithinIt) {
  // Named locals because the table's string_views point into them and must not outlive them.
  const std::string max = std::to_string(miner::MAX_THREADS);
  const std::string over = std::to_string(miner::MAX_THREADS + 1);
  struct Case {
    std::optional<std::string_view> arg;
    int processors;
    std::optional<int> threads;
  } cases[] = {
      {"3", 8, 3},     {"1", 8, 1},    {max, 8, miner::MAX_THREADS},
      {"0", 8, {}},    {"-4", 8, {}},  {"many", 8, {}}, {over, 8, {}}, {"99999999999", 8, {}}, {"", 8, {}}, {" 2", 8, {}},
      // absent: the processors this process may use, 0 when the system would not say
      {{}, 8, 8},      {{}, 0, 1},     {{}, miner::MAX_THREADS * 4, miner::MAX_THREADS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(miner::thread_count(c.arg, c.processors), c.threads)
        << (c.arg ? std::string(*c.arg) : "(absent)") << " with " << c.processors << " processors";
}

// Pins the order of the checks as well as their results. Help is recognised only as the first
// argument, and there it wins even over too many arguments. With "h:0 zz 0" all three values are
// bad and the server is the one reported. A missing argument refuses with an empty reason.
TEST(ParseArgs, CommandLines) {
  using Action = miner::MinerArgs::Action;
  const std::string addr(64, 'a');
  const std::string upper = "AB" + std::string(62, 'c');
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string reason;
  } cases[] = {
      {{}, Action::Refuse, ""},
      {{"127.0.0.1:9334"}, Action::Refuse, ""},
      {{"--help"}, Action::Help, ""},
      {{"-h", "x", "y", "z", "w"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"127.0.0.1:9334", "--help"}, Action::Refuse, "bad payout address '--help': expected 64 hex digits"},
      {{"127.0.0.1:9334", addr}, Action::Run, ""},
      {{"127.0.0.1:9334", upper, "2"}, Action::Run, ""},
      {{"127.0.0.1:9334", addr, "2", "x"}, Action::Refuse, "too many arguments"},
      {{"localhost", addr}, Action::Refuse, "bad server 'localhost': expected host:port with a port from 1 to 65535"},
      {{"h:0", "zz", "0"}, Action::Refuse, "bad server 'h:0': expected host:port with a port from 1 to 65535"},
      {{"h:1", "zz"}, Action::Refuse, "bad payout address 'zz': expected 64 hex digits"},
      {{"h:1", addr + "a"}, Action::Refuse, "bad payout address '" + addr + "a': expected 64 hex digits"},
      {{"h:1", addr.substr(2) + "g0"}, Action::Refuse,
       "bad payout address '" + addr.substr(2) + "g0': expected 64 hex digits"},
      {{"h:1", addr, "0"}, Action::Refuse, "bad thread count '0': expected a number from 1 to 1024"},
      {{"h:1", addr, "2x"}, Action::Refuse, "bad thread count '2x': expected a number from 1 to 1024"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + ' ';
    miner::MinerArgs r = miner::parse_args({c.args.begin(), c.args.end()}, 6);
    EXPECT_EQ(r.action, c.action) << line;
    EXPECT_EQ(r.reason, c.reason) << line;
  }

  miner::MinerArgs run = miner::parse_args({"node.local:9334", upper}, 6);
  EXPECT_EQ(run.server.host, "node.local");
  EXPECT_EQ(run.server.port, 9334);
  EXPECT_EQ(run.address, upper);  // passed on unchanged; the node accepts either case
  // No thread argument was given, so the count comes from the 6 processors passed in.
  EXPECT_EQ(run.threads, 6);
  EXPECT_EQ(miner::parse_args({"h:1", addr, "1024"}, 6).threads, 1024);
}

// The default must follow the processors this process may use, not the machine's total.
TEST(ThreadCount, DefaultFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Takes the first CPU in the current mask instead of assuming CPU 0, which may be excluded;
  // pinning to a CPU outside the permitted set would fail.
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &saved)) first = i;
  ASSERT_GE(first, 0);
  EXPECT_EQ(miner::available_processors(), CPU_COUNT(&saved));

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int pinned = miner::available_processors();
  // Restored before the result is checked. Threads inherit the mask of the thread that creates
  // them, so a leftover mask would confine the workers of later tests to one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1);
}

// "share" counts only directly after "OK", with or without a space; any other text after "OK"
// still means a block. Replies shorter than the prefix are rejected.
TEST(ClassifySubmitReply, Table) {
  using miner::SubmitOutcome;
  struct Case {
    const char* reply;
    SubmitOutcome outcome;
  } cases[] = {
      {"OK 5", SubmitOutcome::Block},        // the node's own reply
      {"OK", SubmitOutcome::Block},          //
      {"OK share", SubmitOutcome::Share},    //
      {"OKshare", SubmitOutcome::Share},     //
      {"OK block share", SubmitOutcome::Block},
      {"OK blockchain", SubmitOutcome::Block},
      {"ERR x", SubmitOutcome::Rejected},    //
      {"ERR share", SubmitOutcome::Rejected},
      {"O", SubmitOutcome::Rejected},        //
      {"", SubmitOutcome::Rejected},         //
      {"ok share", SubmitOutcome::Rejected}, // case matters
      {" OK", SubmitOutcome::Rejected},
  };
  for (const auto& c : cases) EXPECT_EQ(miner::classify_submit_reply(c.reply), c.outcome) << '"' << c.reply << '"';
}

TEST(DecodeTarget, MostSignificantByteFirstElseZero) {
  // 2 + 60 + 2 digits make the required 64: the first pair lands in byte 31 and the last in byte
  // 0.
  std::string text = "0f" + std::string(60, '0') + "A1";
  Hash32 t = miner::decode_target(text);
  EXPECT_EQ(t[31], 0x0f);
  EXPECT_EQ(t[0], 0xa1);
  for (int i = 1; i < 31; ++i) EXPECT_EQ(t[i], 0);

  // Bad text decodes to the hardest target: only an all-zero id could meet it, so a malformed
  // target cannot make ordinary hashes pass.
  const Hash32 zero{};
  for (std::string bad : {std::string(62, 'f'), std::string(63, 'f'), std::string(66, 'f'), std::string(),
                          std::string(63, 'f') + "g", std::string(64, ' ')})
    EXPECT_EQ(miner::decode_target(bad), zero) << bad;
}

TEST(MeetsTarget, ComparesFromByte31Down) {
  Hash32 target{};
  target[31] = 0x10;
  Hash32 id = target;
  EXPECT_TRUE(meets_target(id, target));  // equal meets
  id[0] = 1;
  EXPECT_FALSE(meets_target(id, target));  // one more in the least significant byte
  id.fill(0xff);
  id[31] = 0x0f;
  EXPECT_TRUE(meets_target(id, target));  // lower top byte wins over every lower byte
  id = Hash32{};
  // The lower bytes equal the target's, so 0x11 against 0x10 in the top byte decides alone.
  id[31] = 0x11;
  EXPECT_FALSE(meets_target(id, target));
}

BlockHeader sample_header() {
  BlockHeader h;
  h.time = 1'735'689'600;
  h.bits = 0x200F0000;
  h.merkle_root[0] = 7;
  h.nonce = 0xdeadbeef;  // the job must not start from the template's nonce
  return h;
}

// Takes the header by value, so setting the nonce leaves the caller's copy unchanged.
Hash32 id_with_nonce(BlockHeader h, uint64_t nonce) {
  PowScratchpad pad(PowScratchpad::Heap);
  h.nonce = nonce;
  return block_id(h, pad);
}

TEST(RunJob, FoundNonceMeetsTheTarget) {
  // About one hash in sixteen meets this target, so every run finds one quickly but rarely at the first nonce.
  Hash32 target;
  target.fill(0xff);
  // Ids with a top byte from 0x00 to 0x0f pass, which is 16 of 256 values.
  target[31] = 0x0f;
  // With three workers any of them may finish first, so the lowest-nonce check applies to one
  // thread only.
  for (int threads : {1, 3}) {
    miner::JobResult r = miner::run_job(sample_header(), target, threads, std::chrono::minutes(5));
    ASSERT_TRUE(r.found) << threads;
    EXPECT_EQ(r.started, threads);
    EXPECT_TRUE(meets_target(id_with_nonce(sample_header(), r.nonce), target)) << r.nonce;
    if (threads == 1) {
      // A single worker walks 0, 1, 2, ...: no nonce before the found one meets the target.
      for (uint64_t n = 0; n < r.nonce; ++n)
        EXPECT_FALSE(meets_target(id_with_nonce(sample_header(), n), target)) << n;
    }
  }
}

// No hash can realistically meet a zero target, so only the time limit ends this job.
TEST(RunJob, ZeroTargetEndsAtTheLimitWithoutResult) {
  miner::JobResult r = miner::run_job(sample_header(), Hash32{}, 2, std::chrono::milliseconds(300));
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.started, 2);
}

TEST(RunJob, RefusedThreadStopsTheJobAndReportsHowManyStarted) {
  std::atomic<int> calls{0};
  miner::ThreadStarter starter = [&](std::function<void()> body) {
    // Throws what std::thread itself throws when the system has no threads left. The third call
    // fails and later ones would succeed, so a job that carried on past the refusal would report 3
    // started instead of 2.
    if (++calls == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  // The zero target and long limit leave the refusal as the only prompt way for this job to end.
  miner::JobResult r = miner::run_job(sample_header(), Hash32{}, 4, std::chrono::minutes(5), starter);
  EXPECT_EQ(r.started, 2);
  EXPECT_FALSE(r.found);  // the two running workers were stopped, not left to search with the wrong stride
}

}  // namespace
