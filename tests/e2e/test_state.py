# SPDX-License-Identifier: MIT
"""The state file's surroundings: where it may live and what kovra refuses to read, as ssh
refuses a private key that other users could read or replace. `status` reports the reason
and exits 0; every other command fails with it before sending anything."""

from __future__ import annotations

import os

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
