"""The node's RPC server on a fresh regtest chain: request syntax, getwork, submit, sendtx errors, getutxos, info,
one connection answered in order, frame limits, the connection cap and a taken RPC port."""
import socket
import struct

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util
from rpc_util import RpcClient, rpc_call

ADDR = "ab" * 32
POW_LIMIT_TEXT = "0f" + "0" * 62


def start_node(folder):
    node = node_util.Node(folder).start()
    rpc_util.wait_for_rpc(node.rpc_port, node.proc)
    return node, node.rpc_port


def test_request_syntax_and_info():
    with framework.scratch_dir() as d:
        node, port = start_node(d)
        node.wait_for_log(r"\] RPC on 127\.0\.0\.1:%d \(getwork/submit/info\)$" % port)

        scenario("info with or without an argument gives the same reply")
        for text in ("info", "info ", "info anything at all"):
            assert_eq(rpc_call(port, text), "OK 0 1.000", text)

        scenario("unknown commands, other cases and the empty request")
        for text in ("", "INFO", "Info", " info", "info\n", "stats " + ADDR, "getblocks 0"):
            assert_eq(rpc_call(port, text), "ERR unknown command", repr(text))

        scenario("the request's type byte is not examined")
        with RpcClient(port) as c:
            c.send("info", type_byte=7)
            assert_eq(c.recv(), "OK 0 1.000")


def test_getwork_and_submit():
    with framework.scratch_dir() as d:
        node, port = start_node(d)

        scenario("getwork refuses anything but 64 hex digits")
        for arg in ("", "a" * 62, "a" * 63, "a" * 65, "a" * 66, "g" * 64, " " + "a" * 64):
            assert_eq(rpc_call(port, ("getwork " + arg)), "ERR bad address", f"getwork {arg!r}")
        assert_eq(rpc_call(port, "getwork"), "ERR bad address", "getwork without argument")

        scenario("upper-case address: a template at pow_limit paying that address")
        target, block_hex = rpc_util.split_getwork(rpc_call(port, "getwork " + ADDR.upper()))
        assert_eq(target, POW_LIMIT_TEXT)
        assert block_hex == block_hex.lower() and ADDR in block_hex, block_hex[:200]

        scenario("submit: bad hex and bytes that end early")
        for arg in ("zz", block_hex[:-1], "0x00"):
            assert_eq(rpc_call(port, "submit " + arg), "ERR bad hex", arg[:20])
        for cut in (0, 2, 86, 176, len(block_hex) - 2):  # inside the header, the count, the coinbase
            assert_eq(rpc_call(port, "submit " + block_hex[:cut]), "ERR parse", f"cut at {cut}")
        assert_eq(rpc_call(port, "submit"), "ERR parse", "submit without argument")

        scenario("a template submitted unchanged (nonce 0) whose hash misses the target")
        # About 15 hashes in 16 miss pow_limit on regtest; payout addresses are tried until nonce 0 is one of them.
        for i in range(1, 100):
            t, unchanged = rpc_util.split_getwork(rpc_call(port, "getwork " + "%02x" % i * 32))
            if rpc_util.solve(t, unchanged, miss=True)[0] == unchanged:
                break
        else:
            raise AssertionError("every template met the target at nonce 0")
        assert_eq(rpc_call(port, "submit " + unchanged), "ERR PoW target not met")

        scenario("a solved template is accepted once")
        rival_target, rival_hex = rpc_util.split_getwork(rpc_call(port, "getwork " + "cd" * 32))
        solved, block_id = rpc_util.solve(target, block_hex)
        assert_eq(rpc_call(port, "submit " + solved), "OK 1")
        assert_eq(rpc_call(port, "submit " + solved), "ERR duplicate block")
        node.wait_for_log(r"\] RPC submit accepted, tip now 1$")
        assert_eq(rpc_util.parse_json(rpc_call(port, "getblock 1"))["hash"], block_id)
        assert_eq(rpc_call(port, "info"), "OK 1 1.000")

        scenario("a valid block that does not become the tip is accepted with the unchanged height")
        rival, rival_id = rpc_util.solve(rival_target, rival_hex)
        assert_eq(rpc_call(port, "submit " + rival), "OK 1")
        assert_eq(rpc_util.parse_json(rpc_call(port, "getblock 1"))["hash"], block_id)
        assert_eq(rpc_util.parse_json(rpc_call(port, "getblock " + rival_id))["height"], 1)


