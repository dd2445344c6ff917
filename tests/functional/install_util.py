"""What an install of Kalto holds, shared by the install, package and page tests: the build folder they install
from, the files, and the reader of the programs' --help texts.

The tests install from the build folder the programs were built in (the parent of KALTO_BIN_DIR) and never build:
an install or a package reuses what ctest is testing.
"""
import os
import re
import shutil
import subprocess

import framework

PROGRAMS = ["quorixd", "kalto-wallet", "quorix-miner", "quorix-cli", "kalto-explorer"]
COMPLETED = ["kalto-wallet", "quorix-cli"]
UNITS = ["quorixd.service", "kalto-explorer.service"]
# Every program answers these, whether its usage says so or not.
ALWAYS_OPTIONS = ["--help", "-h", "--version"]


def build_dir():
    path = os.path.dirname(os.path.abspath(framework.BIN_DIR))
    if not os.path.exists(os.path.join(path, "CMakeCache.txt")):
        raise AssertionError(f"{path} is no build folder (no CMakeCache.txt); set KALTO_BIN_DIR to its bin folder")
    return path


def project_version():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def installed_files():
    """Every file a plain install puts under its prefix, relative to it, with the source file it must equal (None
    for the programs)."""
    files = {f"bin/{p}": None for p in PROGRAMS}
    files.update({f"share/man/man1/{p}.1": f"docs/man/{p}.1" for p in PROGRAMS})
    files["share/doc/kalto/README.md"] = "README.md"
    files.update({f"share/doc/kalto/{u}": f"contrib/systemd/{u}" for u in UNITS})
    files.update({f"share/bash-completion/completions/{c}": f"contrib/bash-completion/{c}" for c in COMPLETED})
    return files


def files_under(root):
    """The files and links under root, relative to it, sorted."""
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(found)


def tool(name):
    """The path of a system tool, or None when this machine lacks it (scripts/setup.sh test installs them)."""
    return shutil.which(name)


def check_output(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    if proc.returncode != 0:
        raise AssertionError(f"{args} exited {proc.returncode}:\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def help_items(program, usage):
    """(commands, options, arguments) that a --help text lists: command lines of the form "  <program> <command>",
    or the indented lines under a "commands:" heading; every -option and --option; the names in <...> and [...]."""
    commands = re.findall(rf"^\s+{re.escape(program)}\s+([a-z][\w-]*)", usage, re.M)
    block = re.search(r"^commands:\n((?:[ \t]+\S.*\n?)*)", usage, re.M)
    if block:
        commands += re.findall(r"^\s+([a-z][\w-]*)", block.group(1), re.M)
    options = re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", usage)
    arguments = [angle or square for angle, square in re.findall(r"<([^<>]+)>|\[([^\[\]]+)\]", usage)]
    arguments = [a for a in arguments if not a.startswith("-")]
    return list(dict.fromkeys(commands)), list(dict.fromkeys(options + ALWAYS_OPTIONS)), list(dict.fromkeys(arguments))
