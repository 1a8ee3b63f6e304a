# SPDX-License-Identifier: MIT
"""The state file's surroundings: where it may live and what kovra refuses to read, as ssh
refuses a private key that other users could read or replace. `status` reports the reason
and exits 0; every other command fails with it before sending anything."""

from __future__ import annotations

import fcntl
import json
import os
import resource
import signal
import subprocess
import threading
import time

import pytest

NO_HOME = "HOME is not set; set HOME or VLT_STATE_DIR to an absolute path"


@pytest.mark.parametrize("env, message", [
    ({"HOME": None, "VLT_STATE_DIR": None}, NO_HOME),
    ({"HOME": "", "VLT_STATE_DIR": ""}, NO_HOME),
    ({"HOME": "home", "VLT_STATE_DIR": None}, "HOME is not an absolute path: home"),
    ({"VLT_STATE_DIR": "state"}, "VLT_STATE_DIR is not an absolute path: state"),
], ids=["unset", "empty", "relative HOME", "relative VLT_STATE_DIR"])
def test_no_keys_under_the_working_directory(kovra, env, message):
    """Without an absolute state directory the keys would land wherever a command runs."""
    line = f"kovra: {message}\n".encode()
    assert kovra("login", env=env) == (1, b"", line)
    assert kovra("status", env=env) == (0, f"locked/absent: {message}\n".encode(), b"")
    assert kovra("list", env=env) == (1, b"", line)
    assert os.listdir(kovra.home) == []  # the working directory of every run
    assert kovra.server.log() == []  # login stops before it signs in


def _readable(k):
    k.state_path.chmod(0o644)


def _symlink(k):
    elsewhere = k.state_dir.parent / "elsewhere.json"
    k.state_path.rename(elsewhere)
    k.state_path.symlink_to(elsewhere)


def _fifo(k):
    k.state_path.unlink()
    os.mkfifo(k.state_path, 0o600)


def _open_directory(k):
    k.state_dir.chmod(0o777)


def _another_users(k):
    os.chown(k.state_path, 65534, -1)


@pytest.mark.parametrize("setup, message", [
    (_readable, "state file {file} is accessible by others (mode 0644); run: chmod 600 {file}"),
    (_symlink, "state file {file} is a symbolic link, which is not followed"),
    (_fifo, "state file {file} is not a regular file"),
    (_open_directory, "state directory {dir} is writable by others (mode 0777); run: chmod 700 {dir}"),
    (_another_users, "state file {file} is owned by another user (uid 65534)"),
], ids=["readable by others", "symlink", "fifo", "directory writable by others", "another user's"])
def test_an_unprotected_state_file_is_refused(logged_in, setup, message):
    if setup is _another_users and os.geteuid() != 0:
        pytest.skip("only root can give a file to another user")
    logged_in.server.add_login("db", password="pw")
    setup(logged_in)
    message = message.format(file=logged_in.state_path, dir=logged_in.state_dir)
    # A FIFO with no writer would block a plain open: the time limit catches that.
    assert logged_in("status", timeout=10) == (0, f"locked/absent: {message}\n".encode(), b"")
    for args in (("list",), ("get", "db", "--field", "password")):
        assert logged_in(*args, timeout=10) == (1, b"", f"kovra: {message}\n".encode()), args
    assert logged_in.server.log() == []


def test_a_private_file_and_directory_are_used(logged_in):
    """The modes kovra itself writes, and a directory only its owner can change."""
    logged_in.server.add_login("db", password="pw")
    assert oct(logged_in.state_path.stat().st_mode & 0o777) == oct(0o600)
    assert oct(logged_in.state_dir.stat().st_mode & 0o777) == oct(0o700)
    logged_in.state_dir.chmod(0o755)
    logged_in.state_path.chmod(0o400)
    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")


def test_the_lock_file_is_private(logged_in):
    """A refresh takes its lock on a file beside the state file, readable by its owner only."""
    logged_in.server.add_login("db", password="pw")
    logged_in.server.expire_tokens()
    assert logged_in("list") == (0, b"db\n", b"")
    lock = logged_in.state_dir / "state.json.lock"
    assert oct(lock.stat().st_mode & 0o777) == oct(0o600)
    assert sorted(os.listdir(logged_in.state_dir)) == ["state.json", "state.json.lock"]


