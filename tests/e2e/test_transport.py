# SPDX-License-Identifier: MIT
"""The request layer seen from the command line: token refresh and what it stores, status
errors and how their answer text is cut, HTTPS with a private certificate authority, and
what goes on the wire."""

from __future__ import annotations

import subprocess

import pytest

import harness
import vaultcrypto as vc
from conftest import EMAIL, ITERATIONS, PASSWORD

SYNC = "/api/sync?excludeDomains=true"
GET_SYNC, REFRESH = ("GET", SYNC), ("POST", "/identity/connect/token")


def requests(vault) -> list:
    return [(r["method"], r["path"]) for r in vault.log()]


@pytest.mark.parametrize("mode", ["same", "rotate", "omit"])
def test_expired_token_is_refreshed_and_stored(vault, logged_in, mode):
    vault.add_login("db", password="pw")
    vault.knobs(refresh_token_mode=mode)
    before = logged_in.state()
    vault.expire_tokens()

    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")
    assert requests(vault) == [GET_SYNC, REFRESH, GET_SYNC]
    first, refresh, repeat = vault.log()
    assert refresh["body"] == ("client_id=cli&grant_type=refresh_token&refresh_token="
                               + before["refresh_token"] + "&scope=api+offline_access")
    after = logged_in.state()
    assert after["access_token"] != before["access_token"]
    assert repeat["headers"]["authorization"] == "Bearer " + after["access_token"]
    if mode == "rotate":
        assert after["refresh_token"] not in ("", before["refresh_token"])
    else:  # an answer without a refresh token keeps the old one
        assert after["refresh_token"] == before["refresh_token"]
    assert {k: v for k, v in after.items() if not k.endswith("_token")} == \
        {k: v for k, v in before.items() if not k.endswith("_token")}

    # The next run starts with the stored token and needs no refresh; after a rotation the
    # stored refresh token is the one that still works.
    vault.clear_log()
    assert logged_in("list") == (0, b"db\n", b"")
    assert requests(vault) == [GET_SYNC]
    vault.expire_tokens()
    assert logged_in("list") == (0, b"db\n", b"")


