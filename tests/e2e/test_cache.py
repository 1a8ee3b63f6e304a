# SPDX-License-Identifier: MIT
"""The sync cache: an unchanged vault read from the cache after one small request, changes
seen by the next call, a cache that was tampered with, cut short or is another account's
discarded, offline reads, and no cache without the option."""

from __future__ import annotations

import os
import time

import pytest

import vaultcrypto as vc

REVISION = "/api/accounts/revision-date"
SYNC = "/api/sync"
CACHE_ON = {"VLT_CACHE": "1"}


def paths(vault) -> list[str]:
    return [r["path"].split("?")[0] for r in vault.log()]


def cache_path(k):
    return k.state_dir / "sync.cache"


@pytest.fixture
def cached(logged_in):
    """logged_in, with one item, the vault unchanged for a minute, and a cache stored by a
    first read."""
    k = logged_in
    k.server.add_login("db", username="app", password="first-password")
    k.server.age_revisions(60)
    rc, out, err = k("get", "db", "--field", "password", env=CACHE_ON)
    assert (rc, out, err) == (0, b"first-password\n", b"")
    assert paths(k.server) == [REVISION, SYNC]
    k.server.clear_log()
    return k


def test_unchanged_vault_is_read_from_the_cache_with_one_request(cached):
    k = cached
    st = os.lstat(cache_path(k))
    assert oct(st.st_mode & 0o777) == "0o600"
    data = cache_path(k).read_bytes()
    # Still encrypted: the password appears nowhere in it.
    assert b"first-password" not in data and b"app" not in data.split(b"\n", 1)[1]
    for args, want in ((("get", "db", "--field", "password"), b"first-password\n"),
                       (("list",), b"db\n"),
                       (("env", "db"), b"export USERNAME='app'\nexport PASSWORD='first-password'\n")):
        rc, out, err = k(*args, env=CACHE_ON)
        assert (rc, out, err) == (0, want, b""), args
        assert paths(k.server) == [REVISION], args
        k.server.clear_log()


def test_a_change_on_the_server_is_seen_by_the_next_call(cached):
    k = cached
    k.server.add_login("web", password="web-password")
    rc, out, err = k("list", env=CACHE_ON)
    assert (rc, out, err) == (0, b"db\nweb\n", b"")
    assert paths(k.server) == [REVISION, SYNC]


def test_login_cache_is_remembered_until_logout(kovra, vault):
    vault.add_login("db", password="first-password")
    kovra.login("--cache")
    assert kovra.state()["cache"] is True
    vault.age_revisions(60)
    assert kovra("list")[:2] == (0, b"db\n")
    vault.clear_log()
    assert kovra("list")[:2] == (0, b"db\n")
    assert paths(vault) == [REVISION]
    # VLT_CACHE=0 leaves the cache alone for one run.
    vault.clear_log()
    assert kovra("list", env={"VLT_CACHE": "0"})[:2] == (0, b"db\n")
    assert paths(vault) == [SYNC]
    assert kovra("logout")[0] == 0
    assert not cache_path(kovra).exists()


def test_a_change_within_the_second_of_the_sync_is_seen(logged_in):
    """A server that keeps revision dates to the second reports the same date for a later
    change in that second: a cache stored less than 2 seconds after its revision is never
    taken for that date."""
    k, vault = logged_in, logged_in.server
    vault.knobs(revision_seconds=True)
    vault.add_login("db", password="first-password")
    second = int(time.time()) * 1000
    vault.set_revision(second)
    assert k("get", "db", "--field", "password", env=CACHE_ON)[:2] == (0, b"first-password\n")
    vault.add_items([vc.login_item(vault.account.user_key, "db", password="second-password")], replace=True)
    vault.set_revision(second)
    vault.clear_log()
    assert k("get", "db", "--field", "password", env=CACHE_ON)[:2] == (0, b"second-password\n")
    assert paths(vault) == [REVISION, SYNC]


def test_writes_sync_and_leave_the_cache_stale(cached):
    k = cached
    before = cache_path(k).read_bytes()
    assert k("set", "note", "a=b", env=CACHE_ON)[0] == 0
    assert paths(k.server)[0] == SYNC and REVISION not in paths(k.server)
    assert cache_path(k).read_bytes() == before
    k.server.clear_log()
    assert k("list", env=CACHE_ON)[:2] == (0, b"db\nnote\n")
    assert paths(k.server) == [REVISION, SYNC]


def flip_last_byte(data: bytes) -> bytes:
    return data[:-1] + bytes([data[-1] ^ 1])


