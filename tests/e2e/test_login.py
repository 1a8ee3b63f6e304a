# SPDX-License-Identifier: MIT
"""`kovra login` and `kovra status` against the local vault server.

The server checks the master password hash that kovra sends against the one the fixture
crypto derived on its own, and the tests compare the keys in the state file with the
fixture's, so a wrong derivation, salt or stretching fails here."""

from __future__ import annotations

import hashlib
import json
import os
import re
import socket
import stat
import time
from urllib.parse import quote_plus

import pytest

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
STATE_MEMBERS = ["version", "server", "email", "access_token", "refresh_token", "kdf_type",
                 "kdf_iter", "kdf_memory", "kdf_parallel", "master_key", "stretched_key",
                 "user_sym_key", "confirmed_orgs"]


def add_account(vault, account: vc.Account, **record) -> vc.Account:
    """Registers `account` on the running server, with members of its record overridden."""
    rec = account.record()
    rec.update(record)
    vault.admin("POST", "/accounts", {"account": rec})
    return account


def expected_device_id() -> str:
    d = hashlib.sha256(("orvik-vault:" + socket.gethostname()).encode()).digest()[:16].hex()
    return f"{d[:8]}-{d[8:12]}-{d[12:16]}-{d[16:20]}-{d[20:32]}"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("kdf", [
    dict(kdf=vc.KDF_PBKDF2, iterations=5000),
    dict(kdf=vc.KDF_ARGON2ID, iterations=2, memory=16, parallelism=2),
], ids=["pbkdf2", "argon2id"])
def test_login_writes_the_fixture_keys(vault, kovra_for, kdf):
    acct = vault.add_account("kdf@example.com", "pässword", **kdf)
    k = kovra_for(vault, acct)

    rc, out, err = k("login")
    assert (rc, out, err) == (0, b"", b"")

    text = k.state_path.read_text()
    state = json.loads(text)
    assert list(state) == STATE_MEMBERS
    assert text == json.dumps(state, separators=(",", ":"), ensure_ascii=False)
    assert stat.S_IMODE(os.stat(k.state_path).st_mode) == 0o600
    assert state["access_token"] and state["refresh_token"]
    assert {m: state[m] for m in STATE_MEMBERS if m not in ("access_token", "refresh_token")} == {
        "version": 1, "server": vault.url, "email": acct.email, "kdf_type": acct.kdf,
        "kdf_iter": acct.iterations, "kdf_memory": acct.memory or 0,
        "kdf_parallel": acct.parallelism or 0, "master_key": "", "stretched_key": "",
        "user_sym_key": acct.user_key.hex(), "confirmed_orgs": {}}

    assert k("status") == (0, f"server={vault.url} email={acct.email} unlocked=true\n".encode(), b"")


def test_login_sends_the_email_as_typed(kovra):
    """The e-mail goes out and is stored unchanged; only the salt uses its normalised form."""
    typed = " Alice@Example.COM "
    acct = kovra.server.account
    rc, out, err = kovra("login", env={"VLT_EMAIL": typed})
    assert (rc, out, err) == (0, b"", b"")

    log = kovra.server.log()
    assert [(r["method"], r["path"]) for r in log] == [
        ("POST", "/api/accounts/prelogin"), ("POST", "/identity/connect/token"),
        ("GET", "/api/sync?excludeDomains=true")]
    assert {r["headers"]["host"] for r in log} == {f"127.0.0.1:{kovra.server.port}"}
    prelogin, token, sync = log
    assert prelogin["headers"]["content-type"] == "application/json"
    assert json.loads(prelogin["body"]) == {"email": typed}
    assert token["headers"]["content-type"] == "application/x-www-form-urlencoded"
    assert "authorization" not in token["headers"]
    form = [("client_id", "cli"), ("deviceIdentifier", expected_device_id()),
            ("deviceName", "kovra"), ("deviceType", "9"), ("grant_type", "password"),
            ("password", acct.password_hash), ("scope", "api offline_access"),
            ("username", typed)]
    assert token["body"] == "&".join(f"{n}={quote_plus(v, safe='')}" for n, v in form)
    state = kovra.state()
    assert sync["headers"]["authorization"] == "Bearer " + state["access_token"]

    assert state["email"] == typed
    assert state["user_sym_key"] == acct.user_key.hex()
    assert kovra("status")[1] == f"server={kovra.server.url} email={typed} unlocked=true\n".encode()