def test_concurrent_runs_after_expiry_refresh_once(vault, logged_in):
    """Eight CI jobs share one session and start after its access token expired. With a server
    that rotates refresh tokens, each refreshing on its own would leave all but one with a
    refused refresh token: one run refreshes, the others wait for its lock and use what it
    stored."""
    runs = 8
    vault.add_login("db", password="pw")
    vault.knobs(refresh_token_mode="rotate")
    vault.expire_tokens()
    # A slow token endpoint lets every run meet the expired token before the first refresh
    # is stored.
    vault.rule("/identity/connect/token", delay=0.5, times=None)
    vault.clear_log()

    procs = [subprocess.Popen([logged_in.binary, "get", "db", "--field", "password"], env=logged_in.env,
                              cwd=str(logged_in.home), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(runs)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=60)
        results.append((p.returncode, out, err))
    assert results == [(0, b"pw\n", b"")] * runs
    log = requests(vault)
    assert log.count(REFRESH) == 1, log
    assert log.count(GET_SYNC) <= 2 * runs  # each run: at most its refused sync and one more

    # What was stored is the live pair: the next expiry is refreshed with it.
    vault.clear_rules()
    vault.expire_tokens()
    assert logged_in("list") == (0, b"db\n", b"")
    assert requests(vault)[-3:] == [GET_SYNC, REFRESH, GET_SYNC]


@pytest.mark.parametrize("setup, sent, why", [
    ("no refresh token", [GET_SYNC], ""),
    # A refresh that fails says why, not only that the token was refused.
    ("refresh refused", [GET_SYNC, REFRESH], 'refresh failed: {"error":"invalid_grant"}'),
    ("401 after every refresh", [GET_SYNC, REFRESH, GET_SYNC, REFRESH, GET_SYNC], "still no"),
])
def test_unresolved_401_is_reported(vault, kovra, setup, sent, why):
    if setup == "no refresh token":
        vault.knobs(login_refresh_token=False)
    kovra.login()
    before = kovra.state()
    assert ("refresh_token" in before) == (setup != "no refresh token")
    if setup == "401 after every refresh":
        vault.rule(SYNC, status=401, body=why, content_type="text/plain", times=None)
    else:
        vault.expire_tokens(refresh=True)
    vault.clear_log()

    assert kovra("list") == (1, b"", f"kovra: GET {SYNC}: HTTP 401: {why}\n".encode())
    assert requests(vault) == sent  # the refreshes are bounded
    # The tokens change only when a refresh succeeded.
    refreshed = setup == "401 after every refresh"
    assert (kovra.state()["access_token"] != before["access_token"]) == refreshed


def test_base_url_with_a_path_prefix(tmp_path, kovra_for):
    d = tmp_path / "prefixed"
    d.mkdir()
    server = harness.VaultServer(str(d / "data.json"), [vc.register(EMAIL, PASSWORD,
                                                                    iterations=ITERATIONS)],
                                 prefix="/vault").start()
    try:
        k = kovra_for(server)
        assert server.url.endswith("/vault")
        server.add_login("db", password="pw")
        k.login()
        assert k("get", "db", "--field", "password") == (0, b"pw\n", b"")
        assert all(r["path"].startswith("/vault/") for r in server.log())
        # A base URL ending in "/" is used and stored without it.
        server.clear_log()
        assert k("login", "-server", server.url + "/") == (0, b"", b"")
        assert k.state()["server"] == server.url
        assert all(r["path"].startswith("/vault/") and "//" not in r["path"] for r in server.log())
    finally:
        server.stop()


@pytest.mark.parametrize("size", [200, 201])
def test_status_error_text_is_cut_at_200_bytes(logged_in, size):
    body = ("é" + "x" * (size - 2))  # two bytes, so the cut counts bytes, not characters
    assert len(body.encode()) == size
    logged_in.server.rule(SYNC, status=500, body=body, content_type="text/plain")
    cut = body.encode() if size <= 200 else body.encode()[:200] + b"..."
    rc, out, err = logged_in("list")
    assert (rc, out, err) == (1, b"", b"kovra: GET " + SYNC.encode() + b": HTTP 500: " + cut + b"\n")


def test_https_with_a_private_certificate(tls_vault, kovra_for):
    k = kovra_for(tls_vault)
    tls_vault.add_login("secure", password="pw")
    assert k.env["SSL_CERT_FILE"] == tls_vault.ca_file
    k.login()
    assert k("get", "secure", "--field", "password") == (0, b"pw\n", b"")

    # Without the certificate the system's trust store refuses the server.
    tls_vault.clear_log()
    for args in (("login",), ("list",)):
        rc, out, err = k(*args, env={"SSL_CERT_FILE": None})
        assert (rc, out) == (1, b"")
        assert err.startswith(b"kovra: ") and err.endswith(b"\n") and err.count(b"\n") == 1
        assert b"certificate" in err.lower(), err
    assert tls_vault.log() == []


@pytest.mark.parametrize("args", [("list",), ("list", "x"), ("get", "db"), ("env", "db"),
                                  ("folders",), ("status",)])
def test_each_command_sends_one_sync_to_loopback(vault, logged_in, args):
    vault.add_login("db", password="pw")
    rc, _, err = logged_in(*args)
    assert (rc, err) == (0, b"")
    log = vault.log()
    if args == ("status",):  # a report on the state file alone
        assert log == []
        return
    (sync,) = log
    assert (sync["method"], sync["path"]) == GET_SYNC
    assert sync["headers"]["host"] == f"127.0.0.1:{vault.port}"
    assert sync["client"].startswith("127.0.0.1")
    assert sync["headers"]["authorization"] == "Bearer " + logged_in.state()["access_token"]
    assert "content-type" not in sync["headers"] and sync["body"] == ""
