#!/usr/bin/env python3
"""Writes tests/vectors/pow_hash.txt: proof-of-work hashes from a plain, slow transcription of the algorithm
(software AES round, Python integers), independent of the C++ code. Standard library only; takes about a minute."""
import hashlib
import sys

MASK64 = (1 << 64) - 1


def xtime(a):
    return ((a << 1) ^ (0x1B if a & 0x80 else 0)) & 0xFF


def gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = xtime(a)
        b >>= 1
    return r


def make_sbox():
    sbox = []
    for x in range(256):
        inv = 0
        if x:
            inv = next(y for y in range(1, 256) if gmul(x, y) == 1)
        s = inv
        for k in range(1, 5):
            s ^= ((inv << k) | (inv >> (8 - k))) & 0xFF
        sbox.append(s ^ 0x63)
    return sbox


SBOX = make_sbox()
MUL2 = [gmul(x, 2) for x in range(256)]
MUL3 = [gmul(x, 3) for x in range(256)]


def aesenc(state, key):
    # byte k is row k % 4, column k // 4
    s = [SBOX[b] for b in state]
    shifted = [s[4 * ((k // 4 + k % 4) % 4) + k % 4] for k in range(16)]
    out = []
    for c in range(4):
        a0, a1, a2, a3 = shifted[4 * c:4 * c + 4]
        out += [MUL2[a0] ^ MUL3[a1] ^ a2 ^ a3, a0 ^ MUL2[a1] ^ MUL3[a2] ^ a3,
                a0 ^ a1 ^ MUL2[a2] ^ MUL3[a3], MUL3[a0] ^ a1 ^ a2 ^ MUL2[a3]]
    return [o ^ k for o, k in zip(out, key)]


def rotl(x, n):
    n &= 63
    return ((x << n) | (x >> (64 - n))) & MASK64 if n else x


def rotr(x, n):
    return rotl(x, 64 - n)


def op(v, x, partner):
    sel = x & 3
    if sel == 0:
        return rotl((x + v) & MASK64, (x >> 6) & 63)
    if sel == 1:
        return v ^ ((x * 0x9E3779B97F4A7C15) & MASK64)
    if sel == 2:
        return rotl(partner, x & 63) ^ ((v - x) & MASK64)
    return (v * (x | 1)) & MASK64


def pow_hash(data):
    seed = hashlib.blake2b(data, digest_size=32).digest()
    k1, k2 = list(seed[:16]), list(seed[16:])
    x = [p ^ q for p, q in zip(k1, k2)]
    mem = bytearray()
    for _ in range(262144):
        x = aesenc(x, k1)
        x = aesenc(x, k2)
        mem += bytes(x)
    w = [int.from_bytes(mem[8 * i:8 * i + 8], "little") for i in range(524288)]
    entry0 = bytes(mem[:16])
    s0, s1, s2, s3 = (int.from_bytes(seed[8 * i:8 * i + 8], "little") for i in range(4))
    a, b, c, d = s0, s1, s2, s3
    m = s3 ^ rotr(s1, 33) ^ rotr(s2, 17) ^ rotr(s0, 47)
    m0 = m
    for _ in range(262144):
        i = (a ^ b) & 0x7FFFF
        j = (c ^ d) & 0x7FFFF
        p, q = w[i], w[j]
        b_old, d_old = b, d
        a = op(a, p, b_old)
        c = op(c, q, d_old)
        d = (d + a) & MASK64
        b = (b + c) & MASK64
        m = rotr(m ^ p ^ q, 41)
        a ^= q ^ m
        c ^= p ^ m
        w[i] = (p + m + d) & MASK64
        w[j] = (q + m + b) & MASK64
    final = b"".join(v.to_bytes(8, "little") for v in
                     (a, b, c, d, m, w[a & 0x7FFFF], w[c & 0x7FFFF], w[m & 0x7FFFF]))
    return seed, entry0, m0, hashlib.blake2b(final, digest_size=32).digest()


def main():
    inputs = [
        b"abc",
        b"",
        bytes(range(88)),  # the size of a block header's hashing form
        bytes(range(200)),  # more than one BLAKE2b block
    ]
    lines = ["# Proof-of-work hash, written by tools/gen_pow_vectors.py (a slow Python transcription of the "
             "algorithm); the first record is the published worked example for \"abc\".", ""]
    for data in inputs:
        seed, entry0, m0, result = pow_hash(data)
        lines += [f"in = {data.hex()}", f"seed = {seed.hex()}", f"entry0 = {entry0.hex()}",
                  f"initial_m = {m0:016x}", f"out = {result.hex()}", ""]
        print(data.hex()[:16], result.hex(), file=sys.stderr)
    sys.stdout.write("\n".join(lines))


if __name__ == "__main__":
    main()
