"""quorix-miner's command line: every argument is checked before anything is dialled, a refused command line ends at
once with the usage and status 1, and --help, -h and --version answer without mining."""
import os
import re

import framework
from framework import assert_eq, scenario
import rpc_util

USAGE = "usage: quorix-miner <host:rpcport> <payout_address_hex> [threads]\n"
ADDR = "5a" * 32


def project_version():
    with open(os.path.join(framework.SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)


def test_refused_command_lines():
    server_reason = "bad server '{}': expected host:port with a port from 1 to 65535"
    address_reason = "bad payout address '{}': expected 64 hex digits"
    threads_reason = "bad thread count '{}': expected a number from 1 to 1024"
    cases = [
        (["localhost", ADDR], server_reason.format("localhost")),
        (["9334", ADDR], server_reason.format("9334")),
        (["127.0.0.1:0", ADDR], server_reason.format("127.0.0.1:0")),
        (["127.0.0.1:65536", ADDR], server_reason.format("127.0.0.1:65536")),
        (["127.0.0.1: 9334", ADDR], server_reason.format("127.0.0.1: 9334")),
        ([":9334", ADDR], server_reason.format(":9334")),
        (["127.0.0.1:9334", "zz"], address_reason.format("zz")),
        (["127.0.0.1:9334", "xyz", "1"], address_reason.format("xyz")),
        (["127.0.0.1:9334", ADDR[:-1]], address_reason.format(ADDR[:-1])),
        (["127.0.0.1:9334", ADDR + "00"], address_reason.format(ADDR + "00")),
        (["127.0.0.1:9334", ADDR, "0"], threads_reason.format("0")),
        (["127.0.0.1:9334", ADDR, "-3"], threads_reason.format("-3")),
        (["127.0.0.1:9334", ADDR, "many"], threads_reason.format("many")),
        (["127.0.0.1:9334", ADDR, "1025"], threads_reason.format("1025")),
        (["127.0.0.1:9334", ADDR, "1", "extra"], "too many arguments"),
    ]
    with framework.scratch_dir() as d:
        scenario("each bad argument ends the miner at once: its reason on stderr, the usage on stdout, status 1")
        for args, reason in cases:
            # A miner that got past its arguments would dial forever and hit the time-out.
            proc = framework.run(["quorix-miner"] + args, d, timeout=10)
            assert_eq((proc.returncode, proc.stdout, proc.stderr), (1, USAGE, f"quorix-miner: {reason}\n"),
                      f"quorix-miner {args}")


def test_help_and_version():
    with framework.scratch_dir() as d:
        scenario("--help and -h print the usage to standard output; --version the program and its version")
        version = f"quorix-miner {project_version()}\n"
        for args, out in ((["--help"], USAGE), (["-h"], USAGE), (["--version"], version),
                          (["--help", "127.0.0.1:9334", ADDR], USAGE)):
            proc = framework.run(["quorix-miner"] + args, d, timeout=10)
            assert_eq((proc.returncode, proc.stdout, proc.stderr), (0, out, ""), f"quorix-miner {args}")


def test_accepted_boundaries():
    with framework.scratch_dir() as d:
        scenario("an upper-case address and the largest thread count are taken and the miner starts dialling")
        port = framework.free_port()  # nothing listens there
        upper = ADDR.upper()
        m = rpc_util.LoggedProcess(["quorix-miner", f"127.0.0.1:{port}", upper, "1024"], d, "miner.log")
        out = m.wait_for_output("cannot reach pool/node, retrying...\n")
        assert out.startswith(f"Quorix miner: 127.0.0.1:{port}, 1024 threads, payout {upper}\n"), out
        m.stop()


if __name__ == "__main__":
    framework.main([test_refused_command_lines, test_help_and_version, test_accepted_boundaries])
