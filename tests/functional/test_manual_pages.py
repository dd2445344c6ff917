"""The manual pages in docs/man: each names, as an entry of its own, every command and option its program's --help
lists, and shows every argument the usage names; each has the sections a manual page needs; and groff and man
render each without a warning."""
import os
import re
import shlex
import subprocess

import framework
from framework import scenario
import install_util

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES",
            "SEE ALSO"]


def page_path(program):
    return os.path.join(framework.SOURCE_DIR, "docs", "man", program + ".1")


ESCAPES = [(r"\\f(\[[^\]]*\]|\(..|.)", ""), (r"\\\(aq", "'"), (r"\\\(dq", '"'), (r"\\[c&]", ""), (r"\\-", "-"),
           (r"\\e", r"\\")]


def plain(text):
    for pattern, replacement in ESCAPES:
        text = re.sub(pattern, replacement, text)
    return text


def macro_text(line):
    """The text a line puts on the page: a font macro's arguments joined as groff joins them (.B and .I with
    blanks, the alternating ones such as .BI without), plain text as it stands, other requests nothing."""
    if not line.startswith("."):
        return plain(line)
    name, _, rest = line[1:].partition(" ")
    try:
        args = shlex.split(rest.replace("\\", "\\\\"))
    except ValueError:
        args = rest.split()
    if name in ("B", "I", "SM", "SB"):
        return plain(" ".join(args))
    if re.fullmatch(r"[BIR]{2}", name):
        return plain("".join(args))
    return ""


def read_page(program):
    """(section names, entry tags, the page's text): a tag is the line after .TP as it shows on the page."""
    with open(page_path(program)) as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith('.\\"')]
    sections = [plain(line[4:]).strip('"') for line in lines if line.startswith(".SH ")]
    tags = [macro_text(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line == ".TP"]
    return sections, tags, "\n".join(macro_text(line) for line in lines)


def names_entry(tags, word, option=False):
    """True when an entry's tag names word: as its first word, or, for an option, as any of its words (an option
    that takes a value, -port=M, names -port)."""
    for tag in tags:
        words = re.split(r"[\s,|]+", tag.strip())
        candidates = words if option else words[:1]
        if any(w == word or (option and w.startswith(word + "=")) for w in candidates):
            return True
    return False


def test_each_page_names_what_help_lists():
    missing = []
    for program in install_util.PROGRAMS:
        scenario(f"{program}: every command, option and argument of --help is in docs/man/{program}.1")
        proc = framework.run([program, "--help"], cwd=framework.SOURCE_DIR, timeout=10)
        if proc.returncode != 0 or not proc.stdout:
            raise AssertionError(f"{program} --help exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
        commands, options, arguments = install_util.help_items(program, proc.stdout)
        sections, tags, text = read_page(program)
        page = f"docs/man/{program}.1"
        missing += [f"{page} lacks an entry for the command {c!r} that `{program} --help` lists"
                    for c in commands if not names_entry(tags, c)]
        missing += [f"{page} lacks an entry for the option {o!r} that `{program} --help` lists"
                    for o in options if not names_entry(tags, o, option=True)]
        missing += [f"{page} never shows the argument {a!r} that `{program} --help` names"
                    for a in arguments if a not in text]
        needed = SECTIONS + (["COMMANDS"] if commands else [])
        missing += [f"{page} has no {s} section" for s in needed if s not in sections]
    if missing:
        raise AssertionError("\n".join(missing))


def test_help_items_are_read_from_usage_texts():
    scenario("the reader finds commands in both usage layouts, options with and without a value, and arguments")
    wallet = "Kalto wallet\n  kalto-wallet init [force]\n  kalto-wallet backup    <name>   (show the 24-word phrase)\n"
    cli = ("usage: quorix-cli [-rpcport=N] [-pretty] <command> [argument]\nSends one request\ncommands:\n"
           "  getwork <address>      a template\n  info                   the height\nexit status: 0\n")
    cases = [
        ("kalto-wallet", wallet, ["init", "backup"], ["--help", "-h", "--version"], ["force", "name"]),
        ("quorix-cli", cli, ["getwork", "info"], ["-rpcport", "-pretty", "--help", "-h", "--version"],
         ["command", "argument", "address"]),
    ]
    for program, usage, commands, options, arguments in cases:
        framework.assert_eq(install_util.help_items(program, usage), (commands, options, arguments), program)
    tags = ["getwork address", "--help, -h", "-rpcport=N", "dashboard or watch"]
    for word, option, expected in (("getwork", False, True), ("address", False, False), ("-h", True, True),
                                   ("-rpcport", True, True), ("-rpc", True, False), ("watch", False, False)):
        framework.assert_eq(names_entry(tags, word, option), expected, f"names_entry {word}")


def test_pages_render_without_warnings():
    groff = install_util.tool("groff")
    man = install_util.tool("man")
    if not groff and not man:
        print("groff and man are not installed: the pages were not rendered (scripts/setup.sh test installs them)")
        return
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for program in install_util.PROGRAMS:
        scenario(f"{program}.1 renders without a warning")
        page = page_path(program)
        # -ww: every warning there is; -wall would let an undefined macro pass.
        runs = []
        if groff:
            runs.append([groff, "-man", "-Tutf8", "-ww", page])
        if man:
            runs.append([man, "--warnings=w", "-l", page])
        for args in runs:
            proc = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
            if proc.returncode != 0 or proc.stderr:
                raise AssertionError(f"{' '.join(args)} exited {proc.returncode}:\n{proc.stderr}")
            if not re.search(rf"^\s+{re.escape(program)} [-\u2010\u2212] \S", proc.stdout, re.M):
                raise AssertionError(f"{' '.join(args)} shows no NAME line for {program}:\n{proc.stdout[:500]}")


if __name__ == "__main__":
    framework.main([test_each_page_names_what_help_lists, test_help_items_are_read_from_usage_texts,
                    test_pages_render_without_warnings])
