"""Helpers for the RPC and mining-client functional tests: a client of the node's RPC port (one frame per request
and per reply: 4-byte little-endian length counting the type byte, type byte 1, payload), JSON checks for the
explorer replies, and the template solver built from the project's own proof-of-work hash."""
import json
import os
import re
import socket
import subprocess

import framework
from framework import encode_frame, recv_frame

# The type byte of every RPC request and reply.
RPC_TYPE = 1


class RpcClient:
    """One connection to an RPC port; requests are answered in order on it."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, text, type_byte=RPC_TYPE):
        self.send_raw(encode_frame(type_byte, text))

    def recv(self):
        """The next reply text, or None when the server closed the connection."""
        frame = recv_frame(self.sock)
        if frame is None:
            return None
        if frame[0] != RPC_TYPE:
            raise AssertionError(f"reply frame of type {frame[0]}")
        return frame[1].decode("latin-1")

    def call(self, text):
        self.send(text)
        reply = self.recv()
        if reply is None:
            raise AssertionError(f"connection closed instead of a reply to {text[:80]!r}")
        return reply

    def closed_by_server(self):
        """True when the server has closed (or reset) this connection."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def rpc_call(port, text, timeout=60):
    """One request on a connection of its own."""
    with RpcClient(port, timeout) as c:
        return c.call(text)


def wait_for_rpc(port, proc=None, timeout=60):
    def answered():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"process ended with {proc.returncode}")
        return rpc_call(port, "info")
    return framework.wait_until(answered, timeout, f"RPC on port {port}")


def parse_json(reply, keys=None):
    """Parses an explorer reply, insisting on one compact line; keys, if given, is the exact key order."""
    # Blanks inside string values (a version text) are part of the value, not layout.
    outside_strings = re.sub(r'"(?:[^"\\]|\\.)*"', '""', reply)
    if any(c in outside_strings for c in " \n\r\t"):
        raise AssertionError(f"reply is not compact one-line JSON: {reply[:200]!r}")
    obj = json.loads(reply)
    if keys is not None:
        framework.assert_eq(list(obj.keys()), keys, f"keys of {reply[:120]}")
    return obj


def tip_height(port):
    reply = rpc_call(port, "info")
    if not reply.startswith("OK "):
        raise AssertionError(f"info replied {reply!r}")
    return int(reply.split()[1])


def split_getwork(reply):
    """(target text, block hex) of a getwork reply."""
    if not reply.startswith("OK "):
        raise AssertionError(f"getwork replied {reply!r}")
    target, block_hex = reply[3:].split(" ", 1)
    return target, block_hex


def solve(target, block_hex, miss=False):
    """(block hex, block id) of the template with the first nonce from 0 that meets the target, or with
    miss=True the first that does not."""
    args = [framework.bin_path("quorix-test-solve"), target, block_hex] + (["miss"] if miss else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=300, check=True).stdout.split()
    return out[0], out[1]


def mine_via_rpc(port, address_hex):
    """Fetches a template, solves it and submits it; returns (reply, block hex, block id)."""
    block_hex, block_id = solve(*split_getwork(rpc_call(port, "getwork " + address_hex)))
    return rpc_call(port, "submit " + block_hex), block_hex, block_id


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, "r", errors="replace") as f:
        return f.read()


class LoggedProcess:
    """A long-running program of ours with its standard output in a file, stopped by the framework at the end of
    the test at the latest."""

    def __init__(self, args, cwd, log_name, **kwargs):
        self.log_path = os.path.join(cwd, log_name)
        self._log = open(self.log_path, "w")
        self.proc = framework.spawn(args, cwd, stdout=self._log, stderr=subprocess.STDOUT, **kwargs)

    def output(self):
        return read_text(self.log_path)

    def wait_for_output(self, text, timeout=60, count=1):
        def seen():
            out = self.output()
            if out.count(text) >= count:
                return out
            if self.proc.poll() is not None:
                raise AssertionError(f"process ended with {self.proc.returncode}; output:\n{out}")
            return None
        return framework.wait_until(seen, timeout, f"{count} x {text!r} in {os.path.basename(self.log_path)}")

    def stop(self):
        framework.stop_process(self.proc)
        self._log.close()
