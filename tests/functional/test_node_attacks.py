"""Blocks an attacker would submit to a real node: a coinbase copied from an older block beside a spend of its coin
(refused, and the node's state the same after a restart), a block confirming a coin a pooled payment spends (the
payment leaves the pool and mempool.dat), and a flood of 1 MB blocks on a branch that can never win (the node's
memory stays flat, and it still follows the honest chain). A mutated copy of a block is played at the chain
state's level (tests/unit/chain/attack_test.cpp)."""
import os
import shutil
import struct

import framework
from framework import assert_eq, scenario
from node_util import Node, blake2b256, coinbase_tx, copy_chain, make_fixture_chain, read_chain_file, read_mempool_file, \
    split_block, txid, var_count, write_plain_wallet
import rpc_util
import wallet_util

PAYEE = "33" * 32
OTHER_PAYEE = "44" * 32
SIDE_BLOCKS = 100
JUNK_BYTES = 990_000
MEMORY_BOUND = 64 * 1024 * 1024


def merkle_root(ids):
    level = list(ids)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [blake2b256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def with_txs(header, txs):
    """The block of header (its merkle root replaced) and txs, nonce 0."""
    header = header[:36] + merkle_root([txid(t) for t in txs]) + header[68:80] + bytes(8)
    return header + var_count(len(txs)) + b"".join(txs)


def solved(block, target_hex):
    """(block with the first nonce from 0 that meets the target, its id as raw bytes). The solver gets the header
    with the coinbase alone: it hashes only the header, and a big block would not fit in one argument."""
    header, txs = split_block(block)
    small = header + b"\x01" + txs[0]
    out_hex, id_hex = rpc_util.solve(target_hex, small.hex())
    return bytes.fromhex(out_hex)[:88] + block[88:], bytes.fromhex(id_hex)[::-1]


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def template(node, address_hex):
    reply = node.rpc("getwork " + address_hex)
    target, block_hex = rpc_util.split_getwork(reply)
    return target, bytes.fromhex(block_hex)


def payment_from(folder, payee, amount):
    """A payment of wallet w in folder, queued into that folder's mempool.dat by the wallet's offline send."""
    wallet_util.expect_status(wallet_util.wallet(["send", "w", payee, amount], folder, passphrase=""), 0, "send")
    (tx,) = read_mempool_file(os.path.join(folder, "mempool.dat"))
    os.remove(os.path.join(folder, "mempool.dat"))
    return tx


def test_attacks_on_a_real_node():
    with framework.scratch_dir() as d:
        node = Node(os.path.join(d, "node"), name="node")
        work = os.path.join(d, "work")
        os.makedirs(work)
        seed = write_plain_wallet(work, "w")
        owner = wallet_util.address_of(work, "w")
        fixture = make_fixture_chain(os.path.join(d, "fixture.dat"), 14, owner)
        shutil.copy(fixture, os.path.join(work, "chain.dat"))
        copy_chain(fixture, node)
        write_plain_wallet(node.folder, "w", seed)

        # Two payments of the same coin (the wallet takes the largest first, and ties the same way each time).
        pay = payment_from(work, PAYEE, "1")
        rival = payment_from(work, OTHER_PAYEE, "2")
        assert_eq(rival[5:41], pay[5:41], "the coin both payments spend")
        blocks = read_chain_file(fixture)
        spent_coinbase = next(split_block(b)[1][0] for b, _ in blocks if txid(split_block(b)[1][0]) == pay[5:37])

        node.start()
        scenario("a block repeating an older coinbase beside a spend of its coin is refused")
        target, tmpl = template(node, owner)
        header, _ = split_block(tmpl)
        attack, _ = solved(with_txs(header, [spent_coinbase, pay]), target)
        assert_eq(node.rpc("submit " + attack.hex()), "ERR coinbase height mismatch", "the attack's reply")
        utxos_before = node.rpc("getutxos " + owner)
        node.stop()
        node.start()
        assert_eq(node.height(), 14, "height after a restart")
        assert_eq(node.rpc("getutxos " + owner), utxos_before, "the owner's coins after a restart")

        scenario("a block confirming the coin a pooled payment spends takes the payment out of the pool")
        reply = node.rpc("sendtx " + pay.hex())
        assert_eq(reply, "OK " + txid(pay)[::-1].hex(), "sendtx")
        assert_eq(node.mempool(), [pay], "the pool before")
        target, tmpl = template(node, owner)
        header, txs = split_block(tmpl)
        assert_eq(txs[1:], [pay], "the template's payments")
        block, _ = solved(with_txs(header, [txs[0], rival]), target)
        assert_eq(node.rpc("submit " + block.hex()), "OK 15", "submitting the rival's block")
        assert_eq(node.mempool(), [], "mempool.dat after the rival is confirmed")
        assert_eq(rpc_util.parse_json(node.rpc("getmempool"))["count"], 0, "the pool the node reports")

        scenario(f"{SIDE_BLOCKS} blocks of 1 MB on block 1, which can never win, leave the node's memory flat")
        # Siblings on block 1: each can only ever weigh two blocks.
        chain = read_chain_file(node.path("chain.dat"))
        pow_limit_target = "0f" + "00" * 31
        block1_id, block1_time = chain[1][1], struct.unpack("<Q", chain[1][0][68:76])[0]
        junk = (struct.pack("<I", 1) + b"\x01" + bytes([1]) + bytes(31) + bytes(4) + b"\x60" + bytes(96) +
                b"\xff\xff\xff\xff" + b"\x01" + struct.pack("<Q", 1) + var_count(JUNK_BYTES) + b"\x5a" * JUNK_BYTES +
                bytes(8))
        coinbase = coinbase_tx(2, bytes(32), 1)
        before = None
        for i in range(SIDE_BLOCKS):
            header = struct.pack("<I", 1) + block1_id + bytes(32) + struct.pack("<QIQ", block1_time + 61 + i,
                                                                                 0x200F0000, 0)
            side, _ = solved(with_txs(header, [coinbase, junk]), pow_limit_target)
            assert_eq(node.rpc("submit " + side.hex()), "OK 15", f"side block {i}")
            if i == 0:
                before = resident_bytes(node.proc.pid)
        grown = resident_bytes(node.proc.pid) - before
        print(f"resident memory grew by {grown / 1e6:.1f} MB over {SIDE_BLOCKS - 1} side blocks of "
              f"{len(side) / 1e6:.2f} MB", flush=True)
        if grown > MEMORY_BOUND:
            raise AssertionError(f"the node grew by {grown} bytes, over the bound of {MEMORY_BOUND}")

        scenario("the node still follows the honest chain")
        reply, _, _ = rpc_util.mine_via_rpc(node.rpc_port, owner)
        assert_eq(reply, "OK 16", "an honest block on the tip")
        node.stop()


if __name__ == "__main__":
    framework.main([test_attacks_on_a_real_node])
