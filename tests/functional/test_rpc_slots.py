"""The node's RPC connection table under clients that hold slots: silent connections and slow senders never keep a
fresh client out (the longest-idle connection, else the slowest sender, makes room), and a request frame that is
not complete 10 s after its first byte closes its connection."""
import threading
import time

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util
from rpc_util import RpcClient

SLOTS = 64
FRAME_SECONDS = 10
# A frame far too long to finish at a byte a second within the frame deadline.
SLOW_FRAME = framework.encode_frame(rpc_util.RPC_TYPE, "info " + "x" * 200)


def open_paced(port):
    """A connection opened a moment after the previous one, so the node accepts them in order."""
    c = RpcClient(port, timeout=30)
    time.sleep(0.01)
    return c


def still_open(client):
    """True when the server has neither closed nor sent anything on the connection."""
    client.sock.setblocking(False)
    try:
        client.sock.recv(1)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        client.sock.setblocking(True)


class Trickler:
    """Sends the next byte of SLOW_FRAME on each of its connections once a second until stopped; the first byte
    goes out as a connection is added."""

    def __init__(self):
        self.lock = threading.Lock()
        self.conns = []  # [client, bytes sent, time of the first byte]
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, client):
        client.send_raw(SLOW_FRAME[:1])
        with self.lock:
            self.conns.append([client, 1, time.monotonic()])

    def _run(self):
        while not self.stop_flag.wait(1.0):
            with self.lock:
                for conn in self.conns:
                    try:
                        conn[0].send_raw(SLOW_FRAME[conn[1]:conn[1] + 1])
                        conn[1] += 1
                    except OSError:
                        pass  # closed by the node: it stops being fed

    def stop(self):
        self.stop_flag.set()
        self.thread.join()


def timed_info(port):
    start = time.monotonic()
    with RpcClient(port, timeout=2) as c:
        reply = c.call("info")
    return reply, time.monotonic() - start


def test_fresh_client_always_served():
    with framework.scratch_dir() as d:
        node = node_util.Node(d).start()
        port = node.rpc_port
        rpc_util.wait_for_rpc(port, node.proc)
        trickler = Trickler()
        clients = []
        try:
            scenario("64 silent connections and 10 slow senders: a fresh info is answered within 2 s")
            silent = [open_paced(port) for _ in range(SLOTS)]
            clients += silent
            slow = []
            for _ in range(10):
                slow.append(open_paced(port))
                trickler.add(slow[-1])
            clients += slow
            reply, took = timed_info(port)
            assert_eq(reply, "OK 0 1.000")
            assert took < 2, f"answered after {took:.2f} s"

            scenario("the longest-silent connections made room, in order of arrival; the others stay open")
            for i in range(11):
                assert silent[i].closed_by_server(), f"silent connection {i} left open"
            time.sleep(0.2)
            assert still_open(silent[11]), "silent connection 11 closed"
            for i, c in enumerate(slow):
                assert still_open(c), f"slow sender {i} closed before its deadline"

            scenario("a slow sender is closed when its frame deadline passes")
            for i, c in enumerate(slow):
                assert c.closed_by_server(), f"slow sender {i} never closed"
                with trickler.lock:
                    first_byte = next(conn[2] for conn in trickler.conns if conn[0] is c)
                age = time.monotonic() - first_byte
                assert FRAME_SECONDS - 1 < age < FRAME_SECONDS + 4, f"slow sender {i} closed after {age:.1f} s"
            assert still_open(silent[11]), "an idle connection was closed with the slow senders"

            scenario("every slot mid-request: the sender whose request began first makes room")
            busy = []
            for _ in range(SLOTS):
                busy.append(open_paced(port))
                trickler.add(busy[-1])
            clients += busy
            reply, took = timed_info(port)
            assert_eq(reply, "OK 0 1.000")
            assert took < 2, f"answered after {took:.2f} s"
            assert busy[0].closed_by_server(), "the oldest request was left open"
            assert still_open(busy[1]), "the second-oldest request was closed"
            for i in range(11, SLOTS):
                assert silent[i].closed_by_server(), f"silent connection {i} outlived the busy ones"
        finally:
            trickler.stop()
            for c in clients:
                c.close()


if __name__ == "__main__":
    framework.main([test_fresh_client_always_served])
