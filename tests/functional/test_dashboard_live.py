# resource: port9333
"""The live panel (dashboard, watch) at a console: six lines redrawn in place every round, figures from the node on
127.0.0.1:9334 while it runs and from chain.dat once it has stopped, and the terminal reset on Ctrl+C."""
import re
import signal
import time

import framework
from framework import assert_eq, scenario, scratch_dir
from node_util import Node, wait_ports_free
from wallet_util import PtyProgram, address_of, wallet

RULE = "  " + "-" * 48
LIVE = "\033[32mlive (node running)\033[0m"
# What a live node without peers adds to the header line.
ALONE = "   no connections"
OFFLINE = "\033[33moffline (chain.dat)\033[0m"
REWARD = 50 * 10 ** 8
MATURITY = 10  # regtest




def amount(units):
    return f"{units // 10 ** 8}.{units % 10 ** 8:08d}"


def panel(name, address, live, height, available, pending):
    lines = [f"\033[1m  Kalto wallet: {name}\033[0m   " + (LIVE + ALONE if live else OFFLINE),
             RULE,
             f"  address  : {address}",
             f"  balance  : \033[1m{amount(available + pending)} Kalto\033[0m   (available {amount(available)} | "
             f"pending {amount(pending)})",
             f"  height   : {height}",
             RULE]
    return "".join(f"\033[2K{line}\n" for line in lines)


def rounds(output, heading):
    """The complete rounds shown after the heading, as lists of six line texts. Every round but the first must
    begin by moving the cursor up six lines, and each line must clear itself first; anything else fails."""
    if heading.startswith(output):
        return []  # still being written
    if not output.startswith(heading):
        raise AssertionError(f"screen does not start with the heading: {output[:120]!r}")
    rest = output[len(heading):]
    line = "\033\\[2K([^\n]*)\n"
    first = re.compile(line * 6)
    later = re.compile(re.escape("\033[6A") + line * 6)
    found = []
    while rest.count("\n") >= 6:
        m = (later if found else first).match(rest)
        if not m:
            raise AssertionError(f"not a six-line redraw: {rest[:300]!r}")
        found.append(list(m.groups()))
        rest = rest[m.end():]
    return found


def drain(p):
    """Reads whatever the program has written so far."""
    while True:
        size = len(p.raw)
        if not p._pump(0.1) or len(p.raw) == size:
            return


def pump_until(p, predicate, timeout, what):
    """Reads the program's terminal until predicate(output) holds."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate(p.output)
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}; terminal showed {p.output[-600:]!r}")
        if not p._pump(0.2):
            raise AssertionError(f"program ended while waiting for {what}; terminal showed {p.output[-600:]!r}")


def figures_of(height):
    """alice's coins when every block up to height paid its coinbase to her and nothing was spent."""
    pending_blocks = min(height, MATURITY - 1)
    return (height - pending_blocks) * REWARD, pending_blocks * REWARD


def test_panel_live_while_mining_then_offline():
    with scratch_dir() as d:
        wallet(["newwallet", "alice"], d, passphrase="")
        alice = address_of(d, "alice")
        wait_ports_free()
        node = Node(d, port=9333, wallet="alice", threads=1)
        node.start()
        node.wait_for_height(1, timeout=300)

        heading = "Wallet 'alice' - live dashboard (Ctrl+C to exit)\n\n"
        with PtyProgram(["dashboard", "alice"], d) as p:
            scenario("while the node mines, the panel is live and its figures follow the node's tip")
            live_heights = lambda out: {int(r[4].split(": ")[1]) for r in rounds(out, heading) if LIVE in r[0]}
            # Past the maturity height some coinbases are available and some pending, so the split is tested.
            pump_until(p, lambda out: len(live_heights(out)) >= 2 and max(live_heights(out)) >= MATURITY, 300,
                       "live rounds at two heights, one past the maturity")

            scenario("the node stops: the next round is offline, with the figures of chain.dat")
            node.stop()
            # A round that asked the node just before it stopped may still be live; every later one must not.
            drain(p)
            stopped_at = len(rounds(p.output, heading))
            pump_until(p, lambda out: any(OFFLINE in r[0] for r in rounds(out, heading)[stopped_at:]), 30,
                       "an offline round")
            # One more round: the panel stays offline and keeps redrawing in place.
            first_offline = next(i for i, r in enumerate(rounds(p.output, heading))
                                 if i >= stopped_at and OFFLINE in r[0])
            pump_until(p, lambda out: len(rounds(out, heading)) > first_offline + 1, 30, "a further round")
            p.type("\x03")
            assert_eq(p.wait(), -signal.SIGINT, "ended by")

        shown = rounds(p.output, heading)
        live_after = [r for r in shown[stopped_at:first_offline] if LIVE in r[0]]
        if len(live_after) > 1:
            raise AssertionError(f"{len(live_after)} live rounds after the node stopped")
        if any(LIVE in r[0] for r in shown[first_offline:]):
            raise AssertionError("live again without a node")
        for r in shown:
            height = int(r[4].split(": ")[1])
            expected = panel("alice", alice, LIVE in r[0], height, *figures_of(height))
            assert_eq("".join(f"\033[2K{line}\n" for line in r), expected, f"round at height {height}")
        tip = node.height()
        assert_eq(shown[-1][4], f"  height   : {tip}", "offline height is chain.dat's tip")
        assert_eq(wallet(["balance", "alice"], d).stdout, f"{amount(sum(figures_of(tip)))} coins\n",
                  "balance of chain.dat")
        if not p.output.endswith("\033[0m\033[?25h"):
            raise AssertionError(f"terminal not reset at the end: {p.output[-80:]!r}")


def test_any_address_without_node_or_chain_and_unknown_name():
    with scratch_dir() as d:
        wait_ports_free()
        stranger = "c0ffee" * 10 + "beef"
        scenario("watch for an address no local wallet holds, with neither node nor chain.dat: offline zeros")
        with PtyProgram(["watch", stranger], d) as p:
            heading = f"Wallet '{stranger}' - live dashboard (Ctrl+C to exit)\n\n"
            pump_until(p, lambda out: len(rounds(out, heading)) >= 2, 30, "two rounds")
            p.type("\x03")
            assert_eq(p.wait(), -signal.SIGINT, "ended by")
        zeros = panel(stranger, stranger, False, 0, 0, 0)
        assert_eq(p.output[:len(heading) + 2 * len(zeros) + 4], heading + zeros + "\033[6A" + zeros, "two rounds")

        scenario("a name that is neither a wallet nor 64 hex digits")
        for command in ("dashboard", "watch"):
            proc = framework.run(["kalto-wallet", command, stranger[:63] + "g"], d, timeout=60)
            assert_eq(proc.stdout, f"no wallet '{stranger[:63]}g'\n", f"{command} output")
            assert_eq(proc.returncode, 1, f"{command} status")


if __name__ == "__main__":
    framework.main([test_panel_live_while_mining_then_offline, test_any_address_without_node_or_chain_and_unknown_name])
