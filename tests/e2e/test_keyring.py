# SPDX-License-Identifier: MIT
"""Sessions whose keys live in the kernel's user keyring (VLT_KEY_STORE=keyring or
`login --keyring`), on the real keyring of this machine: each test has state directories of
its own, so keys of their own, and removes every key it stored."""

from __future__ import annotations

import errno
import json
import os
import re
import subprocess
import sys
import time

import pytest

import keyringkit as kr

LOCKED = b"kovra: vault is locked; kovra unlock (or kovra login) unlocks it\n"
HERE = os.path.dirname(os.path.abspath(__file__))


def desc(k) -> str:
    return kr.description(k.state_path, k.server.url, k.account.email)


@pytest.fixture
def keyring(kovra_for, vault):
    """make(server=None, account=None) -> a Kovra runner with VLT_KEY_STORE=keyring and a
    state directory of its own; every key of every runner made goes at the end."""
    if not kr.available():
        pytest.skip("this process may not use the kernel keyring")
    made = []

    def make(server=None, account=None):
        k = kovra_for(server or vault, account)
        k.env["VLT_KEY_STORE"] = "keyring"
        made.append(k)
        return k
    yield make
    for k in made:
        key = kr.find(desc(k))
        if key is not None:
            kr.invalidate(key)


def api_key_env(acct) -> dict:
    return {"VLT_CLIENT_ID": acct.client_id, "VLT_CLIENT_SECRET": acct.api_key}


@pytest.mark.parametrize("how", ["VLT_KEY_STORE", "--keyring"])
def test_the_keys_live_in_the_keyring_and_not_in_the_file(vault, keyring, how):
    vault.add_login("db", password="pw")
    k = keyring()
    if how == "--keyring":
        del k.env["VLT_KEY_STORE"]
        k.login("--keyring")
    else:
        k.login()

    state = k.state()
    assert (state["master_key"], state["stretched_key"], state["user_sym_key"]) == ("", "", "")
    assert state["key_store"] == "keyring" and re.fullmatch("[0-9a-f]{32}", state["key_session"])
    assert list(state)[list(state).index("user_sym_key"):][:3] == ["user_sym_key", "key_store", "key_session"]

    key = kr.find(desc(k))
    assert key is not None
    assert kr.describe(key) == ("user", os.geteuid(), os.getegid(), kr.KEY_POS_ALL | kr.KEY_USR_ALL, desc(k))
    assert kr.read(key) == kr.payload(state["key_session"], 3600, vault.account.user_key)

    # Each later command is a process of its own that finds the key.
    assert k("get", "db", "--field", "password") == (0, b"pw\n", b"")
    assert k("status") == (0, f"server={vault.url} email={vault.account.email} unlocked=true\n".encode(), b"")
    assert k("status", "-v")[1].endswith(b" unlocked=true key_store=keyring\n")
    assert k("list", env={"VLT_KEY_STORE": None}) == (0, b"db\n", b"")  # the session's store, not the caller's


def test_an_api_key_session_keeps_its_secret_in_the_keyring(vault, keyring):
    vault.add_login("db", password="pw")
    k = keyring()
    acct = vault.account
    k.login(env=api_key_env(acct))
    state = k.state()
    assert state["client_id"] == acct.client_id and "client_secret" not in state
    assert kr.read(kr.find(desc(k))) == kr.payload(state["key_session"], 3600, acct.user_key,
                                                    acct.api_key.encode())
    # The grant is repeated with the secret from the keyring.
    vault.expire_tokens()
    vault.clear_log()
    assert k("get", "db", "--field", "password") == (0, b"pw\n", b"")
    (grant,) = [r for r in vault.log() if r["path"] == "/identity/connect/token"]
    assert f"client_secret={acct.api_key}" in grant["body"]
    assert "client_secret" not in k.state()


def _wait_until_gone(k, seconds: float = 30) -> None:
    end = time.monotonic() + seconds
    while kr.find(desc(k)) is not None:
        assert time.monotonic() < end, "the key outlived its timeout"
        time.sleep(0.2)


def test_an_idle_key_expires_and_the_vault_is_locked(vault, keyring):
    vault.add_login("db", password="pw")
    k = keyring()
    k.login(env={"VLT_LOCK_TIMEOUT": "1"})  # the key may be gone by the time login ends
    _wait_until_gone(k)

    vault.clear_log()
    assert k("list") == (1, b"", LOCKED)
    assert k("status") == (0, f"server={vault.url} email={vault.account.email} unlocked=false\n".encode(), b"")
    assert vault.log() == []
    # The file still names the keyring: a new login puts the keys back there, not in the file.
    k.login(env={"VLT_KEY_STORE": None})
    assert k.state()["user_sym_key"] == "" and kr.find(desc(k)) is not None
    assert k("list") == (0, b"db\n", b"")


