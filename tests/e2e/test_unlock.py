# SPDX-License-Identifier: MIT
"""`kovra unlock` after `kovra lock`: the keys come back from the master password and the
stored session alone, with no sign-in; and `login` taking its server and e-mail address from
the stored session."""

from __future__ import annotations

from urllib.parse import parse_qsl

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
TOKEN = "/identity/connect/token"
UNLOCK_NEEDS = b"kovra: unlock needs VLT_PASSWORD (or -password)\n"


def paths(vault) -> list:
    return [r["path"] for r in vault.log()]


def without_copies(state: dict) -> dict:
    # The opened copies are encrypted afresh (a new IV) each time they are made.
    return {k: v for k, v in state.items() if k != "org_keys_open"}


def test_unlock_restores_what_login_stored(org_vault, logged_in):
    v = org_vault
    before = logged_in.state()
    assert before["org_keys"] and before["org_keys_open"]
    assert logged_in("lock") == (0, b"", b"")
    v.server.clear_log()

    assert logged_in("unlock") == (0, b"", b"")
    assert paths(v.server) == [SYNC]  # no prelogin, no token request
    after = logged_in.state()
    assert without_copies(after) == without_copies(before)
    assert list(after["org_keys_open"]) == list(before["org_keys_open"])
    assert logged_in("get", "team-db", "--field", "password")[0] == 0
    assert logged_in("status")[1].endswith(b"unlocked=true\n")


def test_unlock_asks_no_second_factor_and_renews_an_expired_token(vault, kovra_for):
    acct = vault.add_account("two@example.com", "pw", totp_secret=vc.new_totp_secret())
    k = kovra_for(vault, acct)
    k.login()
    vault.add_login("db", acct, password="s3cret")
    assert k("lock") == (0, b"", b"")
    access_token = k.state()["access_token"]
    vault.expire_tokens()
    vault.clear_log()

    # No secret for the second factor and no terminal: a sign-in would fail here.
    assert k("unlock", env={"VLT_TOTP_SECRET": None}) == (0, b"", b"")
    assert paths(vault) == [SYNC, TOKEN, SYNC]
    grant = dict(parse_qsl(vault.log()[1]["body"]))
    assert grant["grant_type"] == "refresh_token"
    assert k.state()["access_token"] not in ("", access_token)  # the renewed token is stored
    assert k("get", "db", "--field", "password") == (0, b"s3cret\n", b"")


def test_wrong_password_changes_nothing(vault, logged_in):
    assert logged_in("lock") == (0, b"", b"")
    locked = logged_in.state_path.read_bytes()
    vault.clear_log()
    rc, out, err = logged_in("unlock", env={"VLT_PASSWORD": "not the password"})
    assert (rc, out) == (1, b"")
    assert err.startswith(b"kovra: wrong master password (decrypt user key: ") and err.count(b"\n") == 1
    assert logged_in.state_path.read_bytes() == locked
    assert paths(vault) == [SYNC]
    # The option takes the password too, as login's does.
    assert logged_in("unlock", "-password", vault.account.password, env={"VLT_PASSWORD": None}) == \
        (0, b"", b"")


def test_unlock_needs_a_session_and_a_password(vault, kovra, logged_in):
    rc, out, err = kovra("unlock", env={"VLT_STATE_DIR": str(kovra.home / "none")})
    assert (rc, out) == (1, b"") and err.startswith(b"kovra: open ") and err.count(b"\n") == 1
    assert logged_in("lock") == (0, b"", b"")
    assert logged_in("unlock", env={"VLT_PASSWORD": None}) == (1, b"", UNLOCK_NEEDS)
    assert vault.log() == []


def test_unlock_asks_at_the_terminal(vault, logged_in):
    assert logged_in("lock") == (0, b"", b"")
    with logged_in.tty("unlock", env={"VLT_PASSWORD": None}) as t:
        t.expect("Master password: ")
        assert not t.echo_on()
        t.type(vault.account.password)
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    assert logged_in("status")[1].endswith(b"unlocked=true\n")


def test_login_takes_server_and_email_from_the_stored_session(vault, logged_in):
    stored = logged_in.state()
    vault.clear_log()
    # Neither option nor variable: the stored server and address, not the built-in default.
    assert logged_in("login", env={"VLT_SERVER": None, "VLT_EMAIL": None}) == (0, b"", b"")
    assert paths(vault)[0] == "/api/accounts/prelogin"
    state = logged_in.state()
    assert (state["server"], state["email"]) == (stored["server"], stored["email"])

    # The stored address goes only with the stored server.
    other = vault.url.replace("127.0.0.1", "localhost")
    rc, out, err = logged_in("login", "-server", other, env={"VLT_SERVER": None, "VLT_EMAIL": None})
    assert (rc, out, err) == (1, b"", b"kovra: login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)\n")
    assert logged_in.state()["server"] == stored["server"]


def test_api_key_session_unlocks_and_renews_by_its_key(vault, kovra):
    acct = vault.account
    env = {"VLT_CLIENT_ID": acct.client_id, "VLT_CLIENT_SECRET": acct.api_key}
    kovra.login(env=env)
    vault.add_login("db", password="pw")
    assert kovra("lock") == (0, b"", b"")
    vault.expire_tokens()
    vault.clear_log()
    # The variables are not needed again: the session keeps its key.
    assert kovra("unlock") == (0, b"", b"")
    grants = [dict(parse_qsl(r["body"]))["grant_type"] for r in vault.log(path=TOKEN)]
    assert grants == ["client_credentials"]
    assert kovra("get", "db", "--field", "password") == (0, b"pw\n", b"")