@pytest.mark.parametrize("given", ["{url}/", "{url}//"])
def test_server_address_with_final_slash(kovra, given):
    """An address as a browser's address bar shows it is stored and used without the slash."""
    url = kovra.server.url
    kovra.login(env={"VLT_SERVER": given.format(url=url)})
    assert kovra.state()["server"] == url
    kovra.server.add_note("n")
    assert kovra("list") == (0, b"n\n", b"")
    assert {r["path"] for r in kovra.server.log()} >= {"/api/accounts/prelogin", "/api/sync?excludeDomains=true"}
    assert all("//" not in r["path"] for r in kovra.server.log())


def test_login_answers_a_second_factor_demand(vault, kovra_for):
    acct = vault.add_account("totp@example.com", "pw", totp_secret=vc.new_totp_secret())
    k = kovra_for(vault, acct)
    demand = vault.request("POST", "/identity/connect/token", form=vault.login_form(acct)).text
    assert "Two factor required" in demand and len(demand) <= 300
    vault.clear_log()

    # Without the secret and without a terminal to type a code at, the error says what to do.
    rc, out, err = k("login", env={"VLT_TOTP_SECRET": None})
    assert (rc, out, err) == (1, b"", (
        "kovra: login failed: the server wants a second factor: an authenticator code (set "
        "VLT_TOTP_SECRET to the authenticator's secret, or run kovra login at a terminal to type "
        "the code); an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET) signs in without one\n").encode())
    assert k.state() is None
    assert len(vault.log(path="/identity/connect/token")) == 1

    vault.clear_log()
    assert k("login") == (0, b"", b"")
    first, second = vault.log(path="/identity/connect/token")
    head, _, user = first["body"].partition("&username=")
    assert re.fullmatch(re.escape(head) + "&twoFactor=0&twoFactorProvider=0&twoFactorRemember=1"
                        r"&twoFactorToken=\d{6}&username=" + re.escape(user), second["body"])
    assert k("status")[1].endswith(b"unlocked=true\n")


def test_failed_sign_in_keeps_the_earlier_session(vault, logged_in):
    before = logged_in.state_path.read_bytes()
    wrong = vault.request("POST", "/identity/connect/token",
                          form=vault.login_form(password="bm90IHRoZSBoYXNo")).text
    assert wrong.startswith('{"error":"invalid_grant"')

    rc, out, err = logged_in("login", "-password", "not the password")
    assert (rc, out, err) == (1, b"", f"kovra: login failed: {wrong}\n".encode())
    assert logged_in.state_path.read_bytes() == before


def error_body(size: int) -> str:
    return '{"error":"' + "x" * (size - 12) + '"}'


# Each row: what to set up, the arguments of `login`, and the error line; "PREFIX*" means the
# line starts with PREFIX and the rest is the HTTP client's or JSON reader's own words.
# {url} is the server's base URL, {down} one where nothing listens, {invalid} the server's
# answer to a wrong one-time code.
SIGN_IN_FAILURES = [
    ("server down", ("-server", "{down}"), "prelogin: POST {down}/api/accounts/prelogin: *"),
    ("prelogin 500", (), "prelogin: POST /api/accounts/prelogin: HTTP 500: busy"),
    ("token dropped", (), "token: POST {url}/identity/connect/token: *"),
    ("token not json", (), "*"),
    ("token 300 bytes", (), "login failed: " + error_body(300)),
    ("token 301 bytes", (), "login failed: " + error_body(301)[:300] + "..."),
    ("totp undecodable", (), "totp: *"),
    ("totp wrong code", (), "token(2fa): POST /identity/connect/token: HTTP 400: {invalid}"),
]


