# SPDX-License-Identifier: MIT
"""The completion scripts, each loaded in its own shell: the words offered for a command line,
item names from one `kovra list` run of a stand-in kovra, and silence when that run fails."""

import os
import pty
import select
import shlex
import subprocess
import time

import pytest

from conftest import (ATTACHMENTS, FIELD_KEYS, FOLDERS, NAMES, SOURCE_DIR, TRASH, manual_commands,
                      usage_words)

SCRIPTS = SOURCE_DIR / "completions"
SHELLS = ["bash", "zsh", "fish"]


def complete_bash(line, fake, fail=False, hang=False):
    words = line.split()
    if line.endswith(" "):
        words.append("")
    script = (
        f"source {shlex.quote(str(SCRIPTS / 'kovra.bash'))}\n"
        f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
        f"COMP_CWORD={len(words) - 1}\n"
        f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n"
        "_kovra kovra \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                         env=fake.env(fail, hang), cwd=fake.work, timeout=30)
    assert run.returncode == 0, run.stderr
    # bash inserts the words as they stand: undo the quoting to compare with the names.
    return run.stderr, [shlex.split(w)[0] if w else w for w in run.stdout.splitlines() if w]


def complete_fish(line, fake, fail=False, hang=False):
    script = f"source {shlex.quote(str(SCRIPTS / 'kovra.fish'))}; complete -C {shlex.quote(line)}"
    run = subprocess.run(["fish", "--no-config", "-c", script], capture_output=True, text=True,
                         env=fake.env(fail, hang), cwd=fake.work, timeout=30)
    assert run.returncode == 0, run.stderr
    return run.stderr, [w.split("\t")[0] for w in run.stdout.splitlines()]


# Loaded into an interactive zsh on a pseudo-terminal: the completion system runs as it does
# for a person pressing Tab, and compadd prints each word it is given instead of adding it.
ZSH_SETUP = r"""
PS1='' RPS1=''
fpath=({scripts} $fpath)
autoload -Uz compinit && compinit -u -D
bindkey '^I' complete-word
_capture_begin() {{ print -r -- '<<BEGIN>>' }}
_capture_end() {{ print -r -- '<<END>>'; exit }}
compprefuncs=(_capture_begin)
comppostfuncs=(_capture_end)
compadd() {{
  if [[ ${{@[1,(i)(-|--)]}} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return
  fi
  local -a hits
  builtin compadd -A hits "$@"
  (( $#hits )) && print -rl -- ${{hits/#/<<HIT>>}}
}}
print -r -- '<<READY>>'
"""


def complete_zsh(line, fake, fail=False, hang=False):
    setup = fake.work / "setup.zsh"
    setup.write_text(ZSH_SETUP.format(scripts=shlex.quote(str(SCRIPTS))))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(fake.work)
        os.execve("/usr/bin/zsh", ["zsh", "-f", "-i"], fake.env(fail, hang))
    out = b""

    def read_until(marker, deadline):
        nonlocal out
        while marker + b"\r\n" not in out:
            if time.monotonic() > deadline:
                raise AssertionError(f"zsh did not print {marker!r}: {out!r}")
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk

    try:
        deadline = time.monotonic() + 20
        os.write(fd, f"source {shlex.quote(str(setup))}\n".encode())
        read_until(b"<<READY>>", deadline)
        out = b""
        os.write(fd, line.encode() + b"\t")
        read_until(b"<<END>>", deadline)
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
    # The markers may follow the echo of the typed line on the same terminal line.
    text = out.replace(b"\r", b"").decode()
    captured = text.split("<<BEGIN>>\n", 1)[1].split("<<END>>\n", 1)[0].splitlines()
    # compadd hands over the words quoted as they are inserted: undo that to compare.
    hits = [shlex.split(l[len("<<HIT>>"):])[0] for l in captured if l.startswith("<<HIT>>")]
    noise = "\n".join(l for l in captured if not l.startswith("<<HIT>>"))
    return noise, hits


COMPLETE = {"bash": complete_bash, "zsh": complete_zsh, "fish": complete_fish}
COMMANDS = [w for w in manual_commands() if not w.startswith("-")]

CASES = [
    ("kovra se", ["set", "setfield"]),
    ("kovra get gi", ["github-token", "gitlab deploy"]),
    ("kovra get ", NAMES),
    ("kovra env ", NAMES),
    ("kovra rm d", ["db$(touch PWNED)"]),
    ("kovra convert n", ["notes for CI"]),
    ("kovra setfield github-token ", ["password", "username"]),
    ("kovra setfield github-token password ", []),
    ("kovra get github-token --", ["--field", "--attachment", "--offline", "--help"]),
    ("kovra get --attachment tls.key ", NAMES),
    ("kovra set --", ["--file", "--folder", "--help"]),
    ("kovra set --folder abc ", NAMES),
    ("kovra list --", ["--trash", "--folder", "--offline", "--help"]),
    ("kovra rm -", ["--trash", "--help"]),
    ("kovra rm --trash ", NAMES),
    ("kovra unlock --", ["--password", "--keyring", "--help"]),
    ("kovra unlock --password ", []),
    ("kovra restore --", ["--help"]),
    ("kovra set -file env.txt gi", ["github-token", "gitlab deploy"]),
    ("kovra set app-prod ", []),
    ("kovra get --field ", ["password", "username", "notes", "totp", "uri"]),  # no item named yet
    ("kovra get --field password ", NAMES),
    ("kovra get -field notes gi", ["github-token", "gitlab deploy"]),
    ("kovra get github-token --field password --", ["--field", "--attachment", "--offline", "--help"]),
    ("kovra rm --", ["--trash", "--help"]),
    ("kovra rm -- ", NAMES),
    ("kovra status --", ["--help"]),
    ("kovra set app-prod --", []),
    ("kovra set -- -", []),
    ("kovra login --", ["--server", "--email", "--password", "--keyring", "--accept-weaker-kdf", "--cache",
                        "--help"]),
    ("kovra login --keyring ", []),
    ("kovra status -", ["-v", "--help"]),
    ("kovra list --offline ", []),
    ("kovra env --offline ", NAMES),
    ("kovra login --server ", []),
    ("kovra login --accept-weaker-kdf --", ["--server", "--email", "--password", "--keyring", "--accept-weaker-kdf", "--cache", "--help"]),
    ("kovra status ", []),
    ("kovra list ", []),
    ("kovra list --", ["--trash", "--folder", "--offline", "--help"]),
    ("kovra list api --", ["--trash", "--folder", "--offline", "--help"]),
    ("kovra run ", NAMES),
    ("kovra run gi", ["github-token", "gitlab deploy"]),
    ("kovra run github-token gi", ["github-token", "gitlab deploy"]),
    ("kovra run -", ["--allow", "--env-file", "--mask", "--offline", "--help"]),
    ("kovra run --allow ", []),
    ("kovra run --allow PERL5OPT gi", ["github-token", "gitlab deploy"]),
    ("kovra run -allow=GIT_DIR --allow PERL5OPT --", ["--allow", "--env-file", "--mask", "--offline", "--help"]),
    ("kovra run --allow PERL5OPT github-token -- kovr", ["kovra"]),
    ("kovra run --allow PERL5OPT -- ", NAMES),
    ("kovra env -", ["--allow", "--offline", "--help"]),
    ("kovra env --allow ", []),
    ("kovra env --allow EDITOR ", NAMES),
    ("kovra run --mask gi", ["github-token", "gitlab deploy"]),
    ("kovra run --env-file x.env gi", ["github-token", "gitlab deploy"]),
    ("kovra run --env-file x.env -- kovr", ["kovra"]),
    ("kovra inject -", ["-i", "-o", "--offline", "--help"]),
    ("kovra credential ", ["get", "store", "erase"]),
    ("kovra credential get ", []),
    ("kovra run -- ", NAMES),
    ("kovra run github-token -- kovr", ["kovra"]),
]


@pytest.mark.parametrize("shell", SHELLS)
def test_command_words_are_those_of_the_manual(shell, fake_kovra):
    noise, words = COMPLETE[shell]("kovra ", fake_kovra)
    assert sorted(words) == sorted(COMMANDS)
    assert noise == ""
    assert fake_kovra.run_log() == [], "completing a command word runs no kovra"


@pytest.mark.parametrize("shell", SHELLS)
def test_every_usage_word_is_offered(shell, fake_kovra):
    _, words = COMPLETE[shell]("kovra ", fake_kovra)
    _, options = COMPLETE[shell]("kovra -", fake_kovra)
    missing = [w for w in usage_words() if w not in words + options]
    assert missing == [], f"usage words the {shell} completion does not offer: {missing}"


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("line,expected", CASES)
def test_offered_words(shell, line, expected, fake_kovra):
    noise, words = COMPLETE[shell](line, fake_kovra)
    assert sorted(words) == sorted(expected)
    assert noise == ""
    lists = [r for r in fake_kovra.run_log()]
    assert lists == (["list"] if expected == NAMES or set(expected) <= set(NAMES) and expected else []), \
        "item names come from exactly one `kovra list` run, and only where a name is expected"
    assert not (fake_kovra.work / "PWNED").exists(), "an item name was evaluated by the shell"


# Names that come from a run other than `kovra list`: (line, words, the run), per shell.
GATHERED = [
    ("kovra restore ", TRASH, "list --trash"),
    ("kovra restore o", ["old token"], "list --trash"),
    ("kovra get github-token --field ", FIELD_KEYS, "get -- github-token"),
    ("kovra get github-token --field c", ["cardholderName"], "get -- github-token"),
    ("kovra get -field A github-token -field ", FIELD_KEYS, "get -- github-token"),
    ("kovra get github-token --field num", ["number"], "get -- github-token"),
    ("kovra get github-token --attachment ", ATTACHMENTS, "get -- github-token"),
    ("kovra get github-token --attachment n", ['notes "2".txt'], "get -- github-token"),
    ("kovra get missing --field ", ["password", "username", "notes", "totp", "uri"], "get -- missing"),
    ("kovra set --folder ", FOLDERS, "folders"),
    ("kovra set -folder H", ["Home stuff"], "folders"),
    ("kovra list --folder ", FOLDERS, "folders"),
]
# The --field=KEY form, in the shells that complete it.
JOINED = [
    ("kovra get github-token --field=", [f"--field={k}" for k in FIELD_KEYS], "get -- github-token"),
    ("kovra get github-token --field=ca", ["--field=cardholderName"], "get -- github-token"),
    ("kovra get github-token --attachment=t", ["--attachment=tls.key"], "get -- github-token"),
]


def gathered_cases():
    for shell in SHELLS:
        for case in GATHERED + (JOINED if shell != "zsh" else []):
            yield pytest.param(shell, *case, id=f"{shell}-{case[0]}")


@pytest.mark.parametrize("shell,line,expected,ran", gathered_cases())
def test_gathered_words(shell, line, expected, ran, fake_kovra):
    noise, words = COMPLETE[shell](line, fake_kovra)
    assert sorted(words) == sorted(expected)
    assert noise == ""
    assert fake_kovra.run_log() == [ran], "one run gathers the names"
    assert not (fake_kovra.work / "PWNED").exists(), "a name was evaluated by the shell"


# A server that does not answer must not hold the shell: each run is stopped after 2 seconds.
@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("line", ["kovra get ", "kovra get github-token --field ",
                                  "kovra set --folder ", "kovra restore "])
def test_a_run_that_hangs_is_given_up(shell, line, fake_kovra):
    noise, words = COMPLETE[shell](line, fake_kovra, hang=True)
    assert set(words) <= {"password", "username", "notes", "totp", "uri"}
    assert noise == ""
    assert fake_kovra.run_log()[-1] == "killed"


def test_version_short_option_is_offered(fake_kovra):
    for shell in SHELLS:
        _, words = COMPLETE[shell]("kovra -", fake_kovra)
        assert sorted(words) == ["--version", "-V"], shell


@pytest.mark.parametrize("shell", SHELLS)
def test_failing_list_completes_nothing_silently(shell, fake_kovra):
    noise, words = COMPLETE[shell]("kovra get ", fake_kovra, fail=True)
    assert words == []
    assert noise == ""
    assert fake_kovra.run_log() == ["list"]


@pytest.mark.parametrize("line", ["kovra set --file pro", "kovra run --env-file pro", "kovra inject -i pro",
                                  "kovra inject -o pro"])
def test_file_options_complete_files(fake_kovra, line):
    (fake_kovra.work / "prod.env").write_text("A=1\n")
    for shell in SHELLS:
        _, words = COMPLETE[shell](line, fake_kovra)
        assert words == ["prod.env"], shell