def test_every_use_renews_the_timeout_and_status_does_not(vault, keyring):
    k = keyring()
    k.login(env={"VLT_LOCK_TIMEOUT": "7200"})
    key = kr.find(desc(k))
    assert kr.read(key)[16:20] == (7200).to_bytes(4, "big")
    assert kr.lifetime(key) in ("1h", "2h")
    kr.set_timeout(key, 100)  # as if unused for two hours less 100 s
    assert k("status")[1].endswith(b"unlocked=true\n")
    assert kr.lifetime(key) == "1m"
    assert k("list") == (0, b"", b"")
    assert kr.lifetime(key) in ("1h", "2h")  # the stored timeout, set again


def test_no_timeout_lasts_until_lock(vault, keyring):
    k = keyring()
    k.login(env={"VLT_LOCK_TIMEOUT": "0"})
    key = kr.find(desc(k))
    assert kr.lifetime(key) == "perm"
    assert k("list") == (0, b"", b"")
    assert kr.lifetime(key) == "perm"


def test_lock_removes_the_key_and_logout_the_file_too(vault, keyring):
    vault.add_login("db", password="pw")
    k = keyring()
    k.login()
    before = k.state()
    assert k("lock") == (0, b"", b"")
    assert kr.find(desc(k)) is None
    after = k.state()
    assert after["key_store"] == "keyring" and "key_session" not in after
    assert "private_key" not in after and after["access_token"] == before["access_token"]
    assert k("status", "-v")[1].endswith(b" unlocked=false key_store=keyring\n")
    assert k("get", "db") == (1, b"", LOCKED)

    k.login()
    assert kr.find(desc(k)) is not None
    assert k("logout") == (0, b"", b"")
    assert kr.find(desc(k)) is None
    assert os.listdir(k.state_dir) == []


def test_unlock_puts_the_keys_back_where_the_session_keeps_them(vault, keyring, kovra_for):
    vault.add_login("db", password="pw")
    k = keyring()
    k.login()
    assert k("lock") == (0, b"", b"")
    vault.clear_log()
    assert k("unlock", env={"VLT_KEY_STORE": None}) == (0, b"", b"")  # the session's store
    assert [r["path"].split("?")[0] for r in vault.log()] == ["/api/sync"]
    state = k.state()
    assert state["user_sym_key"] == "" and state["key_store"] == "keyring"
    assert kr.read(kr.find(desc(k))) == kr.payload(state["key_session"], 3600, vault.account.user_key)
    assert k("get", "db", "--field", "password") == (0, b"pw\n", b"")

    # A session whose keys are in the file moves them to the keyring when unlock is asked to.
    f = kovra_for(vault)
    f.login()
    assert f("lock") == (0, b"", b"")
    assert f("unlock", "--keyring") == (0, b"", b"")
    assert f.state()["user_sym_key"] == "" and f.state()["key_store"] == "keyring"
    assert f("get", "db", "--field", "password") == (0, b"pw\n", b"")
    kr.invalidate(kr.find(desc(f)))


def test_two_state_directories_keep_two_keys(vault, keyring):
    vault.add_login("db", password="pw")
    a, b = keyring(), keyring()
    a.login()
    b.login()
    assert desc(a) != desc(b)
    ka, kb = kr.find(desc(a)), kr.find(desc(b))
    assert None not in (ka, kb) and ka != kb
    assert a.state()["key_session"] != b.state()["key_session"]

    assert a("lock") == (0, b"", b"")
    assert a("list") == (1, b"", LOCKED)
    assert b("list") == (0, b"db\n", b"")
    assert kr.find(desc(b)) == kb


def test_another_user_cannot_read_the_key(vault, keyring):
    if os.geteuid() != 0:
        pytest.skip("only root can start a process of another user")
    k = keyring()
    k.login()
    key = kr.find(desc(k))
    probe = (f"import sys; sys.path.insert(0, {HERE!r}); import keyringkit as kr\n"
             f"try:\n    kr.read({key})\nexcept OSError as e:\n    print(e.errno)\n"
             f"print(kr.find({desc(k)!r}))\n")

    def become_nobody():
        kr.join_new_session_keyring()  # what a login of that user would have
        os.setgid(65534)
        os.setuid(65534)
    p = subprocess.run([sys.executable, "-c", probe], capture_output=True, preexec_fn=become_nobody,
                       cwd="/", timeout=30)
    assert (p.returncode, p.stdout) == (0, f"{errno.EACCES}\nNone\n".encode()), p.stderr


def _plant(k, payload: bytes, perm=kr.KEY_POS_ALL | kr.KEY_USR_ALL) -> None:
    kr.add(desc(k), payload, perm)


@pytest.mark.parametrize("damage", ["short", "long", "another session", "open to others", "no session"])
def test_a_key_that_is_not_the_sessions_is_locked(vault, keyring, damage):
    k = keyring()
    k.login()
    session = k.state()["key_session"]
    user_key = vault.account.user_key
    if damage == "short":
        _plant(k, kr.payload(session, 3600, user_key)[:-1])
    elif damage == "long":  # a client secret in a session without an API key
        _plant(k, kr.payload(session, 3600, user_key, b"x"))
    elif damage == "another session":
        _plant(k, kr.payload("00" * 16, 3600, user_key))
    elif damage == "open to others":
        _plant(k, kr.payload(session, 3600, user_key), kr.KEY_POS_ALL | kr.KEY_USR_ALL | 0x0B)
    else:
        state = k.state()
        del state["key_session"]
        k.state_path.write_text(json.dumps(state))
    vault.clear_log()
    assert k("list") == (1, b"", LOCKED)
    assert k("status")[1].endswith(b"unlocked=false\n")
    assert vault.log() == []


