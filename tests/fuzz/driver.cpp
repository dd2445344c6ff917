// A small stand-in for a coverage-guided fuzzer, so every target runs with g++ and inside ctest: each file of the
// corpus folders (or single files) named on the command line, then --runs inputs made from them by simple
// mutations drawn from --seed. The same arguments always give the same inputs in the same order. A target's
// LLVMFuzzerInitialize, when it has one, runs first.
//
//   fuzz_<target> [--runs N] [--seed S] CORPUS_DIR_OR_FILE...
//
// A failed check or a sanitizer report saves the input at hand as fuzz-<target>-failure.bin in the working folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional, as under libFuzzer: a target that needs costly fixed state builds it here, once, before any input, so
// no input pays for it (under libFuzzer it would count against the first input's time limit).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Mutated inputs stay below this; the parsers' interesting limits (counts, 130-byte wallet reads, 58-byte version
// records) are all far smaller, and larger inputs only slow the run down.
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxRandomInput = 4096;

std::string g_target = "target";
// Taken at start: a target may change the working folder (the RPC target works inside a scratch folder).
std::string g_save_path;
const std::vector<uint8_t>* g_current = nullptr;

void save_current_input() {
  if (g_current == nullptr) return;
  const std::string& name = g_save_path;
  if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "failing input (%zu bytes) saved as %s", g_current->size(), name.c_str());
  if (g_current->size() <= 256) std::fprintf(stderr, ": %s", hex_encode(*g_current).c_str());
  std::fprintf(stderr, "\n");
}

void run_one(const std::vector<uint8_t>& input) {
  g_current = &input;
  try {
    LLVMFuzzerTestOneInput(input.data(), input.size());
  } catch (const std::exception& e) {
    std::string what = std::string("uncaught exception: ") + e.what();
    fuzz_fail(__FILE__, __LINE__, what.c_str());
  } catch (...) {
    fuzz_fail(__FILE__, __LINE__, "uncaught exception of unknown type");
  }
  g_current = nullptr;
}

// splitmix64: tiny, and the same numbers on every platform (the standard distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); n > 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

