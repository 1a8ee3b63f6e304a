# SPDX-License-Identifier: MIT
"""A shared machine: a directory above the state directory that another user could change
lets them rename the state directory away and put their own in its place, so kovra refuses
it as OpenSSH's StrictModes does, before sending anything."""

from __future__ import annotations

import os
import pathlib
import shutil
import tempfile

import pytest


def refusal(k, parent) -> bytes:
    return (f"kovra: state directory {k.state_dir} lies under {parent}, which is writable by others "
            f"(mode {os.stat(parent).st_mode & 0o7777:04o}); use a directory that only you and root can "
            f"change\n").encode()


def test_world_writable_parent_is_refused(vault, kovra_for, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    k = kovra_for(vault)
    k.state_dir = shared / "kovra"
    k.env["VLT_STATE_DIR"] = str(k.state_dir)
    # Nothing is sent for a session that could not be kept safe.
    assert k("login") == (1, b"", refusal(k, shared))
    assert vault.log() == []
    assert not k.state_dir.exists()
    # A session stored before the parent was opened up is refused too, by every command.
    shared.chmod(0o755)
    k.login()
    vault.add_login("db", password="pw")
    vault.clear_log()
    shared.chmod(0o777)
    for args in (("list",), ("get", "db", "--field", "password"), ("login",)):
        assert k(*args) == (1, b"", refusal(k, shared)), args
    assert k("status") == (0, b"locked/absent: " + refusal(k, shared)[len(b"kovra: "):], b"")
    assert vault.log() == []


def test_sticky_parent_holding_the_users_directory_is_accepted(vault, kovra_for, tmp_path):
    # As /tmp: writable by all, but no one can rename or remove another's directory in it.
    sticky = tmp_path / "tmp"
    sticky.mkdir()
    sticky.chmod(0o1777)
    k = kovra_for(vault)
    k.state_dir = sticky / "mine" / "kovra"
    k.env["VLT_STATE_DIR"] = str(k.state_dir)
    k.login()
    vault.add_login("db", password="pw")
    assert k("get", "db", "--field", "password") == (0, b"pw\n", b"")
    # The directory it holds must be the user's: one of another user's is refused.
    if os.geteuid() != 0:
        pytest.skip("only root can give a directory to another user")
    os.chown(sticky / "mine", 65534, -1)
    rc, out, err = k("list")
    assert (rc, out) == (1, b"")
    assert err == (f"kovra: state directory {k.state_dir} lies under {sticky / 'mine'}, which is owned by "
                   f"another user (uid 65534); use a directory that only you and root can change\n").encode()


def test_state_directory_in_tmp_is_accepted(vault, kovra_for):
    mine = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))  # 0700, the user's, in sticky /tmp
    try:
        k = kovra_for(vault)
        k.state_dir = mine / "kovra"
        k.env["VLT_STATE_DIR"] = str(k.state_dir)
        k.login()
        assert k("list") == (0, b"", b"")
    finally:
        shutil.rmtree(mine)
