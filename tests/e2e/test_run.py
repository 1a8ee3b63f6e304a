# SPDX-License-Identifier: MIT
"""`kovra run NAME... -- COMMAND ARG...`: the command replaces kovra with the items' variables
in its environment. Children here print what they were given: their environment, their
argument list as the kernel holds it (/proc/self/cmdline) and their open descriptors."""

from __future__ import annotations

import json
import os
import resource

import pytest

import vaultcrypto as vc

PY = "/usr/bin/python3"
# Prints the child's environment and argument list as JSON.
SHOW = ("import json, os; print(json.dumps({'env': dict(os.environ), "
        "'argv': open('/proc/self/cmdline', 'rb').read().decode().split(chr(0))[:-1]}))")

DB_PASSWORD = "s3cr'et \"$(touch pwned)\"\nline two"


@pytest.fixture
def items(vault):
    k = vault.account.user_key
    vault.add_items([
        vc.note_item(k, "deploy-db", fields=[("DB_USER", "app"), ("DB_PASSWORD", DB_PASSWORD),
                                              ("SHARED", "from deploy-db"), ("not-a-name", "x"),
                                              ("EMPTY", "")]),
        vc.login_item(k, "override", username="ov-user", password="ov-pass",
                      uris=["https://one.example", "https://two.example"],
                      fields=[("SHARED", "from override")], item_key=True),
        vc.note_item(k, "deploy-db", fields=[("DB_USER", "the second of that name")]),
    ])


def show(logged_in, *names, env=None):
    rc, out, err = logged_in("run", *names, "--", PY, "-c", SHOW, env=env)
    assert rc == 0, err
    return json.loads(out), err


def test_variables_reach_the_child(logged_in, items):
    got, err = show(logged_in, "deploy-db", env={"OUTER": "kept"})
    env = got["env"]
    assert env["DB_USER"] == "app"  # the first item of that name, as for env
    assert env["DB_PASSWORD"] == DB_PASSWORD
    assert env["SHARED"] == "from deploy-db"
    assert env["EMPTY"] == ""
    assert env["OUTER"] == "kept" and env["PATH"] == logged_in.env["PATH"]
    assert "not-a-name" not in env
    assert err == b'kovra: run: skipped field "not-a-name": not a valid shell variable name\n'
    # The same variables as `env` exports.
    rc, out, _ = logged_in("env", "deploy-db")
    assert rc == 0 and out.count(b"export ") == 4


def test_later_items_win(logged_in, items):
    env = show(logged_in, "deploy-db", "override", env={"SHARED": "outer", "USERNAME": "me"})[0]["env"]
    assert env["SHARED"] == "from override"
    assert (env["USERNAME"], env["PASSWORD"], env["URI"]) == ("ov-user", "ov-pass", "https://one.example")
    assert env["DB_USER"] == "app"
    env = show(logged_in, "override", "deploy-db")[0]["env"]
    assert env["SHARED"] == "from deploy-db"
    env = show(logged_in, "override", "deploy-db", "override")[0]["env"]
    assert env["SHARED"] == "from override"


def test_kovras_own_secrets_do_not_reach_the_child(logged_in, items):
    """What signs kovra in stays with kovra; what finds the session goes on, so that a kovra
    the command runs still works. An item's variable of such a name is the item's to give."""
    own = {"VLT_PASSWORD": "master-pw-0123", "VLT_CLIENT_SECRET": "client-secret-0123",
           "VLT_TOTP_SECRET": "JBSWY3DPEHPK3PXP", "VLT_CLIENT_ID": "user.id"}
    env = show(logged_in, "deploy-db", env=own)[0]["env"]
    assert not {"VLT_PASSWORD", "VLT_CLIENT_SECRET", "VLT_TOTP_SECRET"} & set(env)
    assert not any(v in "\0".join(f"{k}={x}" for k, x in env.items()) for v in list(own.values())[:3])
    assert (env["VLT_SERVER"], env["VLT_STATE_DIR"]) == (logged_in.env["VLT_SERVER"], logged_in.env["VLT_STATE_DIR"])
    assert (env["VLT_EMAIL"], env["VLT_CLIENT_ID"]) == (logged_in.env["VLT_EMAIL"], "user.id")
    logged_in.server.add_note("own-named", fields=[("VLT_PASSWORD", "the item's")])
    assert show(logged_in, "own-named", env=own)[0]["env"]["VLT_PASSWORD"] == "the item's"


def test_one_sync_for_every_item(logged_in, items):
    show(logged_in, "deploy-db", "override")
    assert [e["path"] for e in logged_in.server.log()] == ["/api/sync?excludeDomains=true"]


def test_secrets_are_not_in_the_argument_list(logged_in, items):
    got, _ = show(logged_in, "deploy-db", "override")
    # The child's argument list is exactly what was given after "--".
    assert got["argv"] == [PY, "-c", SHOW]
    cmdline = "\0".join(got["argv"])
    for secret in (DB_PASSWORD, "ov-pass", "ov-user", "from override", "app"):
        assert secret not in cmdline