def flip_in_answer(data: bytes) -> bytes:
    i = len(data) // 2
    return data[:i] + bytes([data[i] ^ 1]) + data[i + 1:]


def flip_in_item(data: bytes) -> bytes:
    i = data.index(b'"ciphers"') + 20  # inside the first item
    return data[:i] + bytes([data[i] ^ 1]) + data[i + 1:]


GET = ("get", "db", "--field", "password"), b"first-password\n"
LIST = ("list",), b"db\n"


# `get` takes the item and the profile through the index; `list` reads the whole file.
@pytest.mark.parametrize("damage, notice, read", [
    (flip_last_byte, b"it does not verify", GET),
    (flip_last_byte, b"it does not verify", LIST),
    (flip_in_item, b"it does not verify", GET),
    (flip_in_item, b"it does not verify", LIST),
    (flip_in_answer, b"it does not verify", LIST),
    (lambda d: d[:-1], b"it is cut short", GET),
    (lambda d: d[:len(d) // 2], b"it is cut short", LIST),
    (lambda d: d[:10], b"it is cut short", GET),
    (lambda d: b"", b"it is cut short", GET),
    (lambda d: b"not json\n" + d.split(b"\n", 1)[1], b"it is damaged", GET),
])
def test_a_damaged_cache_is_discarded_and_the_command_syncs(cached, damage, notice, read):
    k = cached
    cache_path(k).write_bytes(damage(cache_path(k).read_bytes()))
    args, want = read
    rc, out, err = k(*args, env=CACHE_ON)
    assert (rc, out) == (0, want)
    assert err == b"kovra: sync cache discarded: " + notice + b"\n"
    assert paths(k.server) == [REVISION, SYNC]
    # The sync stored a good cache again.
    k.server.clear_log()
    assert k("list", env=CACHE_ON) == (0, b"db\n", b"")
    assert paths(k.server) == [REVISION]


def test_a_cache_of_another_account_is_discarded(cached, kovra_for):
    k, vault = cached, cached.server
    bob = vault.add_account("bob@example.com", "bob's password 123", iterations=5000)
    vault.add_login("bobs", account=bob, password="bobs-password")
    vault.age_revisions(60)
    other = kovra_for(vault, bob)
    other.login()
    assert other("list", env=CACHE_ON)[:2] == (0, b"bobs\n")
    # Bob's cache, put in Alice's place: its head names Bob.
    cache_path(k).write_bytes(cache_path(other).read_bytes())
    rc, out, err = k("list", env=CACHE_ON)
    assert (rc, out, err) == (0, b"db\n", b"kovra: sync cache discarded: it is of another account\n")
    alices_head = cache_path(k).read_bytes().split(b"\n", 1)[0]
    # Under Alice's head, Bob's answer does not verify under Alice's key.
    cache_path(k).write_bytes(alices_head + b"\n" + cache_path(other).read_bytes().split(b"\n", 1)[1])
    rc, out, err = k("list", env=CACHE_ON)
    assert (rc, out, err) == (0, b"db\n", b"kovra: sync cache discarded: it does not verify\n")


def test_offline_reads_send_nothing(cached):
    k = cached
    k.server.add_login("later", password="later-password")
    for args, env in ((("--offline",), {}), ((), {"VLT_OFFLINE": "1"})):
        rc, out, err = k("list", *args, env=env)
        assert (rc, out, err) == (0, b"db\n", b"")
        rc, out, _ = k("get", "db", "--field", "password", *args, env=env)
        assert (rc, out) == (0, b"first-password\n")
    assert k("folders", "--offline")[:2] == (0, b"")
    assert paths(k.server) == []
    rc, _, err = k("get", "db", "--attachment", "f", "--offline")
    assert rc == 1 and b"needs the server" in err
    rc, _, err = k("rm", "db", env={"VLT_OFFLINE": "1"})
    assert (rc, err) == (1, b"kovra: rm needs the server: unset VLT_OFFLINE\n")
    assert paths(k.server) == []


def test_offline_without_a_cache_or_with_a_bad_one_fails(logged_in):
    k = logged_in
    rc, out, err = k("list", "--offline")
    assert (rc, out) == (1, b"")
    assert err == b"kovra: no sync cache to read offline (a read with VLT_CACHE=1 stores one)\n"
    assert k("list", env=CACHE_ON)[0] == 0
    cache_path(k).write_bytes(flip_last_byte(cache_path(k).read_bytes()))
    k.server.clear_log()
    assert k("list", "--offline") == (1, b"", b"kovra: sync cache discarded: it does not verify\n")
    assert paths(k.server) == []


def test_a_failing_revision_date_request_fails_the_read(cached):
    k = cached
    k.server.rule(REVISION, status=503, body="down")
    rc, out, err = k("list", env=CACHE_ON)
    assert (rc, out, err) == (1, b"", b"kovra: GET /api/accounts/revision-date: HTTP 503: down\n")
    for body in ('"1700000000000"', "{}", "null", "not json", "1.5", "-3"):
        k.server.rule(REVISION, status=200, body=body)
        rc, out, err = k("list", env=CACHE_ON)
        assert (rc, out) == (1, b""), body
        assert err.startswith(b"kovra: GET /api/accounts/revision-date: answer is not a "), body
    k.server.rule(REVISION, drop=True)
    rc, out, err = k("list", env=CACHE_ON)
    assert (rc, out) == (1, b"") and err.startswith(b"kovra: GET ")
    # Offline reading asked for: no request, the cache.
    k.server.rule(REVISION, status=503, times=None)
    assert k("list", "--offline") == (0, b"db\n", b"")


def test_an_unsafe_cache_file_is_refused_never_read(cached, tmp_path):
    k = cached
    path = cache_path(k)
    good = path.read_bytes()
    os.chmod(path, 0o644)
    rc, out, err = k("list", env=CACHE_ON)
    assert (rc, out) == (1, b"")
    assert err == (f"kovra: sync cache {path} is accessible by others (mode 0644); "
                   f"run: chmod 600 {path}\n").encode()
    path.unlink()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_bytes(good)
    os.chmod(elsewhere, 0o600)
    os.symlink(elsewhere, path)
    rc, out, err = k("list", env=CACHE_ON)
    link = f"kovra: sync cache {path} is a symbolic link, which is not followed\n"
    assert (rc, out, err) == (1, b"", link.encode())
    path.unlink()
    os.mkfifo(path, 0o600)
    rc, out, err = k("list", "--offline")
    assert (rc, out, err) == (1, b"", f"kovra: sync cache {path} is not a regular file\n".encode())
    path.unlink()
    path.write_bytes(good)
    os.chmod(path, 0o600)
    os.chmod(k.state_dir, 0o770)
    rc, out, err = k("list", "--offline")
    assert rc == 1 and b"is writable by others" in err
    os.chmod(k.state_dir, 0o700)
    # Refused before anything was read from it: no sync took its place.
    assert SYNC not in paths(k.server)


def test_a_cache_larger_than_the_answer_limit_is_discarded(cached):
    k = cached
    # The answer stored is most of the file: the file's size less a little is below it.
    size = len(cache_path(k).read_bytes())
    rc, out, err = k("list", env={**CACHE_ON, "VLT_MAX_ANSWER_BYTES": str(size // 2)})
    assert err.startswith(b"kovra: sync cache discarded: it is larger than the answer limit\n")
    assert paths(k.server)[:2] == [REVISION, SYNC]


def test_lock_logout_and_another_login_remove_the_cache(cached, kovra_for):
    k = cached
    assert k("lock")[0] == 0
    assert not cache_path(k).exists()
    k.login()
    assert k("list", env=CACHE_ON)[0] == 0 and cache_path(k).exists()
    # Signing in again to the same account with the cache keeps it...
    k.login("--cache")
    assert cache_path(k).exists()
    # ...to another account removes it.
    bob = k.server.add_account("bob@example.com", "bob's password 123", iterations=5000)
    rc, _, err = k("login", env={"VLT_EMAIL": bob.email, "VLT_PASSWORD": bob.password})
    assert rc == 0, err
    assert not cache_path(k).exists()
    k.login()
    assert k("list", env=CACHE_ON)[0] == 0 and cache_path(k).exists()
    assert k("logout")[0] == 0
    assert not cache_path(k).exists()


def test_no_cache_is_written_without_the_option(logged_in):
    k = logged_in
    k.server.add_login("db", password="first-password")
    k.server.age_revisions(60)
    for _ in range(2):
        assert k("list")[:2] == (0, b"db\n")
    assert paths(k.server) == [SYNC, SYNC]
    assert sorted(os.listdir(k.state_dir)) == ["state.json", "state.json.lock"]


def test_a_valid_item_put_into_the_cache_is_never_printed(cached):
    """Another item's password, encrypted under the same key, put in place of the item's:
    everything decrypts, only the tag at the end tells, and the command syncs instead."""
    k = cached
    k.server.add_login("other", password="other-password")
    k.server.age_revisions(60)
    assert k("list", env=CACHE_ON)[0] == 0
    items = k.server.raw_items()
    db = next(i for i in items if i["login"].get("username"))
    other = next(i for i in items if i is not db)
    data = cache_path(k).read_bytes()
    old, new = db["login"]["password"].encode(), other["login"]["password"].encode()
    assert data.count(old) == 1 and len(old) == len(new)
    cache_path(k).write_bytes(data.replace(old, new))
    k.server.clear_log()
    rc, out, err = k("get", "db", "--field", "password", env=CACHE_ON)
    assert (rc, out, err) == (0, b"first-password\n", b"kovra: sync cache discarded: it does not verify\n")
    assert paths(k.server) == [REVISION, SYNC]


def test_the_commands_of_every_kind_use_the_cache_as_they_should(cached):
    """inject, credential and folders are reads that take the cache; restore, a write, syncs
    and leaves the cache for the next read to replace."""
    k = cached
    k.server.add_login("gitsrv", username="git", password="git-pw", uris=["https://git.example"])
    k.server.age_revisions(60)
    assert k("list", env=CACHE_ON)[:2] == (0, b"db\ngitsrv\n")
    k.server.clear_log()
    assert k("inject", input=b"{{ kovra://db/password }}", env=CACHE_ON) == (0, b"first-password", b"")
    assert k("credential", "get", input=b"protocol=https\nhost=git.example\n\n", env=CACHE_ON) == \
        (0, b"username=git\npassword=git-pw\n", b"")
    assert k("folders", env=CACHE_ON)[0] == 0
    assert paths(k.server) == [REVISION] * 3
    assert k("rm", "--trash", "db")[0] == 0
    k.server.clear_log()
    assert k("restore", "db", env=CACHE_ON)[:2] == (0, b"restored: db\n")
    assert SYNC in paths(k.server) and REVISION not in paths(k.server)


def test_a_keyring_session_keeps_its_cache(vault, kovra_for):
    import keyringkit as kr
    if not kr.available():
        pytest.skip("this process may not use the kernel keyring")
    k = kovra_for(vault)
    k.env["VLT_KEY_STORE"] = "keyring"
    vault.add_login("db", password="pw")
    k.login("--cache")
    try:
        vault.age_revisions(60)
        assert k("list")[:2] == (0, b"db\n")
        assert cache_path(k).exists()
        vault.clear_log()
        assert k("get", "db", "--field", "password") == (0, b"pw\n", b"")
        assert paths(vault) == [REVISION]
        assert k("lock") == (0, b"", b"")
        assert not cache_path(k).exists()
    finally:
        key = kr.find(kr.description(k.state_path, vault.url, vault.account.email))
        if key is not None:
            kr.invalidate(key)


@pytest.mark.parametrize("sort_members", [False, True])
def test_reads_by_name_from_the_index_give_what_a_sync_gives(org_vault, logged_in, sort_members):
    """`get`, `env`, `inject` and `run --env-file` take their items and the profile through
    the cache's index: what they print is what the same command prints after a sync, for
    names held by several owners, items under organization keys or keys of their own, one in
    the trash, one that does not decrypt and one that is not there; the profile before the
    items or after them."""
    k, v = logged_in, org_vault
    v.server.knobs(sort_members=sort_members)
    v.server.add_items([vc.login_item(v.alice.user_key, "shared-name", password="trashed", deleted=True),
                        vc.login_item(v.alice.user_key, "personal-mail", password="second-mail")])
    v.server.age_revisions(60)
    env_file = k.state_dir.parent / "refs.env"
    env_file.write_text("A=kovra://shared-name/password\nB=kovra://family-wifi/password\n")
    reads = [("get", "shared-name"), ("get", "team-api"), ("get", "personal-mail"),
             ("get", "lost-secret"), ("get", "nothing-of-that-name"), ("env", "family-wifi"),
             ("run", "--env-file", str(env_file), "personal-note", "--", "printenv", "A", "B", "TOKEN")]
    refs = b"{{ kovra://shared-name/password }} {{ kovra://team-db/password }}\n"
    synced = [k(*args, env={"VLT_CACHE": "0"}) for args in reads] + [k("inject", input=refs)]
    assert k("list", env=CACHE_ON)[0] == 0  # stores the cache
    v.server.clear_log()
    cached = [k(*args, env=CACHE_ON) for args in reads] + [k("inject", input=refs, env=CACHE_ON)]
    for args, want, got in zip(reads + [("inject",)], synced, cached):
        assert got == want, args
    assert paths(v.server) == [REVISION] * len(cached)
