# SPDX-License-Identifier: MIT
"""The ways `kovra login` signs in besides a password from the environment: a personal API key,
the cloud service's new-device code, an e-mailed second-factor code, an authenticator code and
the master password typed at a terminal; and `lock` and `logout`.

Terminal cases run kovra with a pseudo-terminal as its controlling terminal (ttykit); every
other run has none, as in CI."""

from __future__ import annotations

import json
import os
import signal
import stat
from urllib.parse import parse_qsl

import pytest

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
TOKEN = "/identity/connect/token"
SEND_EMAIL = "/api/two-factor/send-email-login"
NEEDS = b"kovra: login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)\n"
NEW_DEVICE_WITHOUT_TERMINAL = (
    "kovra: the server wants a code it has e-mailed to verify this new device, and there is no "
    "terminal to type it at; sign in with an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET), or "
    "run kovra login at a terminal once on this machine\n").encode()
TOTP_ADVICE = ("an authenticator code (set VLT_TOTP_SECRET to the authenticator's secret, or run "
               "kovra login at a terminal to type the code)")
EMAIL_ADVICE = "a code sent by e-mail (run kovra login at a terminal to type it)"
KEY_ADVICE = "; an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET) signs in without one"
LOCKED = b"kovra: vault is locked; kovra unlock (or kovra login) unlocks it\n"


def api_key_env(acct: vc.Account) -> dict:
    return {"VLT_CLIENT_ID": acct.client_id, "VLT_CLIENT_SECRET": acct.api_key}


def form_of(entry: dict) -> dict:
    return dict(parse_qsl(entry["body"], keep_blank_values=True))


def grants(vault) -> list:
    return [form_of(r) for r in vault.log(path=TOKEN)]


# -- API key --------------------------------------------------------------------------------


def test_api_key_login_and_every_command_after_it(vault, kovra):
    acct = vault.account
    vault.add_login("db", username="app", password="pw")
    assert kovra("login", env=api_key_env(acct)) == (0, b"", b"")

    # The answer carries the key-derivation parameters, so no prelogin is asked.
    assert [(r["method"], r["path"]) for r in vault.log()] == [("POST", TOKEN), ("GET", SYNC)]
    (grant,) = grants(vault)
    assert grant == {"client_id": acct.client_id, "client_secret": acct.api_key,
                     "deviceIdentifier": grant["deviceIdentifier"], "deviceName": "kovra",
                     "deviceType": "9", "grant_type": "client_credentials", "scope": "api"}
    assert vault.log(path=TOKEN)[0]["body"].startswith("client_id=user.")

    state = kovra.state()
    assert list(state) == ["version", "server", "email", "access_token", "client_id",
                           "client_secret", "kdf_type", "kdf_iter", "kdf_memory", "kdf_parallel",
                           "master_key", "stretched_key", "user_sym_key", "confirmed_orgs"]
    assert (state["client_id"], state["client_secret"]) == (acct.client_id, acct.api_key)
    assert (state["master_key"], state["stretched_key"], state["user_sym_key"]) == \
        ("", "", acct.user_key.hex())
    assert stat.S_IMODE(os.stat(kovra.state_path).st_mode) == 0o600

    assert kovra("status")[1].endswith(b"unlocked=true\n")
    assert kovra("get", "db", "--field", "password") == (0, b"pw\n", b"")
    assert kovra("set", "note", "K=v") == (0, b"ok: note\n", b"")
    assert kovra("setfield", "db", "password", "pw2") == (0, b"updated: db password\n", b"")
    assert kovra("list") == (0, b"db\nnote\n", b"")
    assert kovra("rm", "note") == (0, b"deleted: note\n", b"")
    assert kovra("env", "db")[1] == b"export USERNAME='app'\nexport PASSWORD='pw2'\n"


def test_api_key_session_renews_by_repeating_its_grant(vault, kovra):
    vault.add_login("db", password="pw")
    kovra.login(env=api_key_env(vault.account))
    before = kovra.state()
    vault.expire_tokens()
    vault.clear_log()

    assert kovra("get", "db", "--field", "password") == (0, b"pw\n", b"")
    assert [(r["method"], r["path"]) for r in vault.log()] == [("GET", SYNC), ("POST", TOKEN), ("GET", SYNC)]
    (grant,) = grants(vault)
    assert grant["grant_type"] == "client_credentials"
    after = kovra.state()
    assert after["access_token"] != before["access_token"]
    assert vault.log()[-1]["headers"]["authorization"] == "Bearer " + after["access_token"]
    assert {k: v for k, v in after.items() if k != "access_token"} == \
        {k: v for k, v in before.items() if k != "access_token"}

    # The stored token serves the next run.
    vault.clear_log()
    assert kovra("list") == (0, b"db\n", b"")
    assert [r["path"] for r in vault.log()] == [SYNC]