def test_keys_written_into_a_keyring_state_file_are_not_used(vault, keyring):
    k = keyring()
    k.login()
    kr.invalidate(kr.find(desc(k)))
    state = k.state()
    state["user_sym_key"] = vault.account.user_key.hex()
    k.state_path.write_text(json.dumps(state))
    assert k("list") == (1, b"", LOCKED)
    assert k("status")[1].endswith(b"unlocked=false\n")


@pytest.mark.parametrize("env, line", [
    ({"VLT_LOCK_TIMEOUT": "-1"}, "VLT_LOCK_TIMEOUT is not a number of seconds from 0 to 4294967295: -1"),
    ({"VLT_LOCK_TIMEOUT": "1h"}, "VLT_LOCK_TIMEOUT is not a number of seconds from 0 to 4294967295: 1h"),
    ({"VLT_LOCK_TIMEOUT": "+5"}, "VLT_LOCK_TIMEOUT is not a number of seconds from 0 to 4294967295: +5"),
    ({"VLT_LOCK_TIMEOUT": "4294967296"},
     "VLT_LOCK_TIMEOUT is not a number of seconds from 0 to 4294967295: 4294967296"),
    ({"VLT_KEY_STORE": "disk"}, "VLT_KEY_STORE is neither file nor keyring: disk"),
], ids=["negative", "unit", "sign", "too large", "unknown store"])
def test_bad_settings_are_refused_before_anything_is_sent(vault, keyring, env, line):
    k = keyring()
    assert k("login", env=env) == (1, b"", f"kovra: {line}\n".encode())
    assert vault.log() == [] and not k.state_path.exists()


def test_a_state_file_naming_an_unknown_store_is_refused(vault, keyring):
    k = keyring()
    k.login()
    state = k.state()
    state["key_store"] = "agent"
    k.state_path.write_text(json.dumps(state))
    assert k("list") == (1, b"", b"kovra: key_store: not a key store: agent\n")


def test_back_to_the_file_drops_the_key(vault, keyring):
    vault.add_login("db", password="pw")
    k = keyring()
    k.login()
    k.login(env={"VLT_KEY_STORE": "file"})
    assert kr.find(desc(k)) is None
    state = k.state()
    assert state["user_sym_key"] == vault.account.user_key.hex() and "key_store" not in state
    assert k("list", env={"VLT_KEY_STORE": None}) == (0, b"db\n", b"")


@pytest.fixture
def no_keyctl(kovra_bin, tmp_path):
    """A stand-in for kovra that runs it under a seccomp filter refusing the key system
    calls with EPERM, as Docker's default profile does."""
    if not kr.seccomp_supported():
        pytest.skip("no seccomp filter for this architecture")
    wrapper = tmp_path / "kovra-no-keyctl"
    wrapper.write_text(f"#!{sys.executable}\nimport os, sys\nsys.path.insert(0, {HERE!r})\n"
                       "import keyringkit\nkeyringkit.refuse_key_syscalls()\n"
                       f"os.execv({kovra_bin!r}, [{kovra_bin!r}] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    return str(wrapper)


REFUSED = ("kovra: the kernel keyring is not available here (keyctl: operation not permitted; a "
           "container's seccomp filter, as Docker's default one, refuses it): set VLT_KEY_STORE=file to "
           "keep the keys in the state file\n").encode()


def test_a_refused_keyring_is_one_error_and_the_file_still_works(vault, kovra_for, no_keyctl):
    vault.add_login("db", password="pw")
    k = kovra_for(vault)
    k.binary = no_keyctl
    for args, env in ((("login",), {"VLT_KEY_STORE": "keyring"}), (("login", "--keyring"), None)):
        assert k(*args, env=env) == (1, b"", REFUSED)
    assert vault.log() == [] and not k.state_path.exists()

    # Without VLT_KEY_STORE the session is the file's, as it always was.
    k.login()
    assert "key_store" not in k.state() and k.state()["user_sym_key"] == vault.account.user_key.hex()
    assert k("list") == (0, b"db\n", b"")
    assert k("status", "-v")[1].endswith(b" unlocked=true key_store=file\n")


def test_a_keyring_session_where_keyctl_is_refused_is_locked(vault, keyring, no_keyctl):
    k = keyring()
    k.login()
    k.binary = no_keyctl
    assert k("list") == (1, b"", LOCKED)
    assert k("status")[1].endswith(b"unlocked=false\n")
    # lock and logout still end what the file holds, and say that the key may be left.
    refused = b"kovra: keyring: keyctl_search: operation not permitted\n"
    assert k("lock") == (1, b"", refused)
    assert "key_session" not in k.state()
    assert k("logout") == (1, b"", refused)
    assert os.listdir(k.state_dir) == []