def _damage_directory(k):
    k.state_path.unlink()
    k.state_path.mkdir()


def _damage_empty(k):
    k.state_path.write_bytes(b"")


def _damage_huge(k):
    k.state_path.write_bytes(b" " * (2 << 20))


def _damage_hex(k):
    state = json.loads(k.state_path.read_text())
    state["user_sym_key"] = "zz" * 64
    k.state_path.write_text(json.dumps(state))


@pytest.mark.parametrize("damage", [_damage_directory, _damage_empty, _damage_huge, _damage_hex],
                         ids=["directory", "empty", "huge", "bad hex"])
def test_a_damaged_state_file_gives_one_error_line(logged_in, damage):
    """Whatever is in the state file's place, every command says so in one line and sends nothing."""
    logged_in.server.add_login("db", password="pw")
    damage(logged_in)
    rc, out, err = logged_in("status", timeout=10)
    assert rc == 0 and out.count(b"\n") == 1 and err == b"", out
    rc, out, line = logged_in("list", timeout=10)
    assert rc == 1 and out == b"" and line.startswith(b"kovra: ") and line.count(b"\n") == 1, line
    for args in (("get", "db", "--field", "password"), ("env", "db")):
        assert logged_in(*args, timeout=10) == (1, b"", line), args
    assert logged_in.server.log() == []


def test_a_failed_state_write_keeps_the_old_file_whole(logged_in):
    """A write that runs out of room (here: a file size limit, as a full disk would) leaves the
    session that was there before untouched, and says why."""
    before = logged_in.state_path.read_bytes()

    def tiny_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # fail the write with EFBIG instead
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

    p = subprocess.run([logged_in.binary, "login"], env=logged_in.env, cwd=str(logged_in.home),
                       capture_output=True, timeout=60, start_new_session=True, preexec_fn=tiny_files)
    assert p.returncode == 1 and p.stdout == b"", p
    assert p.stderr.startswith(b"kovra: ") and p.stderr.count(b"\n") == 1, p.stderr
    assert logged_in.state_path.read_bytes() == before
    # No temporary file is left; the lock file is the one login took its lock on.
    assert sorted(os.listdir(logged_in.state_dir)) == ["state.json", "state.json.lock"]


def test_login_writes_under_the_state_lock(kovra):
    """A login waits for a run that holds the lock (one renewing its tokens, here the test),
    so that run's store cannot overwrite the new session. The wait is seen in /proc/locks,
    where a blocked flock is listed with "->", not timed."""
    kovra.state_dir.mkdir(mode=0o700)
    lock_path = kovra.state_dir / "state.json.lock"
    fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
    inode = f":{os.fstat(fd).st_ino} "
    fcntl.flock(fd, fcntl.LOCK_EX)
    result = []
    login = threading.Thread(target=lambda: result.append(kovra("login")))
    login.start()
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and login.is_alive():
            with open("/proc/locks") as f:
                if any("->" in line and inode in line for line in f):
                    break
            time.sleep(0.02)
        else:
            pytest.fail("login never waited for the state lock")
        assert not kovra.state_path.exists()  # signed in, but nothing written while we hold it
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        login.join(60)
    assert result and result[0][0] == 0, result
    assert kovra.state()["user_sym_key"]



def test_an_older_state_file_keeps_working_and_loses_its_keys(vault, logged_in):
    """A file an older version wrote holds the master and stretched keys, which no command
    needs: it reads as before, and its next rewrite (here a token refresh) writes both empty,
    so a copy of the file no longer opens the user key of a later sync."""
    acct = vault.account
    vault.add_login("db", password="pw")
    state = logged_in.state()
    assert (state["master_key"], state["stretched_key"]) == ("", "")
    state.update(master_key=acct.master_key.hex(), stretched_key=acct.stretched_key.hex())
    logged_in.state_path.write_text(json.dumps(state, separators=(",", ":")))

    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")
    assert logged_in.state() == state  # reading rewrites nothing
    vault.expire_tokens()
    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")
    after = logged_in.state()
    assert list(after) == list(state)
    assert (after["master_key"], after["stretched_key"], after["user_sym_key"]) == \
        ("", "", acct.user_key.hex())
    assert after["access_token"] != state["access_token"]