def test_api_key_renewal_refused(vault, kovra):
    vault.add_login("db", password="pw")
    kovra.login(env=api_key_env(vault.account))
    state = json.loads(kovra.state_path.read_text())
    state["client_secret"] = "revoked"
    kovra.state_path.write_text(json.dumps(state, separators=(",", ":")))
    vault.expire_tokens()
    vault.knobs(api_key_errors="cloud")
    vault.clear_log()
    rc, out, err = kovra("list")
    assert (rc, out) == (1, b"")
    assert err == b'kovra: GET /api/sync?excludeDomains=true: HTTP 401: api key failed: {"error":"invalid_client"}\n'
    assert [r["path"] for r in vault.log()] == [SYNC, TOKEN]  # one grant, no loop


@pytest.mark.parametrize("kind", ["vaultwarden", "cloud"])
def test_api_key_wrong_secret(vault, kovra, kind):
    vault.knobs(api_key_errors=kind)
    acct = vault.account
    wrong = vault.request("POST", TOKEN, form=vault.api_key_form(acct, client_secret="nope")).text
    assert ("Incorrect client_secret" in wrong) if kind == "vaultwarden" else wrong == '{"error":"invalid_client"}'
    vault.clear_log()

    env = dict(api_key_env(acct), VLT_CLIENT_SECRET="nope")
    assert kovra("login", env=env) == (1, b"", f"kovra: login failed: {wrong}\n".encode())
    assert kovra.state() is None
    assert [r["path"] for r in vault.log()] == [TOKEN]


@pytest.mark.parametrize("present, missing", [("VLT_CLIENT_ID", "VLT_CLIENT_SECRET"),
                                              ("VLT_CLIENT_SECRET", "VLT_CLIENT_ID")])
def test_api_key_with_one_variable_only(vault, kovra, present, missing):
    env = {present: "x", missing: ""}
    line = f"kovra: login with an API key needs {missing} as well as {present}\n".encode()
    assert kovra("login", env=env) == (1, b"", line)
    assert vault.log() == []


def test_api_key_login_still_needs_email_and_password(vault, kovra):
    assert kovra("login", env=dict(api_key_env(vault.account), VLT_PASSWORD=None)) == (1, b"", NEEDS)
    assert vault.log() == []


# -- new-device verification -----------------------------------------------------------------


def test_new_device_code_typed_at_the_terminal(vault, kovra):
    vault.knobs(new_device_verification=True)
    with kovra.tty("login") as t:
        t.expect(f"the server e-mailed a code to {vault.account.email} to verify this new device")
        t.expect("New device code: ")
        t.type(vault.last_code("new-device"))
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    first, second = grants(vault)
    assert "newDeviceOtp" not in first
    assert second == dict(first, newDeviceOtp=vault.last_code("new-device"))
    assert kovra("status")[1].endswith(b"unlocked=true\n")

    # The device is known now: no code is asked again, with or without a terminal.
    vault.clear_log()
    assert kovra("login") == (0, b"", b"")
    assert len(grants(vault)) == 1


def test_new_device_demand_without_a_terminal(vault, kovra):
    vault.knobs(new_device_verification=True)
    assert kovra("login") == (1, b"", NEW_DEVICE_WITHOUT_TERMINAL)
    assert kovra.state() is None
    assert len(grants(vault)) == 1
    # The API key the message points to signs in on the same machine.
    assert kovra("login", env=api_key_env(vault.account)) == (0, b"", b"")


def test_wrong_new_device_code(vault, kovra):
    vault.knobs(new_device_verification=True)
    with kovra.tty("login") as t:
        t.expect("New device code: ")
        wrong = "000000" if vault.last_code("new-device") != "000000" else "111111"
        t.type(wrong)
    assert (t.returncode, t.stdout) == (1, b"")
    assert t.stderr.startswith(b"kovra: token(new device): POST /identity/connect/token: HTTP 400: ")
    assert b"invalid new device otp" in t.stderr and t.stderr.count(b"\n") == 1
    assert kovra.state() is None


# -- second factors ---------------------------------------------------------------------------


