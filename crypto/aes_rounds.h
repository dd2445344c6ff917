// The AES encryption rounds (SubBytes, ShiftRows, MixColumns, AddRoundKey) the proof-of-work fill is made of, in
// portable code and on the processor's AES instruction; both write the same bytes. A fill writes `entries` 16-byte
// entries from a 32-byte seed: the state starts as the XOR of the seed's halves, and each entry is the state after
// one more round keyed by the first half and one keyed by the second. The keys are the seed halves themselves, so
// there is no key expansion. Nothing here allocates or fails; the hardware fills need the instruction, so a caller
// checks aes_hardware_available() first (without it they stop the process with an illegal instruction).
#pragma once

#include <cstddef>
#include <cstdint>

// Most seeds aes_fill_hardware_lanes fills at once.
constexpr size_t AES_MAX_FILL_LANES = 4;

// Whether this processor has the AES instruction; decided on first call.
[[nodiscard]] bool aes_hardware_available();

// One round in portable code: state = MixColumns(ShiftRows(SubBytes(state))) ^ key.
void aes_round_software(uint8_t state[16], const uint8_t key[16]);

// Fills out[0 .. 16 * entries) from seed32 in portable code.
void aes_fill_software(uint8_t* out, size_t entries, const uint8_t* seed32);

// The same fill on the AES instruction. Requires: aes_hardware_available().
void aes_fill_hardware(uint8_t* out, size_t entries, const uint8_t* seed32);

// lanes fills at once, out[l] from seed[l]; each lane's rounds wait out the instruction's latency in the others'.
// Requires: aes_hardware_available(), 2 <= lanes <= AES_MAX_FILL_LANES (anything else stops the process).
void aes_fill_hardware_lanes(uint8_t* const* out, size_t entries, const uint8_t (*seed)[32], size_t lanes);