void put_le(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Counts and lengths that a forger would try: the widest forms with values at and beyond every limit.
std::vector<uint8_t> forged_count(Rng& rng) {
  static const uint64_t kValues[] = {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x100000000ull, 0xFFFFFFFFull,
                                     0x7FFFFFFFull,         0x200001ull,           0x10000ull,      0xFFFFull,
                                     501,                   500,                   253};
  const uint64_t v = kValues[rng.below(std::size(kValues))];
  std::vector<uint8_t> out;
  switch (rng.below(4)) {
    case 0:
      out.push_back(255);
      put_le(&out, v, 8);
      break;
    case 1:
      out.push_back(254);
      put_le(&out, v, 4);
      break;
    case 2:
      out.push_back(253);
      put_le(&out, v, 2);
      break;
    default:  // a bare 32-bit length, as in a frame header
      put_le(&out, v, 4);
      break;
  }
  return out;
}

void mutate_once(std::vector<uint8_t>* in, const std::vector<std::vector<uint8_t>>& pool, Rng& rng) {
  std::vector<uint8_t>& v = *in;
  static const uint8_t kInteresting[] = {0x00, 0x01, 0x20, 0x3A, 0x7F, 0x80, 0xFC, 0xFD, 0xFE, 0xFF};
  switch (rng.below(10)) {
    case 0:  // flip one bit
      if (!v.empty()) v[rng.below(v.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
      break;
    case 1:  // one byte to a random or boundary value
      if (!v.empty()) {
        v[rng.below(v.size())] = rng.below(2) ? static_cast<uint8_t>(rng.next())
                                              : kInteresting[rng.below(std::size(kInteresting))];
      }
      break;
    case 2:  // cut short
      v.resize(rng.below(v.size() + 1));
      break;
    case 3: {  // insert a few random bytes
      const size_t at = rng.below(v.size() + 1);
      std::vector<uint8_t> extra(1 + rng.below(16));
      for (uint8_t& b : extra) b = static_cast<uint8_t>(rng.next());
      v.insert(v.begin() + static_cast<ptrdiff_t>(at), extra.begin(), extra.end());
      break;
    }
    case 4:  // erase a range
      if (!v.empty()) {
        const size_t at = rng.below(v.size());
        const size_t n = 1 + rng.below(std::min<size_t>(v.size() - at, 64));
        v.erase(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n));
      }
      break;
    case 5: {  // splice: our head, another input's tail
      if (pool.empty()) break;
      const std::vector<uint8_t>& other = pool[rng.below(pool.size())];
      v.resize(rng.below(v.size() + 1));
      const size_t from = rng.below(other.size() + 1);
      v.insert(v.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
      break;
    }
    case 6: {  // copy a chunk of ourselves elsewhere (repeated records, repeated entries)
      if (v.empty()) break;
      const size_t from = rng.below(v.size());
      const size_t n = 1 + rng.below(std::min<size_t>(v.size() - from, 256));
      std::vector<uint8_t> chunk(v.begin() + static_cast<ptrdiff_t>(from),
                                 v.begin() + static_cast<ptrdiff_t>(from + n));
      const size_t at = rng.below(v.size() + 1);
      v.insert(v.begin() + static_cast<ptrdiff_t>(at), chunk.begin(), chunk.end());
      break;
    }
    case 7: {  // a forged huge count, written over what was there or inserted
      const std::vector<uint8_t> forged = forged_count(rng);
      const size_t at = rng.below(v.size() + 1);
      if (rng.below(2) && at + forged.size() <= v.size()) {
        std::copy(forged.begin(), forged.end(), v.begin() + static_cast<ptrdiff_t>(at));
      } else {
        v.insert(v.begin() + static_cast<ptrdiff_t>(at), forged.begin(), forged.end());
      }
      break;
    }
    case 8: {  // a short count rewritten in a longer form of the same value
      if (v.empty()) break;
      const size_t at = rng.below(v.size());
      if (v[at] >= 253) break;
      const uint8_t value = v[at];
      v[at] = 253;
      const uint8_t tail[] = {value, 0};
      v.insert(v.begin() + static_cast<ptrdiff_t>(at + 1), std::begin(tail), std::end(tail));
      break;
    }
    default: {  // append random bytes
      std::vector<uint8_t> extra(1 + rng.below(64));
      for (uint8_t& b : extra) b = static_cast<uint8_t>(rng.next());
      v.insert(v.end(), extra.begin(), extra.end());
      break;
    }
  }
  if (v.size() > kMaxInput) v.resize(kMaxInput);
}

std::vector<uint8_t> make_input(const std::vector<std::vector<uint8_t>>& pool, Rng& rng) {
  std::vector<uint8_t> v;
  if (pool.empty() || rng.below(16) == 0) {
    v.resize(rng.below(kMaxRandomInput + 1));
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng.next());
    return v;
  }
  v = pool[rng.below(pool.size())];
  const size_t rounds = 1 + rng.below(4);
  for (size_t i = 0; i < rounds; ++i) mutate_once(&v, pool, rng);
  return v;
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "fuzz %s: %s\nusage: fuzz_%s [--runs N] [--seed S] CORPUS_DIR_OR_FILE...\n",
               g_target.c_str(), why, g_target.c_str());
  std::exit(2);
}

uint64_t number_arg(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) usage("missing number");
  const char* text = argv[++*i];
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage("bad number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  g_target = std::filesystem::path(argv[0]).filename().string();
  if (g_target.rfind("fuzz_", 0) == 0) g_target.erase(0, 5);
  g_save_path = (std::filesystem::current_path() / ("fuzz-" + g_target + "-failure.bin")).string();
  fuzz_failure_hook = save_current_input;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(save_current_input);
#endif
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  uint64_t runs = 1000;
  uint64_t seed = 1;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs") {
      runs = number_arg(argc, argv, &i);
    } else if (arg == "--seed") {
      seed = number_arg(argc, argv, &i);
    } else if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> found;
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) found.push_back(e.path());
      }
      // Directory order is the file system's; sorting keeps the run the same everywhere.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (std::filesystem::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      usage(("no such file or folder: " + arg).c_str());
    }
  }

  std::vector<std::vector<uint8_t>> pool;
  for (const auto& path : files) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, &bytes)) usage(("cannot read " + path.string()).c_str());
    pool.push_back(std::move(bytes));
  }

  uint64_t count = 0;
  for (const auto& input : pool) {
    run_one(input);
    ++count;
  }
  Rng rng(seed);
  for (uint64_t i = 0; i < runs; ++i) {
    const std::vector<uint8_t> input = make_input(pool, rng);
    run_one(input);
    ++count;
  }
  std::printf("fuzz %s: %llu inputs, 0 failures\n", g_target.c_str(), static_cast<unsigned long long>(count));
  return 0;
}