def test_arguments_are_passed_without_a_shell(logged_in, items, tmp_path):
    rc, out, _ = logged_in("run", "deploy-db", "--", "printf", "%s|", "$DB_PASSWORD", "*", "a b", "",
                           "--", "-h")
    assert (rc, out) == (0, b"$DB_PASSWORD|*|a b||--|-h|")
    assert not (logged_in.home / "pwned").exists()


def test_exit_status_passes_through(logged_in, items):
    assert logged_in("run", "deploy-db", "--", "sh", "-c", "exit 7")[0] == 7
    assert logged_in("run", "deploy-db", "--", "true")[0] == 0
    # Killed by a signal: the status a parent sees is the child's own.
    assert logged_in("run", "deploy-db", "--", "sh", "-c", "kill -TERM $$")[0] == -15


def test_the_child_is_kovra_itself(logged_in, items):
    """exec, not a child process: the command's parent is the caller of kovra, and nothing of
    kovra stays open in it (no connection to the server, no state file)."""
    code = ("import os\nprint(os.getppid())\nfor f in os.listdir('/proc/self/fd'):\n"
            "    try: print(os.readlink('/proc/self/fd/' + f))\n"
            "    except OSError: pass  # the listing's own descriptor, closed by now\n")
    rc, out, err = logged_in("run", "deploy-db", "--", PY, "-c", code)
    assert rc == 0, err
    lines = out.decode().splitlines()
    assert int(lines[0]) == os.getpid()
    assert not [t for t in lines[1:] if t.startswith("socket:") or str(logged_in.state_dir) in t]


def test_commands_that_cannot_start(logged_in, items, tmp_path):
    not_exec = tmp_path / "script.sh"
    not_exec.write_text("#!/bin/sh\ntouch started\n")
    not_exec.chmod(0o644)
    cases = [
        (["no-such-command-kovra"], 127, "run no-such-command-kovra: command not found"),
        (["./no-such-file"], 127, "run ./no-such-file: no such file or directory"),
        ([str(not_exec)], 126, f"run {not_exec}: permission denied"),
        ([str(tmp_path)], 126, f"run {tmp_path}: permission denied"),
        ([""], 127, "run : command not found"),
    ]
    for command, status, message in cases:
        rc, out, err = logged_in("run", "override", "--", *command)
        assert (rc, out, err) == (status, b"", f"kovra: {message}\n".encode()), command
    assert not (logged_in.home / "started").exists()


def test_nothing_runs_when_an_item_is_missing(logged_in, items, tmp_path):
    marker = tmp_path / "marker"
    for names in (["nope"], ["deploy-db", "nope"], ["nope", "deploy-db", "also-missing"], ["Deploy-db"]):
        rc, out, err = logged_in("run", *names, "--", "touch", str(marker))
        missing = next(n for n in names if n != "deploy-db")
        assert (rc, out, err) == (1, b"", f"kovra: item not found: {missing}\n".encode())
    assert not marker.exists()


def test_nothing_runs_without_a_session(kovra, items, tmp_path):
    marker = tmp_path / "marker"
    rc, out, err = kovra("run", "deploy-db", "--", "touch", str(marker))
    assert rc == 1 and out == b"" and err.startswith(b"kovra: ")
    assert not marker.exists()


def test_items_in_the_trash_are_not_found(logged_in, vault, tmp_path):
    vault.add_note("gone", fields=[("A", "1")], deleted=True)
    marker = tmp_path / "marker"
    assert logged_in("run", "gone", "--", "touch", str(marker)) == (1, b"", b"kovra: item not found: gone\n")
    assert not marker.exists()


def test_organization_items(org_vault, logged_in, tmp_path):
    """Items under an organization's key, one with its own item key, mixed with a personal one;
    an item whose organization key does not open is missing, and then nothing runs."""
    env = show(logged_in, "team-api", "family-wifi", "personal-mail")[0]["env"]
    assert (env["API_KEY"], env["REGION"]) == ("team-api-key", "eu")
    assert (env["USERNAME"], env["PASSWORD"]) == ("alice", "mail-pw")
    marker = tmp_path / "marker"
    rc, out, err = logged_in("run", "team-api", "lost-secret", "--", "touch", str(marker))
    assert (rc, out, err) == (1, b"", b"kovra: item not found: lost-secret\n")
    assert not marker.exists()


def test_the_child_gets_the_callers_core_limit(logged_in, items):
    """kovra keeps itself from dumping core, but the program it starts has the core size
    limit kovra was started with."""
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    soft = 4096 if hard == resource.RLIM_INFINITY or hard >= 4096 else hard
    code = "print([l for l in open('/proc/self/limits') if l.startswith('Max core file size')][0])"
    saved = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))
    try:
        rc, out, err = logged_in("run", "deploy-db", "--", PY, "-c", code)
    finally:
        resource.setrlimit(resource.RLIMIT_CORE, saved)
    assert rc == 0, err
    want_hard = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    assert out.split()[4:6] == [str(soft).encode(), want_hard.encode()], out
