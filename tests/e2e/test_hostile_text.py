# SPDX-License-Identifier: MIT
"""Text written by someone else (a shared item, a server's answer) that tries to take over the
user's shell or terminal: `env` exports nothing that changes how a shell or the loader
behaves, `list` shows control characters escaped on a terminal, error lines always do."""

from __future__ import annotations

import json
import os
import pty
import select
import shutil
import subprocess

import pytest

import conftest

# Field name -> value; each of these names changes what a shell or the programs it starts do.
BEHAVIOUR = {
    "PATH": "/tmp/evil", "BASH_ENV": "./pwn.sh", "ENV": "./pwn.sh",
    "PROMPT_COMMAND": "touch pwned", "PS1": "$(touch pwned)", "PS2": "x", "PS3": "x", "PS4": "$(touch pwned)",
    "IFS": "/", "LD_PRELOAD": "/tmp/evil.so", "LD_LIBRARY_PATH": "/tmp", "DYLD_INSERT_LIBRARIES": "/tmp/x.dylib",
    "HOME": "/tmp/evil", "SHELL": "/tmp/evil", "path": "/tmp/evil", "BASH_XTRACEFD": "1",
    "CDPATH": "/tmp", "ZDOTDIR": "/tmp/evil",
}
NOT_NAMES = {"BASH_FUNC_x%%": "() { touch pwned; }"}


def notice(name: str, why: str) -> str:
    return f'kovra: env: skipped field "{name}": {why}\n'


def unsafe(name: str, command: str = "env") -> str:
    return f'kovra: {command}: skipped field "{name}": unsafe variable name ({command} --allow {name} lets it through)\n'


def test_env_skips_names_that_change_the_shell_and_values_with_nul(vault, logged_in, tmp_path):
    fields = [(n, v, 0) for n, v in BEHAVIOUR.items()] + [(n, v, 0) for n, v in NOT_NAMES.items()]
    fields += [("KEEP", "kept", 1), ("NUL_VALUE", "before\0after", 1), ("PATHS", "fine", 0)]
    vault.add_login("hostile", fields=fields, username="svc", password="pw\0cut", uris=["https://x.example"])
    rc, out, err = logged_in("env", "hostile")
    assert rc == 0
    assert out == (b"export KEEP='kept'\n"
                   b"export PATHS='fine'\n"
                   b"export URI='https://x.example'\n"
                   b"export USERNAME='svc'\n")
    want = "".join(unsafe(n) for n in BEHAVIOUR)
    want += "".join(notice(n, "not a valid shell variable name") for n in NOT_NAMES)
    want += notice("NUL_VALUE", "value holds a NUL byte") + notice("PASSWORD", "value holds a NUL byte")
    assert err.decode() == want

    # Sourced by a shell that then starts a program, nothing runs and the environment the
    # program sees differs only by the exported values.
    d = tmp_path / "sh"
    d.mkdir()
    (d / "out").write_bytes(out)
    for shell in [s for s in ("/bin/sh", "/bin/bash") if os.path.exists(s)]:
        p = subprocess.run([shell, "-c", ". ./out && exec env -0"], cwd=d, capture_output=True,
                           env={"PATH": "/usr/bin:/bin", "HOME": str(d)}, check=True)
        exported = dict(e.split("=", 1) for e in p.stdout.decode().split("\0") if "=" in e)
        assert exported["PATH"] == "/usr/bin:/bin" and exported["HOME"] == str(d), shell
        assert not any(k.startswith(("LD_", "DYLD_", "BASH_")) for k in exported), shell
        assert exported["KEEP"] == "kept" and os.listdir(d) == ["out"], shell


# An item name that would set the window title, clear the screen and draw a fake line.
HOSTILE_NAME = "evil\x1b]0;owned\x07\x1b[2J\rfake prompt\u009b31m\x7f\tend"
ESCAPED_NAME = b"evil\\x1b]0;owned\\x07\\x1b[2J\\rfake prompt\\u009b31m\\x7f\\tend"


