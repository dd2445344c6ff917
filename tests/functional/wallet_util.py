"""Helpers for the kalto-wallet functional tests: running the program, driving it through a pseudo-terminal,
and holding the node's folder lock the way a running node does."""
import contextlib
import fcntl
import os
import pty
import re
import select
import signal
import termios
import time

import framework

USAGE = (
    "Kalto wallet\n"
    "  kalto-wallet init [force]\n"
    "  kalto-wallet newwallet <name>\n"
    "  kalto-wallet backup    <name>              (show the 24-word seed phrase)\n"
    "  kalto-wallet restore   <name> [24 words]   (recreate a wallet from its phrase)\n"
    "  kalto-wallet address   <name>\n"
    "  kalto-wallet balance   <name>\n"
    "  kalto-wallet dashboard <name>      (live panel: balance + earnings)\n"
    "  kalto-wallet watch     <name>      (the same as dashboard)\n"
    "  kalto-wallet transfer <from> <to-addr-or-wallet> <amount> [memo]\n"
    "  kalto-wallet send <from> <to-addr-or-wallet> <amount>\n"
    "  kalto-wallet estimatefee <from> <amount>   (preview the fee for a send)\n"
    "  kalto-wallet mine <name> [count]\n"
    "  kalto-wallet info\n"
)

NODE_RUNNING = "a node is running in this folder; stop it first (or use transfer)\n"


def info_while(folder, seconds, doing):
    """Runs `kalto-wallet info` in folder over and over for `seconds`, while a node there is `doing` something; each
    run must succeed (find a whole chain). Returns how many ran."""
    runs = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        proc = wallet(["info"], folder)
        if proc.returncode != 0:
            raise AssertionError(f"wallet info failed while the node {doing}:\n{proc.stdout}")
        runs += 1
    return runs


def wallet(args, cwd, passphrase=None, env=None, input=""):
    """Runs kalto-wallet to completion. passphrase sets QUORIX_PASS (None leaves it unset); stdin is empty unless
    input says otherwise, so an unexpected prompt ends at end of input instead of hanging."""
    extra = dict(env or {})
    if passphrase is not None:
        extra["QUORIX_PASS"] = passphrase
    return framework.run(["kalto-wallet"] + list(args), cwd, env=extra, input=input)


def expect(proc, stdout, status, what=""):
    framework.assert_eq(proc.stdout, stdout, f"{what} stdout")
    framework.assert_eq(proc.returncode, status, f"{what} exit status (stdout {proc.stdout!r})")


def address_of(cwd, name):
    proc = wallet(["address", name], cwd)
    expect_status(proc, 0, f"address {name}")
    return proc.stdout.strip()


def expect_status(proc, status, what=""):
    if proc.returncode != status:
        raise AssertionError(f"{what}: exit {proc.returncode}, expected {status}\n{proc.stdout}{proc.stderr}")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def parse_backup_words(screen):
    """The 24 words of a backup screen, in order."""
    words = re.findall(r"([ \d]\d)\. ([a-z]+)", screen)
    numbers = [int(n) for n, _ in words]
    if numbers != list(range(1, 25)):
        raise AssertionError(f"backup screen does not list words 1 to 24:\n{screen}")
    return [w for _, w in words]


@contextlib.contextmanager
def node_lock_held(folder):
    """Holds an exclusive flock on node.lock in folder, as a running node does."""
    fd = os.open(os.path.join(folder, "node.lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(fd)


class PtyProgram:
    """kalto-wallet on a pseudo-terminal, as a person at a console runs it. Always use it in a with-block: the
    program is killed and reaped on the way out, whatever happened."""

    def __init__(self, args, cwd, env=None):
        path = framework.bin_path("kalto-wallet")
        environment = framework.test_env(env)
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(path, [path] + list(args), environment)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.raw = b""
        self.status = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        os.close(self.fd)

    @property
    def output(self):
        """Everything the terminal showed, with the terminal's CR LF turned back into LF."""
        return self.raw.decode("utf-8", "replace").replace("\r\n", "\n")

    def _pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # EIO: the program has gone and closed the terminal
            return False
        if not chunk:
            return False
        self.raw += chunk
        return True

    def read_until(self, text, timeout=60, since=0):
        """Reads until text appears in the output at or after offset since."""
        deadline = time.monotonic() + timeout
        while text not in self.output[since:]:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {text!r}; terminal showed {self.output!r}")
            if not self._pump(0.2):
                raise AssertionError(f"program ended before showing {text!r}; terminal showed {self.output!r}")

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def type_hidden(self, text):
        """Types a line at a hidden prompt once the program has switched echo off."""
        framework.wait_until(lambda: not self.echo_on(), 30, "terminal echo switched off")
        os.write(self.fd, text.encode() + b"\n")

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=120):
        """Reads to the end and returns the exit status, or minus the signal number that ended the program."""
        deadline = time.monotonic() + timeout
        while self._pump(0.2):
            if time.monotonic() > deadline:
                raise AssertionError(f"program did not end; terminal showed {self.output!r}")
        _, status = os.waitpid(self.pid, 0)
        self.status = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        return self.status
