"""`cmake --install` into a scratch prefix: exactly the five programs, their manual pages, the README, the service
units and the bash completion, each equal to its source and the programs runnable from there; and the installed
completion offers the commands of the programs' own --help and the wallets of the current folder."""
import os
import subprocess

import framework
from framework import assert_eq, scenario
import install_util


def install_into(prefix):
    install_util.check_output(["cmake", "--install", install_util.build_dir(), "--prefix", prefix])


def test_install_puts_exactly_the_listed_files():
    expected = install_util.installed_files()
    with framework.scratch_dir("kalto-install-") as prefix:
        install_into(prefix)
        scenario("the prefix holds the listed files and nothing else (no tests, benchmarks or tools)")
        assert_eq(install_util.files_under(prefix), sorted(expected), f"files under {prefix}")

        scenario("each page, unit, completion and the README is its source file; each program answers --version")
        for path, source in expected.items():
            full = os.path.join(prefix, path)
            if source is None:
                if not os.access(full, os.X_OK):
                    raise AssertionError(f"{path} is not executable")
                name = os.path.basename(path)
                out = install_util.check_output([full, "--version"], cwd=prefix)
                assert_eq(out, f"{name} {install_util.project_version()}\n", f"{path} --version")
            elif not install_util.same_bytes(full, os.path.join(framework.SOURCE_DIR, source)):
                raise AssertionError(f"{path} differs from {source}")


def complete(prefix, folder, words):
    """What the installed completion offers for the words typed so far (the last one being completed), one per
    entry, completed as bash would: the function the script registers, called with the command's words."""
    program = words[0]
    script = os.path.join(prefix, "share", "bash-completion", "completions", program)
    driver = r'''
source "$1"; shift
registered=$(complete -p "$1") || exit 3
function=${registered#*-F }; function=${function%% *}
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
compopt() { :; }  # only meaningful inside a real completion
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''
    env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.run(["bash", "-c", driver, "complete", script] + words, cwd=folder, env=env,
                          capture_output=True, text=True, timeout=30)
    if proc.returncode != 0 or proc.stderr:
        raise AssertionError(f"completing {words} exited {proc.returncode}:\n{proc.stderr}")
    return [line for line in proc.stdout.split("\n") if line]


def help_commands(prefix, program):
    usage = install_util.check_output([os.path.join(prefix, "bin", program), "--help"])
    return install_util.help_items(program, usage)[0]


def test_completion_offers_commands_and_wallets():
    with framework.scratch_dir("kalto-install-") as prefix, framework.scratch_dir() as folder:
        install_into(prefix)
        for name in ("alice", "bob", "carol x"):
            open(os.path.join(folder, name + ".wallet"), "wb").close()
        os.mkdir(os.path.join(folder, "dir.wallet"))  # a folder is no wallet
        open(os.path.join(folder, "notes.txt"), "w").close()

        scenario("the first word offers every command of --help, and only those starting with what is typed")
        for program, extra in (("kalto-wallet", ["--help", "-h", "--version"]), ("quorix-cli", [])):
            commands = help_commands(prefix, program)
            assert_eq(complete(prefix, folder, [program, ""]), commands + extra, f"{program} <TAB>")
        wallets = ["alice", "bob", "carol\\ x"]
        cases = [
            (["kalto-wallet", "ba"], ["backup", "balance"]),
            (["kalto-wallet", "balance", ""], wallets),
            (["kalto-wallet", "mine", "b"], ["bob"]),
            (["kalto-wallet", "transfer", "alice", ""], wallets),
            (["kalto-wallet", "transfer", "alice", "bob", ""], []),
            (["kalto-wallet", "newwallet", ""], []),
            (["kalto-wallet", "restore", ""], []),
            (["kalto-wallet", "init", ""], ["force"]),
            (["quorix-cli", "-"], ["-rpcport=", "-rpchost=", "-pretty", "--help", "-h", "--version"]),
            (["quorix-cli", "-rpcport=9334", "-pretty", "getb"], ["getblock"]),
            (["quorix-cli", "getblock", ""], []),
        ]
        scenario("wallet names where a command takes an existing wallet; options of quorix-cli before its command")
        for words, expected in cases:
            assert_eq(complete(prefix, folder, words), expected, f"{' '.join(words)}<TAB>")


if __name__ == "__main__":
    framework.main([test_install_puts_exactly_the_listed_files, test_completion_offers_commands_and_wallets])
