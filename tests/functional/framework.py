"""Small harness for functional tests: runs the real programs on regtest in scratch folders.

Every process a test starts is registered here and killed when the test ends, whatever happens.
Traffic stays on 127.0.0.1.
"""
import contextlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

BIN_DIR = os.environ.get("KALTO_BIN_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin")
SOURCE_DIR = os.environ.get("KALTO_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")

_live_processes = []


def bin_path(name):
    path = os.path.join(BIN_DIR, name)
    if not os.path.exists(path):
        raise AssertionError(f"program not built: {path}")
    return path


def test_env(extra=None):
    """The environment every program runs with: regtest, no passphrase unless a test sets one."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORIX_PASS", "QUORIX_SYNC_BATCH", "NO_COLOR")}
    env["QUORIX_NET"] = "regtest"
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


@contextlib.contextmanager
def scratch_dir(prefix="kalto-test-"):
    path = tempfile.mkdtemp(prefix=prefix)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def run(args, cwd, env=None, input=None, timeout=120, check=False):
    """Runs a program to completion and returns the CompletedProcess (text mode)."""
    if args and not os.path.isabs(args[0]) and os.sep not in args[0]:
        args = [bin_path(args[0])] + list(args[1:])
    proc = subprocess.run(args, cwd=cwd, env=test_env(env), input=input, capture_output=True,
                          text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args} exited {proc.returncode}:\n{proc.stdout}\n{proc.stderr}")
    return proc


def spawn(args, cwd, env=None, **kwargs):
    """Starts a long-running program; it is killed at the end of the test at the latest."""
    if args and not os.path.isabs(args[0]) and os.sep not in args[0]:
        args = [bin_path(args[0])] + list(args[1:])
    proc = subprocess.Popen(args, cwd=cwd, env=test_env(env), start_new_session=True, **kwargs)
    _live_processes.append(proc)
    return proc


def stop_process(proc, timeout=10):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if proc in _live_processes:
        _live_processes.remove(proc)


def stop_all():
    for proc in list(_live_processes):
        stop_process(proc)


def wait_until(predicate, timeout=30, what="condition", interval=0.1):
    """Polls predicate until it returns a true value; on time-out says what it last saw."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:  # the state may not exist yet; keep polling
            last = f"{type(e).__name__}: {e}"
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}; last saw: {last!r}")
        time.sleep(interval)


def free_port(pair=False):
    """A free loopback port; with pair=True also port+1 is free (a node's RPC port)."""
    for _ in range(200):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not pair:
            return port
        if port >= 65535:
            continue
        with socket.socket() as s2:
            try:
                s2.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
        return port
    raise AssertionError("no free port pair found")


# --- frames: every peer message and every RPC request and reply ------------------------------------------------

MAX_PAYLOAD = 0x1FFFFF  # the largest payload a receiver takes

def encode_frame(msg_type, payload=b""):
    """A 4-byte little-endian length counting the type byte, the type byte, then the payload (text goes as
    latin-1)."""
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    return struct.pack("<I", len(payload) + 1) + bytes([msg_type]) + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_frame(sock):
    """(type, payload), or None at end of stream."""
    head = recv_exact(sock, 5)
    if head is None:
        return None
    length = struct.unpack("<I", head[:4])[0]
    payload = recv_exact(sock, length - 1) if length > 1 else b""
    if payload is None:
        return None
    return head[4], payload

def scenario(text):
    print(f"--- {text}", flush=True)


def assert_eq(actual, expected, what=""):
    if actual != expected:
        raise AssertionError(f"{what}\nexpected: {expected!r}\nactual:   {actual!r}")


def main(tests):
    """Runs the given test functions in order and prints 'N passed, N failed'."""
    passed = failed = 0
    for test in tests:
        print(f"=== {test.__name__}", flush=True)
        try:
            test()
            passed += 1
        except Exception:
            failed += 1
            traceback.print_exc()
            print(f"FAILED: {test.__name__}", flush=True)
        finally:
            stop_all()
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
