"""kalto-explorer in a real browser: headless Chromium loads the home page (its DOM and a screenshot), a block page
(its DOM) and the network page with a second node connected (its DOM and a screenshot). Three browser runs, each
with a fresh profile; scripts/test.sh installs chromium when it is missing."""
import os
import shutil
import signal
import struct
import subprocess
import zlib

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util
from test_explorer import Explorer, q

BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,1000"]


def browser():
    path = shutil.which("chromium")
    if path is None:
        raise AssertionError("chromium not found (scripts/test.sh installs it)")
    return path


def chromium(folder, url, *extra):
    """The rendered DOM of url from one browser run in a fresh profile; the browser's whole process group is
    stopped when the run ends."""
    profile = os.path.join(folder, "profile-%d" % len(os.listdir(folder)))
    os.makedirs(profile)
    proc = framework.spawn([browser()] + BROWSER_FLAGS + [f"--user-data-dir={profile}"] + list(extra) + [url],
                           folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        dom, _ = proc.communicate(timeout=120)
    finally:
        framework.stop_process(proc)
        # Helpers the browser started may outlive it in its process group.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert_eq(proc.returncode, 0, f"chromium on {url}")
    return dom


def png_colours(path, enough):
    """Distinct pixel colours of an 8-bit RGB or RGBA PNG, read row by row until `enough` are seen."""
    with open(path, "rb") as f:
        data = f.read()
    assert_eq(data[:8], b"\x89PNG\r\n\x1a\n", "PNG signature")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and colour_type in (2, 6) and interlace == 0, header
    bpp = 3 if colour_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    colours = set()
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = prev[i]
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                corner = prev[i - bpp] if i >= bpp else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        colours.update(bytes(row[i:i + bpp]) for i in range(0, stride, bpp))
        if len(colours) >= enough:
            break
        prev = row
    return colours


def test_browser():
    with framework.scratch_dir() as d:
        node = node_util.Node(os.path.join(d, "node"))
        node_util.make_fixture_chain(node.path("chain.dat"), 8)
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        explorer = Explorer(d, node.rpc_port)
        browsing = os.path.join(d, "browser")
        os.makedirs(browsing)

        scenario("home page: the rendered DOM holds the figures, the block table and both charts; a screenshot")
        info = q(node, "chaininfo")
        shot = os.path.join(d, "home.png")
        dom = chromium(browsing, explorer.url + "/", "--dump-dom", f"--screenshot={shot}")
        for text in ("<title>Home - Kalto explorer</title>", "Chain overview", info["tip"], info["net"],
                     f'href="/block/{info["tip"]}"', "%.3f" % info["difficulty"]):
            assert text in dom, f"{text!r} not in the home page's DOM"
        assert_eq(dom.count("<svg"), 3, "charts")
        assert_eq(dom.count("<polyline"), 3, "chart lines")
        assert "Network hash rate (hashes/s), last 7 blocks" in dom, "the hash-rate chart spans blocks 2 to 8"
        assert 'href="/network"' in dom, "the home page links to the network page"
        assert_eq(dom.count('href="/block/'), 2 * (info["height"] + 1) + 1, "table rows link height and id")
        assert "<script" not in dom
        colours = png_colours(shot, enough=8)
        assert len(colours) >= 8, f"the screenshot is nearly blank: {len(colours)} colours"

        scenario("block page: the rendered DOM shows the block and its transaction")
        block = q(node, "getblock 5")
        dom = chromium(browsing, explorer.url + f"/block/{block['hash']}", "--dump-dom")
        for text in ("<title>Block 5 - Kalto explorer</title>", block["hash"], block["merkle"],
                     f'href="/tx/{block["txs"][0]["txid"]}"', f'href="/block/{block["prev"]}"'):
            assert text in dom, f"{text!r} not in the block page's DOM"

        scenario("network page: a second node's connection in the peers table, the sync state; a screenshot")
        other = node_util.Node(os.path.join(d, "other"), peers=node.address).start()
        other.wait_for_height(8)
        framework.wait_until(lambda: [p for p in q(node, "getpeerinfo") if p["rtt_ms"] is not None], 30,
                             "the second node's measured connection")
        shot = os.path.join(d, "network.png")
        page = {}

        def network_page_at_a_steady_moment():
            # The node may also dial the second node's advertised address (a connection that reached us does not
            # stop our own dial), so the table holds one or two rows; the page is compared with the peers the node
            # listed just before and just after it.
            before = q(node, "getpeerinfo")
            page["dom"] = chromium(browsing, explorer.url + "/network", "--dump-dom", f"--screenshot={shot}")
            page["info"] = q(node, "getnetworkinfo")
            page["peers"] = q(node, "getpeerinfo")
            return [p["id"] for p in before] == [p["id"] for p in page["peers"]]

        framework.wait_until(network_page_at_a_steady_moment, 30, "a network page between two equal peer lists")
        dom, info, peers = page["dom"], page["info"], page["peers"]
        peer = [p for p in peers if p["direction"] == "inbound"][0]
        for text in ("<title>Network - Kalto explorer</title>", f"Peers ({len(peers)})", peer["addr"], "inbound",
                     f"(listens on {other.address})", f"{info['connections']} <span", "in step with its peers",
                     'class="progress done"', "width:100.0%", "8 of 8"):
            assert text in dom, f"{text!r} not in the network page's DOM"
        assert "<script" not in dom
        colours = png_colours(shot, enough=8)
        assert len(colours) >= 8, f"the screenshot is nearly blank: {len(colours)} colours"


if __name__ == "__main__":
    framework.main([test_browser])
