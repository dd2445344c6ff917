// quorix-miner: fetches templates over a node's RPC port, searches nonces on worker threads and submits solutions.
// Its arguments are all checked before it dials anything; once running it never ends on its own and every network
// failure is retried.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/primitives.h"
#include "miner/miner.h"
#include "net/rpc_client.h"
#include "net/socket.h"

namespace {

std::atomic<uint64_t> g_shares{0};
std::atomic<uint64_t> g_blocks{0};

void pause_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Printed with an explicit length so a reply carrying a zero byte is not cut short.
void print_with_text(const char* before, const std::string& text, const char* after) {
  std::printf("%s%.*s%s", before, static_cast<int>(text.size()), text.data(), after);
}

// Runs jobs on one connection until it has to be given up.
void job_loop(int fd, const std::string& address, int* threads) {
  // Requests wait for their replies without a time limit of their own.
  std::string reply;
  for (;;) {
    // A failed exchange may leave part of its reply unread, so nothing more can be read on fd.
    if (!rpc_exchange(fd, "stats " + address, &reply, NO_DEADLINE)) return;
    if (!rpc_exchange(fd, "getwork " + address, &reply, NO_DEADLINE)) return;
    if (reply.rfind("OK ", 0) != 0) {
      print_with_text("getwork: ", reply, "\n");
      pause_for(std::chrono::seconds(1));
      continue;
    }
    std::string rest = reply.substr(3);
    size_t space = rest.find(' ');
    std::string target_text = space == std::string::npos ? rest : rest.substr(0, space);
    std::string block_hex = space == std::string::npos ? std::string() : rest.substr(space + 1);
    Hash32 target = miner::decode_target(target_text);
    auto block_bytes = hex_decode(block_hex);
    if (!block_bytes) {
      std::printf("bad block hex\n");
      return;
    }
    Block block;
    try {
      Reader r(*block_bytes);
      block = deserialize_block(r);
    } catch (const ReaderError&) {
      std::printf("parse fail\n");
      return;
    }

    miner::JobResult job = miner::run_job(block.header, target, *threads);
    while (job.started < *threads) {
      // The system refused a worker: carry on with the ones it did allow rather than stop mining.
      if (job.started == 0) {
        std::printf("cannot start a mining thread, exiting\n");
        std::exit(1);
      }
      std::printf("cannot start %d threads, mining with %d\n", *threads, job.started);
      *threads = job.started;
      job = miner::run_job(block.header, target, *threads);
    }
    if (!job.found) continue;

    block.header.nonce = job.nonce;
    if (!rpc_exchange(fd, "submit " + hex_encode(serialize_block(block)), &reply, NO_DEADLINE)) return;
    switch (miner::classify_submit_reply(reply)) {
      case miner::SubmitOutcome::Rejected:
        print_with_text("submit rejected: ", reply, "\n");
        break;
      case miner::SubmitOutcome::Block: {
        unsigned long long n = ++g_blocks;
        print_with_text("block FOUND & accepted (", reply, ")");
        std::printf(" | blocks: %llu\n", n);
        break;
      }
      case miner::SubmitOutcome::Share: {
        unsigned long long n = ++g_shares;
        print_with_text("share accepted (", reply, ")");
        std::printf(" | shares: %llu\n", n);
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const miner::MinerArgs parsed = miner::parse_args(args, miner::available_processors());
  switch (parsed.action) {
    case miner::MinerArgs::Action::Help:
      std::fputs(miner::USAGE, stdout);
      return 0;
    case miner::MinerArgs::Action::Version:
      std::fputs("quorix-miner " KALTO_VERSION "\n", stdout);
      return 0;
    case miner::MinerArgs::Action::Refuse:
      if (!parsed.reason.empty()) std::fprintf(stderr, "quorix-miner: %s\n", parsed.reason.c_str());
      std::fputs(miner::USAGE, stdout);
      return 1;
    case miner::MinerArgs::Action::Run:
      break;
  }
  const miner::ServerAddress& server = parsed.server;
  const std::string& address = parsed.address;
  int threads = parsed.threads;

  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("Quorix miner: %s:%u, %d threads, payout %s\n", server.host.c_str(), static_cast<unsigned>(server.port),
              threads, address.c_str());

  for (;;) {
    int fd = tcp_connect(server.host, server.port);
    if (fd < 0) {
      std::printf("cannot reach pool/node, retrying...\n");
      pause_for(std::chrono::seconds(2));
      continue;
    }
    job_loop(fd, address, &threads);
    close_socket(fd);
    std::printf("disconnected, reconnecting...\n");
    pause_for(std::chrono::seconds(2));
  }
}