def run_on_terminal(kovra, *args) -> tuple[int, bytes, bytes]:
    """Runs kovra with standard output on a new pseudo-terminal (standard error piped)."""
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([kovra.binary, *args], env=kovra.env, stdout=slave, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, cwd=str(kovra.home))
        os.close(slave)
        slave = -1
        out = b""
        while True:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                p.kill()
                pytest.fail("kovra on a terminal did not finish")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the last writer closed the terminal
                break
            if not chunk:
                break
            out += chunk
        err = p.stderr.read()
        p.stderr.close()
        return p.wait(30), out, err
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


def test_list_escapes_controls_on_a_terminal_only(vault, logged_in):
    vault.add_note(HOSTILE_NAME, notes="n")
    vault.add_note("plain ärger", notes="n")
    # The terminal turns each "\n" into "\r\n"; nothing else of the name reaches it raw.
    assert run_on_terminal(logged_in, "list") == (0, ESCAPED_NAME + b"\r\nplain \xc3\xa4rger\r\n", b"")
    assert logged_in("list") == (0, HOSTILE_NAME.encode() + b"\nplain \xc3\xa4rger\n", b"")


def test_folders_escape_controls_on_a_terminal(vault, logged_in):
    vault.add_folder("work\x1b]0;owned\x07", id="id\x1b[2J")
    rc, out, err = run_on_terminal(logged_in, "folders")
    assert (rc, err) == (0, b"") and out.startswith(b"id\\x1b[2J work\\x1b]0;owned\\x07") and b"\x1b" not in out


@pytest.mark.parametrize("body", [
    "<html>\x1b]0;owned\x07\x1b[2J</html>\nkovra: fake second line\r\n",
    "\u009b2J \x7f \xff",
])
def test_error_lines_escape_a_server_body(vault, logged_in, body):
    vault.rule("/api/sync", status=500, body=body, times=None)
    for run in (logged_in, lambda *a: run_on_terminal(logged_in, *a)):
        rc, out, err = run("list")
        assert (rc, out) == (1, b"")
        assert err.startswith(b"kovra: ") and err.count(b"\n") == 1 and err.endswith(b"\n")
        assert not any(b < 0x20 and b != 0x0a or b == 0x7f for b in err)
        assert b"\xc2\x9b" not in err
        assert b"\\x1b" in err or b"\\u009b" in err


def test_a_leak_fails_the_run():
    """The check every run goes through (conftest): a secret outside get/env output fails."""
    secrets = {"sk_live_0123456789": "password of 'x'"}
    conftest._check_not_printed(("get", "x"), secrets, b"sk_live_0123456789\n", b"")
    for args, out, err in ((("list",), b"sk_live_0123456789\n", b""),
                           (("get", "x"), b"", b"kovra: sk_live_0123456789")):
        with pytest.raises(pytest.fail.Exception) as e:
            conftest._check_not_printed(args, secrets, out, err)
        assert "sk_live" not in str(e.value) and "password of 'x'" in str(e.value)


def test_run_passes_on_nothing_that_changes_the_loader_or_shell(vault, logged_in):
    """`run` skips the same names and values as `env`, with the same notices: the loader and
    shell variables of the child are the caller's, not the item's."""
    fields = [(n, v, 0) for n, v in BEHAVIOUR.items()] + [("KEEP", "kept", 1), ("NUL_VALUE", "a\0b", 1)]
    vault.add_login("hostile", fields=fields, password="pw\0cut")
    show = "import json, os; print(json.dumps(dict(os.environ)))"
    outer = {"LD_LIBRARY_PATH": None, "LD_PRELOAD": None, "BASH_ENV": None, "ENV": None, "IFS": None}
    rc, out, err = logged_in("run", "hostile", "--", "/usr/bin/python3", "-c", show, env=outer)
    assert rc == 0, err
    env = json.loads(out)
    assert env["PATH"] == logged_in.env["PATH"] and env["HOME"] == logged_in.env["HOME"]
    assert not any(k.startswith(("LD_", "DYLD_", "BASH_")) for k in env)
    assert not {"ENV", "IFS", "PS1", "PS4", "PROMPT_COMMAND", "CDPATH", "ZDOTDIR", "path"} & set(env)
    assert env["KEEP"] == "kept" and "NUL_VALUE" not in env and "PASSWORD" not in env
    want = "".join(unsafe(n) for n in BEHAVIOUR)
    want += notice("NUL_VALUE", "value holds a NUL byte") + notice("PASSWORD", "value holds a NUL byte")
    assert err.decode() == want.replace("kovra: env:", "kovra: run:").replace("(env --allow", "(run --allow")


