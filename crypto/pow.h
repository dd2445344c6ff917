// Memory-hard proof-of-work hash: a 4 MiB scratchpad (crypto/scratchpad.h) filled with AES rounds
// (crypto/aes_rounds.h) keyed by a BLAKE2b seed of the input, walked by data-dependent read-modify-writes (the mix,
// kept here with the loop that runs it so it inlines), then hashed down to 32 bytes. It never fails on a usable
// scratchpad; hashing with an unusable one stops the process, since it is a caller's bug.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/aes_rounds.h"
#include "crypto/scratchpad.h"

constexpr uint32_t POW_FILL_ENTRIES = POW_SCRATCHPAD_BYTES / 16;  // 16-byte entries
constexpr uint64_t POW_WORD_MASK = POW_SCRATCHPAD_BYTES / 8 - 1;  // eight-byte words
constexpr uint32_t POW_MIX_ITERATIONS = 262144;
constexpr uint64_t POW_MULTIPLIER = 0x9E3779B97F4A7C15;

// The fill covers the scratchpad exactly and every masked index lands on a whole word inside it.
static_assert(uint64_t{POW_FILL_ENTRIES} * 16 == POW_SCRATCHPAD_BYTES);
static_assert((POW_WORD_MASK + 1) * 8 == POW_SCRATCHPAD_BYTES && (POW_WORD_MASK & (POW_WORD_MASK + 1)) == 0);
// The hash's definition fixes these figures: changing any of them is a new proof of work, not a tuning.
static_assert(POW_SCRATCHPAD_BYTES == 4 * 1024 * 1024 && POW_FILL_ENTRIES == 262144 && POW_WORD_MASK == 0x7FFFF &&
              POW_MIX_ITERATIONS == 262144);

// Writes the 32-byte proof-of-work hash of in[0..inlen) to out32, using pad's memory (contents on entry do not
// matter; garbage on return). Allocates nothing. Requires: pad.usable(), and no other thread using pad.
void pow_hash(uint8_t* out32, const uint8_t* in, size_t inlen, PowScratchpad& pad);

// Most inputs one thread hashes at once.
constexpr size_t POW_MAX_LANES = 4;
static_assert(POW_MAX_LANES <= AES_MAX_FILL_LANES);

// The lanes a mining thread hashes at once, decided on first call for the whole process: the environment variable
// QUORIX_POW_LANES when it is a plain decimal from 1 to POW_MAX_LANES, else POW_DEFAULT_LANES. One hash's mix is
// bound by the latency of its dependent scratchpad reads; the reads of independent hashes overlap, so a thread
// hashing three nonces at once found 1.5 to 2 times as many per second as one at a time on the machine this was
// tuned on (crypto_bench's BM_PowLanes_VsSingleHash shows it for any count).
constexpr size_t POW_DEFAULT_LANES = 3;
size_t pow_lanes();

// Several inputs hashed together by one thread, each in a scratchpad of its own (large pages or heap, each as
// PowScratchpad gets it): every result is byte for byte pow_hash of its input. Made once per mining thread, like a
// scratchpad; it holds lanes() x 4 MiB.
class PowLanes {
 public:
  // Asks for `lanes` scratchpads (kept within 1 to POW_MAX_LANES) and keeps those that could be had: lanes() may
  // come out below the request, and 0 (unusable) when not even one could.
  explicit PowLanes(size_t lanes = pow_lanes());
  explicit PowLanes(size_t lanes, PowScratchpad::HeapOnly);
  PowLanes(const PowLanes&) = delete;
  PowLanes& operator=(const PowLanes&) = delete;

  size_t lanes() const { return count_; }
  [[nodiscard]] bool usable() const { return count_ != 0; }
  // Requires: k < lanes().
  PowScratchpad& pad(size_t k) { return *pads_[k]; }

  // out[k] = pow_hash of in[k][0..inlen[k]) for k < count. Allocates nothing.
  // Requires: 1 <= count <= lanes(), and no other thread using this object.
  void hash(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, size_t count);

 private:
  void obtain(size_t lanes, bool allow_large_pages);

  std::unique_ptr<PowScratchpad> pads_[POW_MAX_LANES];
  size_t count_ = 0;
};

// The steps of the hash, exposed so tests can check each against the worked example and against each other.
namespace pow_detail {

enum class Aes { Auto, Hardware, Software };

// Fills the POW_FILL_ENTRIES entries from the 32-byte seed with crypto/aes_rounds. Requires: impl is not Hardware
// unless aes_hardware_available().
void fill(uint8_t* memory, const uint8_t* seed32, Aes impl);

struct MixState {
  uint64_t a, b, c, d, m;
};

MixState initial_state(const uint8_t* seed32);

// The read-modify-write operation chosen by the two low bits of x.
uint64_t op(uint64_t v, uint64_t x, uint64_t partner);

// One iteration of the mixing loop over the scratchpad words.
void mix_step(MixState& s, uint8_t* memory);

void pow_hash(uint8_t* out32, const uint8_t* in, size_t inlen, PowScratchpad& pad, Aes impl);

// pow_hash of count inputs interleaved in one thread, with pads[k] for in[k][0..inlen[k]). Requires: 1 <= count
// <= POW_MAX_LANES, every pad usable and distinct.
void pow_hash_lanes(uint8_t (*out)[32], const uint8_t* const* in, const size_t* inlen, PowScratchpad* const* pads,
                    size_t count, Aes impl);

// The lane count a QUORIX_POW_LANES value asks for (null: unset); the default for anything but a plain decimal
// from 1 to POW_MAX_LANES.
size_t lanes_from_text(const char* text);

}  // namespace pow_detail
