"""quorix-cli against a regtest node and against nothing: every command once with the reply printed as the node
sent it, an error reply on standard error with status 1, -pretty, refused command lines and no node (status 2)."""
import json
import os
import re

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util

ADDR = "c1" * 32
COMMANDS = ["getwork", "submit", "sendtx", "getutxos", "chaininfo", "recentblocks", "getblock", "gettx",
            "getspent", "getaddrtxs", "getmempool", "info", "getpeerinfo", "getnetworkinfo", "getsyncinfo",
            "getmininginfo"]


def cli(args, folder):
    return framework.run(["quorix-cli"] + list(args), folder, timeout=60)


def expect(proc, status, out, err, what):
    assert_eq((proc.returncode, proc.stdout, proc.stderr), (status, out, err), what)


def usage(folder):
    proc = cli(["--help"], folder)
    assert_eq(proc.returncode, 0, "--help")
    return proc.stdout


def project_version():
    with open(os.path.join(framework.SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)


def without_uptime(reply):
    """The reply's members in their order, at every depth, except the uptime that moves on between two calls."""
    return json.loads(reply, object_pairs_hook=lambda pairs: [(k, v) for k, v in pairs if k != "uptime"])


def test_every_command():
    with framework.scratch_dir() as d:
        node = node_util.Node(d).start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        port = f"-rpcport={node.rpc_port}"

        scenario("getwork and submit: a template solved and accepted")
        proc = cli([port, "getwork", ADDR], d)
        assert_eq((proc.returncode, proc.stderr, proc.stdout.endswith("\n")), (0, "", True), "getwork")
        solved, block_id = rpc_util.solve(*rpc_util.split_getwork(proc.stdout[:-1]))
        expect(cli([port, "submit", solved], d), 0, "OK 1\n", "", "submit")

        scenario("the queries print the node's own reply and one newline")
        coinbase = json.loads(node.rpc("getblock 1"))["txs"][0]["txid"]
        for args in (["getutxos", ADDR], ["recentblocks"], ["recentblocks", "-3"], ["getblock", "1"],
                     ["getblock", block_id.upper()], ["gettx", coinbase], ["getspent", coinbase], ["getaddrtxs", ADDR],
                     ["getmempool"], ["info"]):
            expect(cli([port] + args, d), 0, node.rpc(" ".join(args)) + "\n", "", args)
        proc = cli([port, "chaininfo"], d)
        assert_eq((proc.returncode, proc.stderr), (0, ""), "chaininfo")
        assert_eq(without_uptime(proc.stdout), without_uptime(node.rpc("chaininfo")), "chaininfo")
        expect(cli(["-rpchost=localhost", port, "info"], d), 0, "OK 1 1.000\n", "", "-rpchost=localhost")

        scenario("an error reply (ERR or an error object) goes to standard error with status 1")
        expect(cli([port, "getblock", "9"], d), 1, "", '{"error":"height out of range"}\n', "getblock 9")
        expect(cli(["-pretty", port, "gettx", "00"], d), 1, "", '{"error":"bad txid"}\n', "-pretty gettx 00")
        expect(cli([port, "sendtx", "zz"], d), 1, "", "ERR bad hex\n", "sendtx zz")
        expect(cli([port, "submit", solved], d), 1, "", "ERR duplicate block\n", "submit again")

        scenario("-pretty indents JSON, keeping key order and the node's decimals; other replies print as sent")
        for text in ("chaininfo", "getblock 1"):
            proc = cli(["-pretty", port] + text.split(" "), d)
            assert_eq((proc.returncode, proc.stderr), (0, ""), text)
            assert_eq(without_uptime(proc.stdout), without_uptime(node.rpc(text)), text)
            assert proc.stdout.startswith("{\n  \"") and proc.stdout.endswith("\n}\n"), proc.stdout
            if text == "chaininfo":
                assert '\n  "difficulty": 1.000,\n' in proc.stdout, proc.stdout
        expect(cli(["-pretty", port, "getmempool"], d), 0, '{\n  "count": 0,\n  "txs": []\n}\n', "", "empty pool")
        expect(cli(["-pretty", port, "info"], d), 0, "OK 1 1.000\n", "", "-pretty info")
        expect(cli(["-pretty", port, "sendtx", "zz"], d), 1, "", "ERR bad hex\n", "-pretty sendtx zz")


def test_command_lines():
    with framework.scratch_dir() as d:
        text = usage(d)
        scenario("--help and -h list the sixteen commands, one line each; --version")
        listed = [line.split()[0] for line in text.splitlines() if line.startswith("  ")]
        assert_eq(listed, COMMANDS, "commands in the usage")
        expect(cli(["-h"], d), 0, text, "", "-h")
        expect(cli(["--version"], d), 0, f"quorix-cli {project_version()}\n", "", "--version")

        scenario("refused command lines print the usage with status 1 and never dial")
        closed = framework.free_port()  # a dialling client would end with 2 instead
        for args, reason in ((["nosuch"], "unknown command 'nosuch'\n"),
                             (["getblock"], "wrong number of arguments for getblock\n"),
                             (["info", "extra"], "wrong number of arguments for info\n"),
                             (["getblock", "1\ninfo"], "the argument of getblock holds a control character\n"),
                             (["-rpcport=70000", "info"], "bad port '70000': expected a number from 1 to 65535\n"),
                             (["-verbose", "info"], "unknown option '-verbose'\n"),
                             ([], None)):
            proc = cli([f"-rpcport={closed}"] + args, d)
            expect(proc, 1, text, "" if reason is None else "quorix-cli: " + reason, args)

        scenario("no node: status 2 and where it looked")
        expect(cli([f"-rpcport={closed}", "info"], d), 2, "", f"cannot reach the node at 127.0.0.1:{closed}\n",
               "no node")
        expect(cli(["-rpchost=127.0.0.1", f"-rpcport={closed}", "-pretty", "chaininfo"], d), 2, "",
               f"cannot reach the node at 127.0.0.1:{closed}\n", "no node, pretty")


if __name__ == "__main__":
    framework.main([test_every_command, test_command_lines])
