"""kalto-explorer under a local program that misbehaves: a 200 MB upload, one in chunks, a flood of headers, an
overlong request line, a head that never ends, connections that hold every slot, and requests naming another host
(DNS rebinding). Every one is refused with its status or a closed connection, the explorer's memory stays flat, and
a normal page is served throughout."""
import json
import socket
import struct
import threading
import time

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util
from test_explorer import Explorer, fetch

HEAD_SECONDS = 10


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def exchange(port, head, body_chunks=(), seconds=30):
    """Sends head and then the body chunks until the explorer stops taking them; returns (status or None, bytes
    of the body that went out)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    sent = 0
    try:
        s.sendall(head)
        for chunk in body_chunks:
            s.sendall(chunk)
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    try:
        reply = s.recv(200)
    except (ConnectionResetError, socket.timeout):
        reply = b""
    s.close()
    status = int(reply.split(b" ")[1]) if reply.startswith(b"HTTP/1.1 ") else None
    return status, sent


def megabytes(n, piece=b"x" * (1 << 20)):
    for _ in range(n):
        yield piece


def test_limits():
    with framework.scratch_dir() as d:
        node = node_util.Node(d).start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        explorer = Explorer(d, node.rpc_port)
        pid = explorer.process.proc.pid
        port = explorer.port
        explorer.get("/").expect(200, "regtest")
        before = rss_kb(pid)

        scenario("a 200 MB upload: 413 without reading it, memory flat")
        status, sent = exchange(port, b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" %
                                (port, 200 << 20), megabytes(200))
        assert status in (413, None), status
        assert sent < 200 << 20, "the whole upload was taken"
        scenario("the same in chunks: 413")
        status, _ = exchange(port, b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n" %
                             port, (b"100000\r\n" + chunk + b"\r\n" for chunk in megabytes(200)))
        assert status in (413, None), status
        scenario("100 MB of headers: 431, memory flat")
        flood = (b"".join(b"X-%d: %s\r\n" % (i * 1000 + j, b"y" * 1000) for j in range(1000)) for i in range(100))
        status, sent = exchange(port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port, flood)
        assert status in (431, None), status
        assert sent < 100 << 20, "every header was taken"
        after = rss_kb(pid)
        print(f"explorer resident memory: {before} kB before the uploads, {after} kB after", flush=True)
        assert after < before + 16 * 1024, (before, after)

        scenario("an overlong request line: 414; a malformed one: 400; a method other than GET or HEAD: 405")
        assert_eq(exchange(port, b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n")[0], 414)
        assert_eq(exchange(port, b"GET / HTTP/9\r\n\r\n")[0], 400)
        assert_eq(exchange(port, b"DELETE / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)[0], 405)

        scenario("Host must name the loopback address or localhost with the explorer's port; else 403")
        for host, status in ((b"127.0.0.1:%d" % port, 200), (b"localhost:%d" % port, 200),
                             (b"evil.example:%d" % port, 403), (b"127.0.0.1", 403), (b"localhost:1", 403),
                             (None, 403)):
            head = b"GET /mempool HTTP/1.1\r\n" + (b"Host: " + host + b"\r\n" if host else b"") + b"\r\n"
            assert_eq(exchange(port, head)[0], status, host)

        scenario("a head that never ends is closed after its time; a normal page is served meanwhile")
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=HEAD_SECONDS + 10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
            explorer.get("/mempool").expect(200)
            assert_eq(s.recv(100), b"", "the slow head's connection")
        took = time.monotonic() - start
        assert HEAD_SECONDS - 1 < took < HEAD_SECONDS + 5, took

        scenario("silent connections in every slot: a fresh request displaces the oldest and is served")
        silent = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(80)]
        try:
            time.sleep(0.5)
            explorer.get("/").expect(200, "regtest")
            assert_eq(silent[0].recv(10), b"", "the oldest silent connection")
        finally:
            for s in silent:
                s.close()
        assert_eq(fetch(port, "/mempool").status, 200)


class FakeNode:
    """A stand-in for the node's RPC port that answers gettx and getspent for one transaction of many inputs, each
    spending another transaction, and counts the requests."""

    def __init__(self, txid, inputs):
        self.txid = txid
        self.tx = {"txid": txid, "block": 5, "blockhash": "ab" * 32, "confirmations": 1, "time": 1735690000,
                   "coinbase": False, "vin": [{"txid": "%064x" % (i + 1), "index": i % 3} for i in range(inputs)],
                   "vout": [{"amount": 1000 * inputs, "addr": "cd" * 32}], "total_out": 1000 * inputs}
        self.spent = {"txid": txid, "spent": [{"amount": 1001, "addr": "ef" * 32} for _ in range(inputs)]}
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                frame = framework.recv_frame(conn)
                if frame is None:
                    continue
                text = frame[1].decode()
                self.requests.append(text)
                reply = {"gettx " + self.txid: self.tx, "getspent " + self.txid: self.spent}.get(text)
                body = json.dumps(reply if reply else {"error": "tx not found"}, separators=(",", ":")).encode()
                conn.sendall(struct.pack("<I", len(body) + 1) + b"\x01" + body)

    def close(self):
        self.listener.close()


def test_transaction_page_costs_a_bounded_number_of_queries():
    with framework.scratch_dir() as d:
        txid = "77" * 32
        node = FakeNode(txid, 150)
        try:
            explorer = Explorer(d, node.port)
            scenario("a transaction with 150 inputs from 150 transactions: two queries, every amount shown")
            page = explorer.get("/tx/" + txid)
            page.expect(200, "0.00150150 Kalto", "Fee")
            assert_eq(node.requests, ["gettx " + txid, "getspent " + txid], "queries for one page")
        finally:
            node.close()


if __name__ == "__main__":
    framework.main([test_limits, test_transaction_page_costs_a_bounded_number_of_queries])
