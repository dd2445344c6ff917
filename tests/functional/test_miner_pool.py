"""quorix-miner against a fake pool written here: stats before every getwork, share and block classification,
rejected submissions, getwork errors, malformed templates, a target that is not 64 digits, and lost connections.
The pool hands out the easiest target, so every hash meets it and the miner submits at once."""
import socket
import struct
import threading

import framework
from framework import assert_eq, scenario
import rpc_util

ADDR = "7e" * 32
EASIEST = "f" * 64


def template_block():
    """A serialized block with one coinbase-shaped transaction; the pool never checks anything but the nonce."""
    header = struct.pack("<I32s32sQIQ", 1, bytes(range(32)), b"\x11" * 32, 1_735_689_660, 0x200F0000, 0xABCDEF)
    tx = (struct.pack("<I", 1) + b"\x01" + b"\x00" * 32 + b"\xff\xff\xff\xff" + b"\x08" + struct.pack("<Q", 1) +
          b"\xff\xff\xff\xff" + b"\x01" + struct.pack("<Q", 50 * 10**8) + b"\x20" + bytes.fromhex(ADDR) +
          struct.pack("<Q", 0))
    return header + b"\x01" + tx


TEMPLATE = template_block()


class FakePool:
    """Answers stats with the node's "ERR unknown command", and getwork and submit from the test's replies:
    getwork(n) and submit(n) give the reply to the n-th such request over all connections (None closes the
    connection)."""

    def __init__(self, getwork=None, submit=None):
        self.getwork = getwork or (lambda n: f"OK {EASIEST} {TEMPLATE.hex()}")
        self.submit = submit or (lambda n: "OK share")
        self.requests = []  # (connection number, request text)
        self.connections = 0
        self.counts = {"getwork": 0, "submit": 0}
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
                self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        try:
            self._answer(conn, number)
        except OSError:
            pass  # the miner was stopped or reset the connection
        finally:
            conn.close()

    def _answer(self, conn, number):
        while True:
            frame = framework.recv_frame(conn)
            if frame is None:
                return
            text = frame[1].decode("latin-1")
            command = text.split(" ", 1)[0]
            with self.lock:
                self.requests.append((number, text))
                n = self.counts[command] = self.counts.get(command, 0) + 1
            reply = getattr(self, command)(n) if command in ("getwork", "submit") else "ERR unknown command"
            if reply is None:
                return
            conn.sendall(framework.encode_frame(rpc_util.RPC_TYPE, reply))

    def log(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        # shutdown wakes the thread blocked in accept; close alone would leave the socket listening until then.
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()
        with self.lock:
            for c in self.open:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def run_miner(d, pool, threads="2", name="miner.log"):
    return rpc_util.LoggedProcess(["quorix-miner", f"127.0.0.1:{pool.port}", ADDR, threads], d, name)


def test_shares_blocks_and_rejections():
    replies = ["OK share", "ERR stale share", "OK block share", "OK 7", "OKshare", "O"]
    with framework.scratch_dir() as d:
        pool = FakePool(submit=lambda n: replies[(n - 1) % len(replies)])
        try:
            m = run_miner(d, pool)
            scenario("each submit reply is counted or printed as it says")
            out = m.wait_for_output("submit rejected: O\n")
            lines = out.splitlines()
            assert_eq(lines[:7], [f"Quorix miner: 127.0.0.1:{pool.port}, 2 threads, payout {ADDR}",
                                  "share accepted (OK share) | shares: 1",
                                  "submit rejected: ERR stale share",
                                  "block FOUND & accepted (OK block share) | blocks: 1",
                                  "block FOUND & accepted (OK 7) | blocks: 2",
                                  "share accepted (OKshare) | shares: 2",
                                  "submit rejected: O"])

            scenario("stats before every getwork; submitted blocks differ from the template only in the nonce")
            log = pool.log()
            assert all(n == 1 for n, _ in log), "the miner reconnected"
            texts = [t for _, t in log]
            for i in range(0, 18, 3):
                assert_eq(texts[i:i + 2], ["stats " + ADDR, "getwork " + ADDR], f"requests {i}")
                assert texts[i + 2].startswith("submit "), texts[i + 2]
                block = bytes.fromhex(texts[i + 2][7:])
                assert_eq(block[:80] + block[88:], TEMPLATE[:80] + TEMPLATE[88:], "bytes besides the nonce")
                # Worker i starts at nonce i, and the first hash meets the easiest target.
                assert struct.unpack("<Q", block[80:88])[0] < 2, block[80:88].hex()
        finally:
            pool.close()


def test_getwork_problems():
    with framework.scratch_dir() as d:
        scenario("a getwork error is printed and retried on the same connection")
        pool = FakePool(getwork=lambda n: "ERR busy" if n == 1 else f"OK {EASIEST} {TEMPLATE.hex()}")
        try:
            m = run_miner(d, pool, name="busy.log")
            out = m.wait_for_output("share accepted (OK share) | shares: 1\n")
            assert "getwork: ERR busy\n" in out, out
            texts = [t for _, t in pool.log()]
            assert_eq(texts[:4], ["stats " + ADDR, "getwork " + ADDR, "stats " + ADDR, "getwork " + ADDR])
            assert_eq(pool.connections, 1)
            m.stop()
        finally:
            pool.close()

        scenario("malformed templates give up the connection; the miner reconnects")
        bad = {1: f"OK {EASIEST} zz", 2: f"OK {EASIEST} 0100", 3: f"OK {EASIEST}"}
        pool = FakePool(getwork=lambda n: bad.get(n, f"OK {EASIEST} {TEMPLATE.hex()}"))
        try:
            m = run_miner(d, pool, name="malformed.log")
            out = m.wait_for_output("share accepted (OK share) | shares: 1\n", timeout=90)
            lines = out.splitlines()
            assert_eq(lines[1:7], ["bad block hex", "disconnected, reconnecting...",
                                   "parse fail", "disconnected, reconnecting...",
                                   "parse fail", "disconnected, reconnecting..."])
            assert_eq(pool.connections, 4)
        finally:
            pool.close()

        scenario("a target that is not 64 hex digits is never met: no submit, a new job after 10 seconds")
        pool = FakePool(getwork=lambda n: f"OK {'f' * 63} {TEMPLATE.hex()}")
        try:
            m = run_miner(d, pool, threads="1", name="zero.log")
            framework.wait_until(lambda: sum(t.startswith("getwork") for _, t in pool.log()) >= 2, 60,
                                 "a second getwork")
            assert not any(t.startswith("submit") for _, t in pool.log()), pool.log()
            assert_eq(pool.connections, 1)
        finally:
            pool.close()


def test_lost_connections():
    with framework.scratch_dir() as d:
        scenario("a pool that closes instead of answering submit: disconnect, reconnect, mine on")
        pool = FakePool(submit=lambda n: None if n == 1 else "OK share")
        try:
            m = run_miner(d, pool)
            out = m.wait_for_output("share accepted (OK share) | shares: 1\n", timeout=90)
            assert_eq(out.splitlines()[1], "disconnected, reconnecting...")
            assert_eq(pool.connections, 2)
        finally:
            pool.close()

        scenario("a pool that goes away: retries every 2 seconds")
        pool = FakePool()
        m = run_miner(d, pool, name="gone.log")
        m.wait_for_output("share accepted (OK share) | shares: 1\n")
        pool.close()
        m.wait_for_output("disconnected, reconnecting...\n")
        m.wait_for_output("cannot reach pool/node, retrying...\n", count=2)


if __name__ == "__main__":
    framework.main([test_shares_blocks_and_rejections, test_getwork_problems, test_lost_connections])
