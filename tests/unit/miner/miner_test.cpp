#include "miner/miner.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <climits>
#include <system_error>

#include "crypto/pow.h"

namespace {

TEST(ReadAtol, ReadsLikeTheCFunction) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {
      {"", 0},        {"12", 12},      {"  42", 42},     {"\t\n9", 9},   {"+7", 7},      {"-3", -3},
      {"12abc", 12},  {"abc", 0},      {"- 5", 0},       {"--5", 0},     {"0009", 9},    {"1 2", 1},
      {"9223372036854775807", LONG_MAX},                 {"9223372036854775808", LONG_MAX},
      {"-9223372036854775808", LONG_MIN},                {"-99999999999999999999", LONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(miner::read_atol(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseServer, SplitsAtTheFirstColonAndCutsThePortTo16Bits) {
  struct Case {
    const char* arg;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9334", "127.0.0.1", 9334},
      {"localhost:70000", "localhost", 4464},
      {"host:-1", "host", 65535},
      {"a:b:c", "a", 0},
      {"h:12x", "h", 12},
      {":5", "", 5},
      {"localhost", "localhost", 0},  // no colon: the whole text is also the port text
      {"9334", "9334", 9334},
  };
  for (const auto& c : cases) {
    miner::ServerAddress s = miner::parse_server(c.arg);
    EXPECT_EQ(s.host, c.host) << c.arg;
    EXPECT_EQ(s.port, c.port) << c.arg;
  }
}

TEST(ThreadCount, ExplicitValuesBelowOneBecomeOne) {
  EXPECT_EQ(miner::thread_count("3"), 3);
  EXPECT_EQ(miner::thread_count("0"), 1);
  EXPECT_EQ(miner::thread_count("-4"), 1);
  EXPECT_EQ(miner::thread_count("many"), 1);
  EXPECT_EQ(miner::thread_count("99999999999"), INT_MAX);
}

// The default must follow the processors this process may use, not the machine's total.
TEST(ThreadCount, DefaultFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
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
  int pinned_default = miner::thread_count(nullptr);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(pinned_default, 1);
}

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
  std::string text = "0f" + std::string(60, '0') + "A1";
  Hash32 t = miner::decode_target(text);
  EXPECT_EQ(t[31], 0x0f);
  EXPECT_EQ(t[0], 0xa1);
  for (int i = 1; i < 31; ++i) EXPECT_EQ(t[i], 0);

  const Hash32 zero{};
  for (std::string bad : {std::string(62, 'f'), std::string(63, 'f'), std::string(66, 'f'), std::string(),
                          std::string(63, 'f') + "g", std::string(64, ' ')})
    EXPECT_EQ(miner::decode_target(bad), zero) << bad;
}

TEST(MeetsTarget, ComparesFromByte31Down) {
  Hash32 target{};
  target[31] = 0x10;
  Hash32 id = target;
  EXPECT_TRUE(miner::meets_target(id, target));  // equal meets
  id[0] = 1;
  EXPECT_FALSE(miner::meets_target(id, target));  // one more in the least significant byte
  id.fill(0xff);
  id[31] = 0x0f;
  EXPECT_TRUE(miner::meets_target(id, target));  // lower top byte wins over every lower byte
  id = Hash32{};
  id[31] = 0x11;
  EXPECT_FALSE(miner::meets_target(id, target));
}

BlockHeader sample_header() {
  BlockHeader h;
  h.time = 1'735'689'600;
  h.bits = 0x200F0000;
  h.merkle_root[0] = 7;
  h.nonce = 0xdeadbeef;  // the job must not start from the template's nonce
  return h;
}

Hash32 id_with_nonce(BlockHeader h, uint64_t nonce) {
  PowScratchpad pad(PowScratchpad::Heap);
  h.nonce = nonce;
  return block_id(h, pad);
}

TEST(RunJob, FoundNonceMeetsTheTarget) {
  // About one hash in sixteen meets this target, so every run finds one quickly but rarely at the first nonce.
  Hash32 target;
  target.fill(0xff);
  target[31] = 0x0f;
  for (int threads : {1, 3}) {
    miner::JobResult r = miner::run_job(sample_header(), target, threads, std::chrono::minutes(5));
    ASSERT_TRUE(r.found) << threads;
    EXPECT_EQ(r.started, threads);
    EXPECT_TRUE(miner::meets_target(id_with_nonce(sample_header(), r.nonce), target)) << r.nonce;
    if (threads == 1) {
      // A single worker walks 0, 1, 2, ...: no nonce before the found one meets the target.
      for (uint64_t n = 0; n < r.nonce; ++n)
        EXPECT_FALSE(miner::meets_target(id_with_nonce(sample_header(), n), target)) << n;
    }
  }
}

TEST(RunJob, ZeroTargetEndsAtTheLimitWithoutResult) {
  miner::JobResult r = miner::run_job(sample_header(), Hash32{}, 2, std::chrono::milliseconds(300));
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.started, 2);
}

TEST(RunJob, RefusedThreadStopsTheJobAndReportsHowManyStarted) {
  std::atomic<int> calls{0};
  miner::ThreadStarter starter = [&](std::function<void()> body) {
    if (++calls == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  miner::JobResult r = miner::run_job(sample_header(), Hash32{}, 4, std::chrono::minutes(5), starter);
  EXPECT_EQ(r.started, 2);
  EXPECT_FALSE(r.found);  // the two running workers were stopped, not left to search with the wrong stride
}

}  // namespace