@pytest.mark.parametrize("case, args, line", SIGN_IN_FAILURES, ids=[r[0] for r in SIGN_IN_FAILURES])
def test_sign_in_failures(vault, kovra_for, case, args, line):
    acct = vault.account
    env = {}
    invalid = ""
    if case == "prelogin 500":
        vault.rule("/api/accounts/prelogin", status=500, body="busy", content_type="text/plain")
    elif case == "token dropped":
        vault.rule("/identity/connect/token", drop=True)
    elif case == "token not json":
        vault.rule("/identity/connect/token", status=200, body="<html>", content_type="text/html")
    elif case.startswith("token 30"):
        vault.rule("/identity/connect/token", status=400, body=error_body(int(case[6:9])))
    elif case.startswith("totp"):
        acct = vault.add_account("totp@example.com", "pw", totp_secret=vc.new_totp_secret())
        env["VLT_TOTP_SECRET"] = "not base32!" if case == "totp undecodable" else vc.new_totp_secret()
        valid = {vc.totp(acct.totp_secret, time.time() + d) for d in (-30, 0, 30, 60)}
        wrong = next(c for c in ("000000", "111111", "222222", "333333", "444444") if c not in valid)
        invalid = vault.request("POST", "/identity/connect/token", form=vault.login_form(
            acct, twoFactorProvider="0", twoFactorToken=wrong)).text
        assert "Two-step token is invalid" in invalid
        vault.clear_log()
    k = kovra_for(vault, acct)
    fill = dict(url=vault.url, down=f"http://127.0.0.1:{free_port()}", invalid=invalid)
    for name, value in fill.items():
        args = [a.replace("{" + name + "}", value) for a in args]
        line = line.replace("{" + name + "}", value)
    want = ("kovra: " + line).encode()

    rc, out, err = k("login", *args, env=env)
    assert (rc, out) == (1, b"")
    assert err.count(b"\n") == 1 and err.endswith(b"\n")
    if want.endswith(b"*"):
        assert err.startswith(want[:-1]), err
    else:
        assert err == want + b"\n"
    assert k.state() is None
    if case == "totp undecodable":  # no code, so no second request
        assert len(vault.log(path="/identity/connect/token")) == 1


def test_login_keeps_the_tokens_of_a_refresh_during_unlock(vault, kovra):
    """With rotating refresh tokens, storing the sign-in's tokens would leave a dead one."""
    vault.knobs(refresh_token_mode="rotate")
    vault.rule(SYNC, status=401, times=1)
    assert kovra("login") == (0, b"", b"")
    assert [(r["method"], r["path"]) for r in vault.log()][1:] == [
        ("POST", "/identity/connect/token"), ("GET", SYNC), ("POST", "/identity/connect/token"),
        ("GET", SYNC)]
    state = kovra.state()
    assert vault.log()[-1]["headers"]["authorization"] == "Bearer " + state["access_token"]
    assert state["user_sym_key"] == kovra.server.account.user_key.hex()

    vault.add_login("db", password="pw")
    vault.expire_tokens()
    assert kovra("get", "db", "--field", "password") == (0, b"pw\n", b"")


@pytest.mark.parametrize("profile_key, message", [
    ("", "sync: empty profile key"),
    ("not-an-encstring", "encstring missing type header"),
    (None, "decrypt user key: mac mismatch"),  # the user key under a key not the account's
], ids=["empty", "unparsable", "foreign"])
def test_unlock_failure_leaves_a_locked_session(vault, kovra_for, profile_key, message):
    acct = vc.register("locked@example.com", "pw")
    add_account(vault, acct, key=vc.enc(vc.new_key(), acct.user_key) if profile_key is None
                else profile_key)
    k = kovra_for(vault, acct)

    assert k("login") == (1, b"", f"kovra: {message}\n".encode())
    state = k.state()
    assert list(state) == STATE_MEMBERS[:-1]  # no organization confirmed without a profile read
    assert (state["master_key"], state["stretched_key"], state["user_sym_key"]) == ("", "", "")
    assert k("status") == (0, f"server={vault.url} email={acct.email} unlocked=false\n".encode(), b"")
    # No key, so no item decrypts: every item command says so instead of finding nothing.
    vault.add_login("db", acct, password="pw")
    vault.clear_log()
    assert k("list") == (1, b"", b"kovra: vault is locked; kovra unlock (or kovra login) unlocks it\n")
    assert k("get", "db") == (1, b"", b"kovra: vault is locked; kovra unlock (or kovra login) unlocks it\n")
    assert vault.log() == []


def test_login_stops_when_the_state_cannot_be_written(vault, kovra, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    rc, out, err = kovra("login", env={"VLT_STATE_DIR": str(blocker / "state")})
    assert (rc, out) == (1, b"")
    assert err.startswith(b"kovra: ") and str(blocker).encode() in err and err.count(b"\n") == 1
    assert blocker.read_text() == ""
    assert [r["path"] for r in vault.log()] == ["/api/accounts/prelogin", "/identity/connect/token"]