def test_getutxos_and_sendtx_errors():
    with framework.scratch_dir() as d:
        node, port = start_node(d)

        scenario("getutxos of an address without coins, and bad addresses")
        assert_eq(rpc_call(port, "getutxos " + ADDR), "OK 0 0")
        for arg in ("", "a" * 63, "a" * 66, "x" * 64):
            assert_eq(rpc_call(port, "getutxos " + arg), "ERR bad address", arg)

        scenario("getutxos lists every coin of the address after mining")
        ids = []
        for h in (1, 2):
            reply, _, _ = rpc_util.mine_via_rpc(port, ADDR)
            assert_eq(reply, f"OK {h}")
        for h in (1, 2):
            ids.append(rpc_util.parse_json(rpc_call(port, f"getblock {h}"))["txs"][0]["txid"])
        reply = rpc_call(port, "getutxos " + ADDR.upper())
        assert_eq(reply.split(" ")[:3], ["OK", "2", "2"], reply)
        entries = reply.split(" ")[3:]
        expected = {f"{ids[0]}:0:5000000000:1:1", f"{ids[1]}:0:5000000000:2:1"}
        assert_eq(set(entries), expected, reply)
        # The set's own order: txids as 256-bit little-endian numbers, i.e. by their hash_hex text.
        assert_eq(entries, sorted(entries), "entry order")

        scenario("sendtx: bad hex, bytes that end early, and a transaction the pool refuses")
        # A template's coinbase: the bytes after the 88-byte header and the one-byte count.
        tx_hex = rpc_util.split_getwork(rpc_call(port, "getwork " + ADDR))[1][178:]
        assert_eq(rpc_call(port, "sendtx zz"), "ERR bad hex")
        assert_eq(rpc_call(port, "sendtx abc"), "ERR bad hex")
        for cut in (0, 8, 80, len(tx_hex) - 2):
            assert_eq(rpc_call(port, "sendtx " + tx_hex[:cut]), "ERR parse", f"cut at {cut}")
        assert_eq(rpc_call(port, "sendtx " + tx_hex), "ERR check_tx called on coinbase")


def test_connection_handling():
    with framework.scratch_dir() as d:
        node, port = start_node(d)

        scenario("requests sent together on one connection are answered in order")
        with RpcClient(port) as c:
            c.send_raw(b"".join(framework.encode_frame(rpc_util.RPC_TYPE, text)
                                for text in ("info", "getwork x", "nope", "getblock 0")))
            assert_eq(c.recv(), "OK 0 1.000")
            assert_eq(c.recv(), "ERR bad address")
            assert_eq(c.recv(), "ERR unknown command")
            assert c.recv().startswith('{"height":0,')

        scenario("a client stuck in the middle of a frame does not hold up another")
        with RpcClient(port) as slow, RpcClient(port) as fast:
            slow.send_raw(struct.pack("<I", 10) + b"\x01inf")
            assert_eq(fast.call("info"), "OK 0 1.000")
            slow.send_raw(b"o 1234")
            assert_eq(slow.recv(), "OK 0 1.000")

        scenario("the largest payload is read; a zero length or a larger payload closes the connection")
        with RpcClient(port) as c:
            c.send("info " + "x" * (framework.MAX_PAYLOAD - 5))
            assert_eq(c.recv(), "OK 0 1.000")
        for length in (0, framework.MAX_PAYLOAD + 2):
            with RpcClient(port) as c:
                c.send_raw(struct.pack("<I", length) + b"\x01info")
                assert c.closed_by_server(), f"length {length} left the connection open"
        assert_eq(rpc_call(port, "info"), "OK 0 1.000")

        scenario("with every slot taken a new connection is served and the longest-idle one is closed")
        clients = []
        try:
            def one_more_served():
                # Threads of connections closed a moment ago may still hold their slots; try again then.
                c = RpcClient(port)
                try:
                    c.send("info")
                    if c.recv() == "OK 0 1.000":
                        return c
                except OSError:
                    pass
                c.close()
                return None
            for i in range(64):
                clients.append(framework.wait_until(one_more_served, 30, f"connection {i} served"))
            with RpcClient(port) as extra:
                assert_eq(extra.call("info"), "OK 0 1.000", "the 65th connection")
            assert clients[0].closed_by_server(), "the longest-idle connection was left open"
            assert_eq(clients[1].call("info"), "OK 0 1.000", "the second-longest idle connection")
            clients.pop().close()

            def served():
                with RpcClient(port, timeout=10) as c:
                    c.send("info")
                    return c.recv()
            assert_eq(framework.wait_until(served, 30, "a freed connection slot"), "OK 0 1.000")
        finally:
            for c in clients:
                c.close()


def test_rpc_port_taken():
    with framework.scratch_dir() as d:
        port = framework.free_port(pair=True)
        with socket.socket() as blocker:
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", port + 1))
            blocker.listen(1)
            node = node_util.Node(d, port=port).start()
            scenario("the node logs the bind failure and keeps running without RPC")
            node.wait_for_log(r"\] RPC: cannot bind 127\.0\.0\.1:%d$" % (port + 1))
            assert not node.lines("RPC on"), node.log()
            assert node.running(), "node ended"
            with socket.create_connection(("127.0.0.1", port), timeout=10):
                pass  # the peer port still answers


if __name__ == "__main__":
    framework.main([test_request_syntax_and_info, test_getwork_and_submit, test_getutxos_and_sendtx_errors,
                    test_connection_handling, test_rpc_port_taken])