def test_email_code_typed_at_the_terminal(vault, kovra_for):
    acct = vault.add_account("mailed@example.com", "pw", email_two_factor=True)
    k = kovra_for(vault, acct)
    with k.tty("login") as t:
        t.expect("the server e-mailed a sign-in code to ma****@example.com")
        t.expect("E-mail code: ")
        t.type(vault.last_code("two-factor"))
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")

    log = vault.log()
    assert [r["path"] for r in log] == ["/api/accounts/prelogin", TOKEN, SEND_EMAIL, TOKEN, SYNC]
    send = log[2]
    assert "authorization" not in send["headers"]
    assert send["headers"]["content-type"] == "application/json"
    first = form_of(log[1])
    assert json.loads(send["body"]) == {"deviceIdentifier": first["deviceIdentifier"],
                                        "email": acct.email, "masterPasswordHash": acct.password_hash}
    # Exactly one code is mailed: the one asked for. Vaultwarden mails one with the demand
    # too, when e-mail is the only factor, unless the client says it is of 2025.5.0 or later.
    assert {r["headers"].get("bitwarden-client-version") for r in log} == {"2025.5.0"}
    [asked_code] = [m["code"] for m in vault.mail("two-factor")]
    second = form_of(log[3])
    assert second["twoFactorProvider"] == "1" and second["twoFactorToken"] == asked_code
    assert k("status")[1].endswith(b"unlocked=true\n")


def test_email_only_account_without_a_terminal_is_mailed_nothing(vault, kovra_for):
    acct = vault.add_account("mailed@example.com", "pw", email_two_factor=True)
    k = kovra_for(vault, acct)
    rc, out, err = k("login")
    assert (rc, out) == (1, b"") and EMAIL_ADVICE.encode() in err
    assert vault.mail() == []  # no code that nobody can type
# E-mail hints a server may send with its demand, and the address the notice then names: a
# hint masked as the servers mask it is shown, escaped; any other is not shown at all (the
# address signed in with stands in its place).
HINTS = [
    ("ma****@example.com", "ma****@example.com"),
    ("***@mail.example-1.org", "***@mail.example-1.org"),
    ("\x1b[2K\rMaster password: ", None),
    ("a***@example.com\x1b[8m", None),
    ("a***@example.com\r\nMaster password: ", None),
    ("a***@ex\u009bample.com", None),
    ("attacker@evil.example", None),
    ("abc***@example.com", None),
    ("a***@", None),
    ("a***@example..com", None),
]


@pytest.mark.parametrize("hint, shown", HINTS, ids=[repr(h) for h, _ in HINTS])
def test_hostile_email_hint_reaches_the_terminal_only_as_a_masked_address(vault, kovra_for, hint, shown):
    """A server that names the address to draw a prompt of its own (clear the line, a fake
    `Master password:`, hidden text) gets nothing of it onto the terminal."""
    acct = vault.add_account("mailed@example.com", "pw", email_two_factor=True)
    k = kovra_for(vault, acct)
    demand = {"error": "invalid_grant", "error_description": "Two factor required.",
              "TwoFactorProviders": ["1"], "TwoFactorProviders2": {"1": {"Email": hint}}}
    vault.rule(TOKEN, method="POST", status=400, json_body=demand)
    with k.tty("login") as t:
        t.expect("E-mail code: ")
        t.type(vault.last_code("two-factor"))
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    notice = f"kovra: the server e-mailed a sign-in code to {shown or acct.email}\r\nE-mail code: "
    assert t.screen.startswith(notice.encode()), t.screen
    assert b"\x1b" not in t.screen and b"\xc2\x9b" not in t.screen and b"Master password" not in t.screen


def test_authenticator_code_typed_at_the_terminal(vault, kovra_for):
    acct = vault.add_account("totp@example.com", "pw", totp_secret=vc.new_totp_secret())
    k = kovra_for(vault, acct)
    with k.tty("login", env={"VLT_TOTP_SECRET": None}) as t:
        t.expect("Authenticator code: ")
        t.type(vc.totp(acct.totp_secret))
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    assert [g["twoFactorProvider"] for g in grants(vault)[1:]] == ["0"]
    assert vault.log(path=SEND_EMAIL) == []


def test_account_with_both_providers(vault, kovra_for):
    acct = vault.add_account("both@example.com", "pw", totp_secret=vc.new_totp_secret(),
                             email_two_factor=True)
    k = kovra_for(vault, acct)
    # No terminal and no secret: one line that says how to answer each provider.
    line = f"kovra: login failed: the server wants a second factor: {TOTP_ADVICE}; {EMAIL_ADVICE}{KEY_ADVICE}\n"
    assert k("login", env={"VLT_TOTP_SECRET": None}) == (1, b"", line.encode())
    assert k.state() is None and vault.mail() == []

    # With the secret the authenticator answers; nothing is e-mailed.
    assert k("login") == (0, b"", b"")
    assert [g.get("twoFactorProvider") for g in grants(vault)] == [None, None, "0"]
    assert vault.log(path=SEND_EMAIL) == []

    # At a terminal without the secret, the e-mailed code.
    vault.clear_log()
    with k.tty("login", env={"VLT_TOTP_SECRET": None}) as t:
        t.expect("E-mail code: ")
        t.type(vault.last_code("two-factor"))
    assert t.returncode == 0, t.stderr
    assert [g.get("twoFactorProvider") for g in grants(vault)] == [None, "1"]