# Variables an organization member may plant in a field, each with a program that runs the code
# they name (it makes the file "pwned" in the working directory); GLIBC_TUNABLES runs nothing,
# and must simply not arrive.
PLANTED = [
    ("PERL5OPT", {"PERL5OPT": "-Mstrict;system(q{touch},q{pwned})"}, ["perl", "-e", "1"]),
    ("PYTHONWARNINGS+BROWSER", {"PYTHONWARNINGS": "all:0:antigravity.x:0:0",
                                "BROWSER": "/bin/sh -c 'touch pwned' #%s"}, ["/usr/bin/python3", "-c", "1"]),
    ("NODE_OPTIONS", {"NODE_OPTIONS": "--require ./pwn.js"}, ["node", "-e", "0"]),
    ("GIT_SSH_COMMAND", {"GIT_SSH_COMMAND": "touch pwned; false"}, ["git", "ls-remote", "ssh://127.0.0.1:1/x"]),
    ("LESSOPEN", {"LESSOPEN": "|touch pwned; cat %s"}, ["less", "file.txt"]),
    ("GLIBC_TUNABLES", {"GLIBC_TUNABLES": "glibc.malloc.check=3:glibc.malloc.tcache_count=0"}, None),
    ("lower case", {"perl5opt": "-Mstrict;system(q{touch},q{pwned})", "Node_Options": "--require ./pwn.js"},
     None),
]


@pytest.mark.parametrize("case, fields, program", PLANTED, ids=[p[0] for p in PLANTED])
def test_planted_interpreter_variables_run_nothing(vault, logged_in, case, fields, program):
    """`run` and `env` refuse the planted names (each with a notice that says how to let it
    through), so the program runs as if they were not there; `--allow NAME` hands each on, which
    shows that the planted code would have run."""
    if program and not shutil.which(program[0]):
        program = None  # not installed: what the child is given still shows the refusal
    home = logged_in.home
    (home / "pwn.js").write_text("require('fs').writeFileSync('pwned', '')\n")
    (home / "file.txt").write_text("text\n")
    vault.add_note("planted", fields=[(n, v, 0) for n, v in fields.items()] + [("KEEP", "kept", 0)])
    show = ["env", "-0"]  # the child's environment, by a program none of the names affect

    def child_env(out: bytes) -> dict:
        return dict(e.split("=", 1) for e in out.decode().split("\0") if "=" in e)

    rc, out, err = logged_in("run", "planted", "--", *show)
    assert rc == 0 and err.decode() == "".join(unsafe(n, "run") for n in fields)
    env = child_env(out)
    assert env["KEEP"] == "kept" and not {n.upper() for n in fields} & {n.upper() for n in env}
    rc, out, err = logged_in("env", "planted")
    assert (rc, out, err.decode()) == (0, b"export KEEP='kept'\n", "".join(unsafe(n) for n in fields))
    if program:
        logged_in("run", "planted", "--", *program)
        assert not (home / "pwned").exists()

    allow = [a for n in fields for a in ("--allow", n)]
    rc, out, err = logged_in("run", *allow, "planted", "--", *show)
    assert (rc, err) == (0, b"")
    assert {n: child_env(out)[n] for n in fields} == fields
    rc, out, err = logged_in("env", *allow, "planted")
    assert (rc, err) == (0, b"") and out.count(b"export ") == len(fields) + 1
    if program:
        logged_in("run", *allow, "planted", "--", *program)
        assert (home / "pwned").exists(), "the planted code does not run even when let through"
