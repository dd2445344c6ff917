#!/usr/bin/env python3
"""Writes tests/vectors/ed25519_verify_edge.txt: verification cases at the edges of the acceptance rule (S range,
lenient key decoding, canonical R, no cofactor). Plain big-integer curve arithmetic on the standard library; each
case's expected result is the rule applied by this script, and the script checks its own arithmetic against the
first RFC 8032 test vector before writing anything."""
import hashlib
import sys

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
IDENTITY = (0, 1)
DESIGNED_VALID = {"s_is_l_minus_1", "s_is_zero", "key_x0_sign_bit_set", "key_order2_x0_sign_bit_set",
                  "key_y_is_p_plus_1", "key_y_is_p", "r_canonical_neutral", "mixed_order_key_k_multiple_of_8"}


def add(p1, p2):
    x1, y1 = p1
    x2, y2 = p2
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P
    return (x3, y3)


def mul(k, pt):
    result = IDENTITY
    while k:
        if k & 1:
            result = add(result, pt)
        pt = add(pt, pt)
        k >>= 1
    return result


def neg(pt):
    return ((-pt[0]) % P, pt[1])


def encode(pt):
    x, y = pt
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def decode(s):
    """Lenient: y >= p used mod p, x = 0 with the sign bit set accepted. None when there is no square root."""
    n = int.from_bytes(s, "little")
    sign = n >> 255
    y = (n & ((1 << 255) - 1)) % P
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if v * x * x % P == u:
        pass
    elif v * x * x % P == (-u) % P:
        x = x * SQRT_M1 % P
    else:
        return None
    if (x & 1) != sign:
        x = (-x) % P
    return (x, y)


B = decode(bytes([0x58] + [0x66] * 31))