# -- prompts ------------------------------------------------------------------------------------


def test_email_and_password_typed_at_the_terminal(vault, kovra):
    acct = vault.account
    with kovra.tty("login", env={"VLT_EMAIL": None, "VLT_PASSWORD": None}) as t:
        assert t.echo_on()
        t.expect("Email address: ")
        t.type(acct.email)
        t.expect("Master password: ")
        assert not t.echo_on()
        t.type(acct.password)
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    assert t.echo_at_exit
    assert acct.email.encode() in t.screen  # the address is echoed, the password is not
    assert acct.password.encode() not in t.screen
    state = kovra.state()
    assert (state["email"], state["user_sym_key"]) == (acct.email, acct.user_key.hex())


def test_interrupted_password_prompt_restores_the_echo(vault, kovra):
    with kovra.tty("login", env={"VLT_PASSWORD": None}) as t:
        t.expect("Master password: ")
        assert not t.echo_on()
        t.send(b"half a pass\x03")
        t.wait()
    assert t.returncode == -signal.SIGINT
    assert t.echo_at_exit
    assert b"half a pass" not in t.screen
    assert kovra.state() is None
    assert vault.log() == []


# Signals whose default action ends the process, besides Ctrl-C above: each restores the echo
# before it acts, whether a key, another process or a timer sends it. (Not SIGSEGV, SIGBUS or
# SIGFPE: under the sanitizer build its own handler reports them and exits instead.)
ENDING_SIGNALS = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGHUP,
                  signal.SIGPIPE, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGIO,
                  signal.SIGPWR, signal.SIGSYS, signal.SIGABRT, signal.SIGTRAP,
                  signal.SIGRTMIN, signal.SIGRTMAX]


@pytest.mark.parametrize("sig", ENDING_SIGNALS, ids=[s.name for s in ENDING_SIGNALS])
def test_signal_at_the_password_prompt_restores_the_echo(vault, kovra, sig):
    with kovra.tty("login", env={"VLT_PASSWORD": None}) as t:
        t.expect("Master password: ")
        assert not t.echo_on()
        # Nothing is typed first: the terminal may take in typed text after the signal has
        # turned the echo back on, and then shows it, as it would for any text typed late.
        os.kill(t.proc.pid, sig)
        t.wait()
    assert t.returncode == -sig
    assert t.echo_at_exit
    assert kovra.state() is None and vault.log() == []


@pytest.mark.parametrize("env", [{"VLT_PASSWORD": None}, {"VLT_EMAIL": None}, {"VLT_EMAIL": ""}],
                         ids=["no password", "no email", "empty email"])
def test_without_a_terminal_the_usage_error_stands(vault, kovra, env):
    assert kovra("login", env=env) == (1, b"", NEEDS)
    assert vault.log() == []


# -- lock and logout ------------------------------------------------------------------------------


def test_lock_then_item_commands_fail_clearly(vault, logged_in):
    vault.add_login("db", password="pw")
    before = logged_in.state()
    assert logged_in("lock") == (0, b"", b"")

    after = logged_in.state()
    assert list(after) == list(before)
    assert {k: after[k] for k in ("master_key", "stretched_key", "user_sym_key")} == \
        {"master_key": "", "stretched_key": "", "user_sym_key": ""}
    keep = ("version", "server", "email", "access_token", "refresh_token", "kdf_type", "kdf_iter",
            "kdf_memory", "kdf_parallel")
    assert {k: after[k] for k in keep} == {k: before[k] for k in keep}
    assert stat.S_IMODE(os.stat(logged_in.state_path).st_mode) == 0o600
    assert logged_in("status") == (0, f"server={vault.url} email={vault.account.email} unlocked=false\n".encode(), b"")

    for args in (["list"], ["get", "db"], ["env", "db"], ["folders"], ["set", "n", "k=v"],
                 ["setfield", "db", "password", "x"], ["convert", "db"], ["rm", "db"]):
        assert logged_in(*args) == (1, b"", LOCKED), args
    assert vault.log() == []  # nothing was sent

    logged_in.login()  # login unlocks
    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")


def test_lock_without_a_session(kovra):
    rc, out, err = kovra("lock")
    assert (rc, out) == (1, b"")
    assert err == f"kovra: open {kovra.state_path}: no such file or directory\n".encode()


def test_logout_twice(vault, logged_in):
    assert logged_in("logout") == (0, b"", b"")
    assert os.listdir(logged_in.state_dir) == []  # the lock file went too
    assert logged_in("logout") == (0, b"", b"")
    assert logged_in("status")[1].startswith(b"locked/absent: open ")
    assert vault.log() == []
    os.rmdir(logged_in.state_dir)
    assert logged_in("logout") == (0, b"", b"")  # no state directory either
