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

from conftest import NAMES, SOURCE_DIR, manual_commands, usage_words

SCRIPTS = SOURCE_DIR / "completions"
SHELLS = ["bash", "zsh", "fish"]


def complete_bash(line, fake, fail=False):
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
                         env=fake.env(fail), cwd=fake.work, timeout=30)
    assert run.returncode == 0, run.stderr
    # bash inserts the words as they stand: undo the quoting to compare with the names.
    return run.stderr, [shlex.split(w)[0] if w else w for w in run.stdout.splitlines() if w]


def complete_fish(line, fake, fail=False):
    script = f"source {shlex.quote(str(SCRIPTS / 'kovra.fish'))}; complete -C {shlex.quote(line)}"
    run = subprocess.run(["fish", "--no-config", "-c", script], capture_output=True, text=True,
                         env=fake.env(fail), cwd=fake.work, timeout=30)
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


def complete_zsh(line, fake, fail=False):
    setup = fake.work / "setup.zsh"
    setup.write_text(ZSH_SETUP.format(scripts=shlex.quote(str(SCRIPTS))))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(fake.work)
        os.execve("/usr/bin/zsh", ["zsh", "-f", "-i"], fake.env(fail))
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
    ("kovra rm -", ["--help"]),
    ("kovra convert n", ["notes for CI"]),
    ("kovra setfield github-token ", ["password", "username"]),
    ("kovra setfield github-token password ", []),
    ("kovra get github-token --", ["--field", "--attachment", "--offline", "--help"]),
    # An attachment's name would take a sync of the whole vault: nothing is offered.
    ("kovra get certs --attachment ", []),
    ("kovra get --attachment tls.key ", NAMES),
    ("kovra get github-token --field ", ["password", "username", "notes", "totp"]),
    ("kovra set --", ["--file", "--folder", "--help"]),
    ("kovra set --folder abc ", NAMES),
    ("kovra set -file env.txt gi", ["github-token", "gitlab deploy"]),
    ("kovra set app-prod ", []),
    ("kovra get --field ", ["password", "username", "notes", "totp"]),
    ("kovra get --field password ", NAMES),
    ("kovra get -field notes gi", ["github-token", "gitlab deploy"]),
    ("kovra get github-token --field password --", ["--field", "--attachment", "--offline", "--help"]),
    ("kovra rm --", ["--help"]),
    ("kovra rm -- ", NAMES),
    ("kovra status --", ["--help"]),
    ("kovra set app-prod --", []),
    ("kovra set -- -", []),
    ("kovra login --", ["--server", "--email", "--password", "--cache", "--help"]),
    ("kovra list --", ["--offline", "--help"]),
    ("kovra list --offline ", []),
    ("kovra env --offline ", NAMES),
    ("kovra login --server ", []),
    ("kovra status ", []),
    ("kovra list ", []),
    ("kovra run ", NAMES),
    ("kovra run gi", ["github-token", "gitlab deploy"]),
    ("kovra run github-token gi", ["github-token", "gitlab deploy"]),
    ("kovra run -", ["--offline", "--help"]),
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


@pytest.mark.parametrize("shell", SHELLS)
def test_failing_list_completes_nothing_silently(shell, fake_kovra):
    noise, words = COMPLETE[shell]("kovra get ", fake_kovra, fail=True)
    assert words == []
    assert noise == ""
    assert fake_kovra.run_log() == ["list"]


def test_file_option_of_set_completes_files(fake_kovra):
    (fake_kovra.work / "prod.env").write_text("A=1\n")
    for shell in SHELLS:
        _, words = COMPLETE[shell]("kovra set --file pro", fake_kovra)
        assert words == ["prod.env"], shell
