"""The Debian package `cpack -G DEB` makes from the build folder: its files and their modes, its dependencies (every
library a program links, and adduser), its maintainer scripts; unpacked into a scratch root, its programs run, and
`systemd-analyze` accepts both service units and finds them hardened. Tools this machine lacks are named and their
checks left out."""
import glob
import os
import re
import stat
import subprocess

import framework
from framework import assert_eq, scenario
import install_util

# The package puts a plain install under /usr, and the units where systemd reads them as well.
PACKAGE_FILES = sorted(["usr/" + path for path in install_util.installed_files()] +
                       [f"usr/lib/systemd/system/{u}" for u in install_util.UNITS])
# systemd-analyze security rates a unit's exposure from 0 to 100 (shown as 0.0 to 10.0); both units stay below 2.0.
EXPOSURE_LIMIT = 20


def build_package(out):
    install_util.check_output(["cpack", "-G", "DEB", "-B", out, "--config",
                               os.path.join(install_util.build_dir(), "CPackConfig.cmake")])
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert_eq(len(debs), 1, f"packages made in {out}: {debs}")
    return debs[0]


def listed_contents(deb):
    """{path: (mode string, owner/group)} for every file and link `dpkg-deb -c` lists, paths without the leading ./"""
    contents = {}
    for line in install_util.check_output(["dpkg-deb", "-c", deb]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            contents[path.removeprefix("./").split(" -> ")[0]] = (mode, owner)
    return contents


def package_of_library(path):
    """The Debian package a shared library file belongs to. dpkg knows a file by the path its package gave, which on
    a merged /usr system may be the /lib one or the /usr/lib one of the same file."""
    paths = [path, os.path.realpath(path)]
    paths += [p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p for p in paths]
    for candidate in paths:
        proc = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True, timeout=60)
        if proc.returncode == 0:
            return proc.stdout.split(":")[0].strip()
    raise AssertionError(f"no package holds {path} (looked for {paths})")


