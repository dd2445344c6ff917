"""Helpers for tests that run quorixd: a Node that starts the real program on regtest in a folder of its own on
free loopback ports and is always stopped at the end of the test, readers for the chain and mempool files it
writes, and a RawPeer that speaks the peer protocol byte by byte from the test.

Every connection goes to 127.0.0.1.
"""
import hashlib
import os
import re
import shutil
import socket
import struct
import time

import framework
from framework import encode_frame, recv_frame
import rpc_util
import wallet_util

REGTEST_MAGIC = 0x51585254
MAINNET_MAGIC = 0x51583031

MSG_VERSION, MSG_GETBLOCKS, MSG_BLOCK, MSG_TX, MSG_GETADDR, MSG_ADDR = 1, 2, 3, 4, 5, 6


# --- binary forms -----------------------------------------------------------------------------------------------

def var_count(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def read_var_count(buf, pos):
    b = buf[pos]
    if b < 253:
        return b, pos + 1
    width = {253: 2, 254: 4, 255: 8}[b]
    if pos + 1 + width > len(buf):
        raise ValueError("truncated count")
    return int.from_bytes(buf[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def skip_var_bytes(buf, pos):
    n, pos = read_var_count(buf, pos)
    if pos + n > len(buf):
        raise ValueError("truncated bytes")
    return pos + n


def tx_end(buf, pos):
    """Offset just past the transaction that starts at pos."""
    pos += 4
    n_in, pos = read_var_count(buf, pos)
    for _ in range(n_in):
        pos = skip_var_bytes(buf, pos + 36) + 4
    n_out, pos = read_var_count(buf, pos)
    for _ in range(n_out):
        pos = skip_var_bytes(buf, pos + 8)
    pos += 8
    if pos > len(buf):
        raise ValueError("truncated transaction")
    return pos


def block_end(buf, pos):
    n_tx, pos = read_var_count(buf, pos + 88)
    for _ in range(n_tx):
        pos = tx_end(buf, pos)
    return pos


def coinbase_tx(height, address=bytes(32), value=50 * 10 ** 8):
    """A coinbase transaction in its binary form."""
    return (struct.pack("<I", 1) + b"\x01" + bytes(32) + b"\xff\xff\xff\xff" + b"\x08" + struct.pack("<Q", height) +
            b"\xff\xff\xff\xff" + b"\x01" + struct.pack("<Q", value) + b"\x20" + address + bytes(8))


def block_on(prev, bits, time_, tx):
    """A block holding only tx, in its binary form, nonce 0 (so almost never meeting its target)."""
    header = struct.pack("<I", 1) + prev + blake2b256(tx) + struct.pack("<QIQ", time_, bits, 0)
    return header + b"\x01" + tx


def split_block(block):
    """(header bytes, [transaction bytes]) of a serialized block."""
    n_tx, pos = read_var_count(block, 88)
    txs = []
    for _ in range(n_tx):
        end = tx_end(block, pos)
        txs.append(block[pos:end])
        pos = end
    return block[:88], txs


def blake2b256(data):
    return hashlib.blake2b(data, digest_size=32).digest()


def hash_hex(raw32):
    """The display form of ids: byte 31 first."""
    return raw32[::-1].hex()


def txid(tx_bytes):
    return blake2b256(tx_bytes)


def read_chain_file(path):
    """[(block bytes, id bytes)] of a chain.dat, genesis first."""
    with open(path, "rb") as f:
        buf = f.read()
    n, pos = read_var_count(buf, 4)
    blocks = []
    for _ in range(n):
        end = block_end(buf, pos)
        blocks.append((buf[pos:end], buf[end:end + 32]))
        pos = end + 32
    return blocks


def read_mempool_file(path):
    """The raw transactions of a mempool.dat, in pool order; [] when there is no file."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        buf = f.read()
    n, pos = read_var_count(buf, 0)
    txs = []
    for _ in range(n):
        end = tx_end(buf, pos)
        txs.append(buf[pos:end])
        pos = end
    return txs


def chain_height(path):
    """Tip height stored in a chain.dat (the node replaces it whole or appends blocks before raising the count, so a
    read always sees a whole chain)."""
    with open(path, "rb") as f:
        head = f.read(13)
    n, _ = read_var_count(head, 4)
    return n - 1


def chain_tip(path):
    """hash_hex of the tip id: the id after the last counted block (bytes after it may be blocks being appended)."""
    return hash_hex(read_chain_file(path)[-1][1])


def write_plain_wallet(folder, name, seed=None):
    """An unencrypted wallet file: the bare 32-byte seed."""
    seed = seed or os.urandom(32)
    with open(os.path.join(folder, name + ".wallet"), "wb") as f:
        f.write(seed)
    return seed


def fanout_fixture(d, seed, coinbase_blocks, pieces, amounts, queued):
    """In folder d: alice's fan-out chain (quorix-test-fanout with seed, coinbase_blocks and pieces), a new wallet bob
    and one payment from alice to bob per amount, of which the first `queued` stay in mempool.dat for the node to load
    and the rest are held back. Returns (alice, bob, [raw payments], the generator's run)."""
    write_plain_wallet(d, "alice", seed)
    wallet_util.expect_status(wallet_util.wallet(["newwallet", "bob"], d, passphrase=""), 0, "newwallet")
    alice = wallet_util.address_of(d, "alice")
    bob = wallet_util.address_of(d, "bob")
    made = framework.run(["quorix-test-fanout", os.path.join(d, "chain.dat"), seed.hex(), str(coinbase_blocks),
                          str(pieces)], d, timeout=1200, check=True)
    for value in amounts:
        wallet_util.expect_status(wallet_util.wallet(["send", "alice", bob, value], d, passphrase=""), 0, "send")
    payments = read_mempool_file(os.path.join(d, "mempool.dat"))
    framework.assert_eq(len(payments), len(amounts), "queued payments")
    with open(os.path.join(d, "mempool.dat"), "wb") as f:
        f.write(var_count(queued) + b"".join(payments[:queued]))
    return alice, bob, payments, made


# --- the node ---------------------------------------------------------------------------------------------------

class Node:
    """quorixd on regtest in `folder`, listening on a free loopback port (RPC on port + 1).

    args after the port: peers ("-" = none), wallet (None = no mining), threads. env adds or (with None) removes
    variables. Output goes to <folder>/quorixd.log; restarts append to it.
    """

    LOG_NAME = "quorixd.log"

    def __init__(self, folder, port=None, peers="-", wallet=None, threads=None, env=None, extra_args=None,
                 name=None):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.port = port if port is not None else framework.free_port(pair=True)
        self.rpc_port = (self.port + 1) & 0xFFFF
        self.peers = peers
        self.wallet = wallet
        self.threads = threads
        self.env = dict(env or {})
        self.extra_args = list(extra_args or [])
        self.name = name or os.path.basename(folder.rstrip("/"))
        self.proc = None
        self.log_path = os.path.join(folder, self.LOG_NAME)
        self._run_start = 0

    # process control

    def args(self):
        args = [str(self.port), self.peers or "-"]
        if self.wallet is not None or self.threads is not None:
            args.append(self.wallet or "")
        if self.threads is not None:
            args.append(str(self.threads))
        return args + self.extra_args

    def start(self, wait_ready=True):
        self._run_start = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        log = open(self.log_path, "ab")
        try:
            self.proc = framework.spawn(["quorixd"] + self.args(), cwd=self.folder, env=self.env,
                                        stdout=log, stderr=log)
        finally:
            log.close()
        if wait_ready:
            self.wait_for_log(r"listening on port %d\b" % self.port, what="the listener")
        return self

    def stop(self):
        if self.proc is not None:
            framework.stop_process(self.proc)
        return self.proc.returncode if self.proc else None

    def wait_exit(self, timeout=30):
        framework.wait_until(lambda: self.proc.poll() is not None, timeout, f"{self.name} to exit")
        framework.stop_process(self.proc)
        return self.proc.returncode

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    # the log

    def log(self, whole=False):
        """The log of the current run (or of every run with whole=True)."""
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, "rb") as f:
            if not whole:
                f.seek(self._run_start)
            return f.read().decode("utf-8", "replace")

    def mark(self):
        """A position in the log; wait_for_log(after=mark) then only looks at lines written later."""
        return len(self.log(whole=True))

    def lines(self, pattern, after=None):
        text = self.log(whole=True)[after:] if after is not None else self.log()
        return [line for line in text.splitlines() if re.search(pattern, line)]

    def wait_for_log(self, pattern, timeout=60, after=None, count=1, what=None):
        """Polls the log until `count` lines match pattern; returns the last match object. Fails early if the node
        exits."""
        def check():
            found = self.lines(pattern, after)
            if len(found) >= count:
                return re.search(pattern, found[count - 1])
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"{self.name} exited with {self.proc.returncode} while waiting for "
                                     f"{pattern!r}; log:\n{self.log()}")
            return None

        try:
            return framework.wait_until(check, timeout, what or f"{self.name} log line {pattern!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- {self.name} log ---\n{self.log()[-4000:]}") from None

    # the files

    def path(self, name):
        return os.path.join(self.folder, name)

    def height(self):
        """Tip height from chain.dat, or -1 before the node wrote one."""
        try:
            return chain_height(self.path("chain.dat"))
        except (OSError, IndexError, ValueError):
            return -1

    def tip(self):
        return chain_tip(self.path("chain.dat"))

    def blocks(self):
        return read_chain_file(self.path("chain.dat"))

    def mempool(self):
        return read_mempool_file(self.path("mempool.dat"))

    def peers_file(self):
        try:
            with open(self.path("peers.dat")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def wait_for_height(self, height, timeout=120):
        framework.wait_until(lambda: self.height() >= height, timeout,
                             f"{self.name} to reach height {height} (log:\n{self.log()[-2000:]})")
        return self.height()

    # RPC (one request per connection)

    def rpc(self, text, timeout=60):
        return rpc_util.rpc_call(self.rpc_port, text, timeout)


def wait_ports_free(ports=(9333, 9334), timeout=120):
    """A node of another run may still hold fixed ports; returns once every one of them can be bound."""
    def free():
        for port in ports:
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
        return True
    framework.wait_until(free, timeout, f"ports {ports} to be free")


def copy_chain(src_file, node):
    """Places a chain file (a quorix-chaingen fixture or another node's chain.dat) as node's chain.dat."""
    os.makedirs(node.folder, exist_ok=True)
    shutil.copyfile(src_file, node.path("chain.dat"))


def make_fixture_chain(path, blocks, address_hex="00" * 32, spacing=60, start_time=None):
    """quorix-chaingen: genesis + `blocks` blocks `spacing` seconds apart from the genesis time (so their tip is long
    past and the next blocks are cheap again)."""
    args = ["quorix-chaingen", path, str(blocks), str(spacing), address_hex]
    if start_time is not None:
        args.append(str(start_time))
    framework.run(args, cwd=os.path.dirname(path) or ".", check=True, timeout=1800)
    return path


# --- a hand-driven peer -----------------------------------------------------------------------------------------

def version_payload(genesis, magic=REGTEST_MAGIC, listen_port=0, nonce=None, height=0, protocol=1):
    nonce = int.from_bytes(os.urandom(8), "little") if nonce is None else nonce
    return (struct.pack("<IIHQQ", magic, protocol, listen_port, nonce, height) + genesis)


def addr_payload(entries, count=None):
    out = var_count(len(entries) if count is None else count)
    for host, port in entries:
        raw = host.encode("latin-1") if isinstance(host, str) else host
        out += var_count(len(raw)) + raw + struct.pack("<H", port)
    return out


class Version:
    def __init__(self, payload):
        self.magic, self.protocol, self.listen_port, self.nonce, self.height = struct.unpack("<IIHQQ", payload[:26])
        self.genesis = payload[26:58]


class RawPeer:
    """A test-driven connection to a node's peer port. The node greets first with its MSG_VERSION. `source` picks the
    loopback address the connection comes from (any of 127.0.0.0/8), so a test can play several hosts."""

    def __init__(self, port, timeout=60, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, msg_type, payload=b""):
        self.send_raw(encode_frame(msg_type, payload))

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the node may already have dropped us; the test looks at what it logged

    def recv(self):
        try:
            return recv_frame(self.sock)
        except ConnectionResetError:
            return None

    def recv_type(self, msg_type):
        """Skips other messages until one of msg_type arrives; None if the connection ends first."""
        while True:
            f = self.recv()
            if f is None or f[0] == msg_type:
                return f

    def greeting(self):
        f = self.recv_type(MSG_VERSION)
        if f is None:
            raise AssertionError("connection closed before the node's MSG_VERSION")
        return Version(f[1])

    def wait_closed(self):
        """Reads until the node closes the connection (bounded by the socket time-out)."""
        while self.recv() is not None:
            pass
        return True