def h_int(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little")


def verify(sig, pub, msg):
    r_bytes, s = sig[:32], int.from_bytes(sig[32:], "little")
    if s >= L:
        return False
    a = decode(pub)
    if a is None:
        return False
    k = h_int(r_bytes, pub, msg) % L
    return encode(add(mul(s, B), mul(k, neg(a)))) == r_bytes


def secret_scalar(seed):
    h = bytearray(hashlib.sha512(seed).digest())
    h[0] &= 0xF8
    h[31] &= 0x3F
    h[31] |= 0x40
    return int.from_bytes(h[:32], "little"), bytes(h[32:])


def sig_bytes(r_bytes, s):
    return r_bytes + s.to_bytes(32, "little")


def order_eight_point():
    for y in range(2, 1000):
        pt = decode(y.to_bytes(32, "little"))
        if pt is None:
            continue
        t = mul(L, pt)
        if mul(4, t) != IDENTITY:
            return t
    raise RuntimeError("no point of order 8 found")


def message_with_k(r_bytes, pub, want):
    """First message 'm<n>' whose k makes want(k) true."""
    for n in range(10000):
        msg = b"m%d" % n
        if want(h_int(r_bytes, pub, msg) % L):
            return msg
    raise RuntimeError("no message found")


def main():
    rfc_seed = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    rfc_pub = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
    rfc_sig = bytes.fromhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")
    a, prefix = secret_scalar(rfc_seed)
    assert encode(mul(a, B)) == rfc_pub
    assert verify(rfc_sig, rfc_pub, b"")

    cases = []

    def case(name, pub, msg, sig, note):
        valid = verify(sig, pub, msg)
        # Each case was built to land on one side of the rule; disagreement means the construction is wrong.
        assert valid == (name in DESIGNED_VALID), name
        cases.append((name, pub, msg, sig, valid, note))

    ident = encode(IDENTITY)  # 01 00 .. 00
    msg = b"any message"
    # S at the range limit: with the neutral point as key, S*B - k*A = S*B whatever k is, so R = encode(S*B)
    # makes a signature that is valid exactly when S passes the range check.
    case("s_is_l_minus_1", ident, msg, sig_bytes(encode(mul(L - 1, B)), L - 1),
         "S = L - 1, the largest accepted S; key is the neutral point, R = encode((L-1)B)")
    case("s_is_zero", ident, msg, sig_bytes(ident, 0), "control for s_is_l: S = 0 with R = encode(neutral)")
    case("s_is_l", ident, msg, sig_bytes(ident, L), "S = L, which is 0 mod L: fails only because S >= L")
    case("s_is_l_plus_1", ident, msg, sig_bytes(encode(B), L + 1), "S = L + 1 = 1 mod L, R = encode(B)")
    case("s_is_2_256_minus_1", ident, msg, sig_bytes(encode(mul((2**256 - 1) % L, B)), 2**256 - 1),
         "S all ones; R matches S mod L")
    s_rfc = int.from_bytes(rfc_sig[32:], "little")
    case("rfc_sig_s_plus_l", rfc_pub, b"", sig_bytes(rfc_sig[:32], s_rfc + L),
         "RFC 8032 test 1 with S replaced by S + L")

    # Public keys.
    y = 2
    while decode(y.to_bytes(32, "little")) is not None:
        y += 1
    case("key_without_square_root", y.to_bytes(32, "little"), b"", rfc_sig,
         "y = %d has no x on the curve; signature from RFC 8032 test 1" % y)
    ident_signed = bytearray(ident)
    ident_signed[31] |= 0x80
    case("key_x0_sign_bit_set", bytes(ident_signed), msg, sig_bytes(encode(mul(7, B)), 7),
         "key 01 00..00 80: x = 0 with bit 255 set decodes to the neutral point")
    minus_one = ((P - 1) | (1 << 255)).to_bytes(32, "little")  # (0, -1), order 2, sign bit set
    r7 = encode(mul(7, B))
    m = message_with_k(r7, minus_one, lambda k: k % 2 == 0)
    case("key_order2_x0_sign_bit_set", minus_one, m, sig_bytes(r7, 7),
         "key (0, -1) with bit 255 set; k even so k*A is neutral")
    m = message_with_k(r7, minus_one, lambda k: k % 2 == 1)
    case("key_order2_x0_sign_bit_set_k_odd", minus_one, m, sig_bytes(r7, 7),
         "same key, k odd: S*B - k*A = 7B + (0,-1) is not R")
    y_p_plus_1 = (P + 1).to_bytes(32, "little")
    case("key_y_is_p_plus_1", y_p_plus_1, msg, sig_bytes(r7, 7), "y = p + 1 decodes as y = 1, the neutral point")
    y_p = P.to_bytes(32, "little")
    m = message_with_k(r7, y_p, lambda k: k % 4 == 0)
    case("key_y_is_p", y_p, m, sig_bytes(r7, 7), "y = p decodes as y = 0, a point of order 4; k = 0 mod 4")

    # R must be the canonical encoding. With R an encoding of the neutral point and S = k*a, S*B - k*A is the
    # neutral point, whose canonical encoding is 01 00..00.
    for name, r_bytes, note in [
        ("r_canonical_neutral", ident, "control: canonical R of the neutral point"),
        ("r_neutral_with_sign_bit", bytes(ident_signed), "R = 01 00..00 80, same point, not canonical"),
        ("r_neutral_y_plus_p", y_p_plus_1, "R = p + 1, same point as y = 1, not canonical"),
    ]:
        k = h_int(r_bytes, rfc_pub, msg) % L
        case(name, rfc_pub, msg, sig_bytes(r_bytes, k * a % L), note + "; key from RFC 8032 test 1")

    # Cofactor: R carries a torsion component that only multiplication by 8 would remove.
    t8 = order_eight_point()
    r = h_int(prefix, b"cofactor") % L
    r_bytes = encode(add(mul(r, B), t8))
    k = h_int(r_bytes, rfc_pub, msg) % L
    s = (r + k * a) % L
    rr = decode(r_bytes)
    lhs = add(mul(s, B), neg(add(rr, mul(k, decode(rfc_pub)))))
    assert mul(8, lhs) == IDENTITY and lhs != IDENTITY  # cofactored equation holds, plain one does not
    case("r_with_torsion_cofactored_only", rfc_pub, msg, sig_bytes(r_bytes, s),
         "R = rB + T8; 8SB = 8R + 8kA holds, SB - kA = R does not")
    # A key with a torsion component signs validly only when k*T8 vanishes, i.e. k = 0 mod 8.
    mixed_pub = encode(add(mul(a, B), t8))
    r_bytes = encode(mul(r, B))
    for want, label in [(lambda k: k % 8 == 0, "k = 0 mod 8"), (lambda k: k % 8 != 0, "k != 0 mod 8")]:
        m = message_with_k(r_bytes, mixed_pub, want)
        k = h_int(r_bytes, mixed_pub, m) % L
        case("mixed_order_key_" + ("k_multiple_of_8" if k % 8 == 0 else "k_not_multiple_of_8"), mixed_pub, m,
             sig_bytes(r_bytes, (r + k * a) % L), "key aB + T8, " + label)

    out = ["# Ed25519 verification edge cases, written by tools/gen_ed25519_edge_vectors.py (big-integer curve "
           "arithmetic, RFC 8032 key 1); valid is the expected result.", ""]
    for name, pub, msg, sig, valid, note in cases:
        out += [f"case = {name}", f"note = {note}", f"public = {pub.hex()}", f"msg = {msg.hex()}",
                f"sig = {sig.hex()}", f"valid = {'true' if valid else 'false'}", ""]
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