def linked_packages(program):
    """The packages of the shared libraries the program itself names (not those they pull in)."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", install_util.check_output(["readelf", "-d", program]))
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", install_util.check_output(["ldd", program]), re.M))
    return {package_of_library(resolved[lib]) for lib in needed}


def dependency_names(depends):
    return {re.sub(r"\s*\(.*\)", "", alt).strip() for part in depends.split(",") for alt in part.split("|")}


def run_maintainer_script(script, args, user_exists):
    """Runs a maintainer script with adduser, install, getent and systemctl replaced by stubs that log their
    arguments; returns the log."""
    with framework.scratch_dir("kalto-stubs-") as stubs:
        log = os.path.join(stubs, "calls.log")
        for name in ("adduser", "install", "systemctl"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{log}"\n')
        with open(os.path.join(stubs, "getent"), "w") as f:
            f.write(f"#!/bin/sh\nexit {0 if user_exists else 2}\n")
        for name in os.listdir(stubs):
            os.chmod(os.path.join(stubs, name), 0o755)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""))
        proc = subprocess.run(["sh", script] + args, env=env, capture_output=True, text=True, timeout=30)
        if proc.returncode != 0:
            raise AssertionError(f"{script} {args} exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
        return open(log).read().splitlines() if os.path.exists(log) else []


def test_package():
    if not install_util.tool("dpkg-deb"):
        print("dpkg-deb is not installed: no package was built (scripts/setup.sh test installs dpkg-dev)")
        return
    version = install_util.project_version()
    with framework.scratch_dir("kalto-package-") as out:
        scenario("cpack -G DEB makes one package from the build folder")
        deb = build_package(out)
        fields = dict(re.findall(r"^(\S+): (.*)$", install_util.check_output(["dpkg-deb", "-f", deb]), re.M))
        arch = install_util.check_output(["dpkg", "--print-architecture"]).strip()
        assert_eq((fields["Package"], fields["Version"], fields["Architecture"]), ("kalto", version, arch),
                  "package, version and architecture")
        assert_eq(os.path.basename(deb), f"kalto_{version}_{arch}.deb", "file name")

        scenario("the package holds the install's files under /usr and the units in /usr/lib/systemd/system")
        contents = listed_contents(deb)
        assert_eq(sorted(contents), PACKAGE_FILES, "files in the package")
        for path, (mode, owner) in contents.items():
            wanted = "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"
            assert_eq((mode, owner), (wanted, "root/root"), f"mode and owner of {path}")

        scenario("it depends on adduser and on the package of every library a program links")
        depends = dependency_names(fields["Depends"])
        wanted = {"adduser"}
        for program in install_util.PROGRAMS:
            wanted |= linked_packages(os.path.join(framework.BIN_DIR, program))
        missing = wanted - depends
        if missing:
            raise AssertionError(f"Depends: {fields['Depends']}\nlacks {sorted(missing)}")

        with framework.scratch_dir("kalto-root-") as root:
            scenario("unpacked into a scratch root, every program runs and answers --version")
            install_util.check_output(["dpkg-deb", "-x", deb, root])
            for program in install_util.PROGRAMS:
                out_text = install_util.check_output([os.path.join(root, "usr", "bin", program), "--version"])
                assert_eq(out_text, f"{program} {version}\n", f"{program} --version from the package")
            check_units(root)

            scenario("the maintainer scripts are executable; postinst makes the service user only when missing")
            install_util.check_output(["dpkg-deb", "-e", deb, os.path.join(root, "DEBIAN")])
            for script in ("postinst", "prerm", "postrm"):
                mode = stat.S_IMODE(os.stat(os.path.join(root, "DEBIAN", script)).st_mode)
                assert_eq(oct(mode), oct(0o755), f"mode of {script}")
            postinst = os.path.join(root, "DEBIAN", "postinst")
            calls = run_maintainer_script(postinst, ["configure", ""], user_exists=False)
            adduser = "adduser --system --group --home /var/lib/quorixd --no-create-home --quiet quorix"
            if adduser not in calls:
                raise AssertionError(f"postinst on a fresh system ran {calls}, not {adduser!r}")
            calls = run_maintainer_script(postinst, ["configure", "0.0.9"], user_exists=True)
            if any(call.startswith("adduser") for call in calls):
                raise AssertionError(f"postinst with the user present ran {calls}")


# What every unit must keep, whatever else changes in it: its own folder, no root, a restart on failure, a stop by
# SIGTERM and the hardening the exposure score alone would not hold in place.
REQUIRED_SETTINGS = [
    ("quorixd.service", ["User=quorix", "StateDirectory=quorixd", "WorkingDirectory=/var/lib/quorixd"]),
    ("kalto-explorer.service", ["DynamicUser=yes", "StateDirectory=kalto-explorer",
                                "WorkingDirectory=/var/lib/kalto-explorer"]),
]
COMMON_SETTINGS = ["Restart=on-failure", "KillSignal=SIGTERM", "NoNewPrivileges=yes", "ProtectSystem=strict",
                   "PrivateTmp=yes", "CapabilityBoundingSet="]


def check_units(root):
    """The settings every unit must keep; then systemd-analyze verify on both units as packaged, their program looked
    up in the scratch root instead of the system's folders and their manual page in its man folder; then their
    exposure."""
    scenario("each unit has its folder, its user, a restart on failure, a stop by SIGTERM and the key hardening")
    for unit, settings in REQUIRED_SETTINGS:
        with open(os.path.join(root, "usr", "lib", "systemd", "system", unit)) as f:
            lines = set(f.read().splitlines())
        missing = [s for s in settings + COMMON_SETTINGS if s not in lines]
        if missing:
            raise AssertionError(f"{unit} lacks {missing}")
        if not any(line.startswith("RestrictAddressFamilies=AF_") for line in lines):
            raise AssertionError(f"{unit} does not restrict its address families")
    analyze = install_util.tool("systemd-analyze")
    if not analyze:
        print("systemd-analyze is not installed: the service units were not verified (scripts/setup.sh test "
              "installs systemd)")
        return
    scenario("systemd-analyze verify accepts both units, and rates each below the exposure limit")
    env = dict(os.environ, MANPATH=os.path.join(root, "usr", "share", "man"))
    with framework.scratch_dir("kalto-units-") as units:
        for unit in install_util.UNITS:
            with open(os.path.join(root, "usr", "lib", "systemd", "system", unit)) as f:
                text = f.read()
            text, count = re.subn(r"^ExecStart=([a-z-]+)", lambda m: f"ExecStart={root}/usr/bin/{m.group(1)}",
                                  text, flags=re.M)
            assert_eq(count, 1, f"ExecStart lines of {unit}")
            with open(os.path.join(units, unit), "w") as f:
                f.write(text)
        paths = [os.path.join(units, u) for u in install_util.UNITS]
        # verify opens each Documentation= page with man; without man it can only be told not to.
        man = [] if install_util.tool("man") else ["--man=no"]
        proc = subprocess.run([analyze, "verify"] + man + paths, env=env, capture_output=True, text=True,
                              timeout=120)
        if proc.returncode != 0 or proc.stderr.strip():
            raise AssertionError(f"systemd-analyze verify exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
        for path in paths:
            proc = subprocess.run([analyze, "security", "--offline=yes", f"--threshold={EXPOSURE_LIMIT}", path],
                                  capture_output=True, text=True, timeout=120)
            if proc.returncode != 0:
                raise AssertionError(f"{os.path.basename(path)} is exposed above {EXPOSURE_LIMIT / 10}:\n"
                                     f"{proc.stdout}{proc.stderr}")


if __name__ == "__main__":
    framework.main([test_package])
