# SPDX-License-Identifier: MIT
"""A refused master password or second-factor code typed at the terminal is asked again, up to
three tries in all, each refusal shown as the server words it; on a real pseudo-terminal."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc

TOKEN = "/identity/connect/token"
SEND_EMAIL = "/api/two-factor/send-email-login"
WRONG_PASSWORD = "Username or password is incorrect. Try again"
WRONG_CODE = "Two-step token is invalid. Try again."


def token_requests(vault) -> int:
    return len(vault.log(path=TOKEN))


def other(code: str) -> str:
    return "000000" if code != "000000" else "111111"


def test_password_typed_again_after_a_refusal(vault, kovra):
    with kovra.tty("login", env={"VLT_PASSWORD": None}) as t:
        for n in (1, 2):
            t.expect("Master password: ", n)
            t.type("typo")
            t.expect(f"kovra: {WRONG_PASSWORD}\r\n", n)
        t.expect("Master password: ", 3)
        assert not t.echo_on()
        t.type(vault.account.password)
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    assert token_requests(vault) == 3
    assert kovra("status")[1].endswith(b"unlocked=true\n")


def test_third_refusal_ends_the_sign_in(vault, kovra):
    with kovra.tty("login", env={"VLT_PASSWORD": None}) as t:
        for n in (1, 2, 3):
            t.expect("Master password: ", n)
            t.type("typo")
    assert (t.returncode, t.stdout) == (1, b"")
    assert t.stderr == f"kovra: login failed: {WRONG_PASSWORD}\n".encode()
    assert token_requests(vault) == 3
    assert kovra.state() is None


# Vaultwarden says why in "message", leaving "error_description" empty; an answer with
# neither is shown whole.
@pytest.mark.parametrize("answer, shown", [
    ({"message": "Username or password is incorrect. Try again", "error": "",
      "error_description": "", "object": "error"}, "Username or password is incorrect. Try again"),
    ({"error": "invalid_grant"}, '{"error":"invalid_grant"}'),
])
def test_refusal_shown_as_the_server_words_it(vault, kovra, answer, shown):
    body = json.dumps(answer, separators=(",", ":"))
    vault.rule(TOKEN, method="POST", status=400, body=body, content_type="application/json")
    with kovra.tty("login", env={"VLT_PASSWORD": None}) as t:
        t.expect("Master password: ")
        t.type(vault.account.password)
        t.expect(f"kovra: {shown}\r\n")
        t.expect("Master password: ", 2)
        t.type(vault.account.password)
    assert (t.returncode, t.stderr) == (0, b"")


def test_password_from_the_environment_is_not_asked_again(vault, kovra):
    wrong = vault.request("POST", TOKEN, form=vault.login_form(password="x" * 44)).text
    vault.clear_log()
    with kovra.tty("login", env={"VLT_PASSWORD": "typo"}) as t:
        pass
    assert (t.returncode, t.stdout) == (1, b"")
    assert t.stderr == f"kovra: login failed: {wrong}\n".encode()
    assert b"Master password" not in t.screen
    assert token_requests(vault) == 1


def test_authenticator_code_typed_again(vault, kovra_for):
    acct = vault.add_account("totp@example.com", "pw", totp_secret=vc.new_totp_secret())
    k = kovra_for(vault, acct)
    with k.tty("login", env={"VLT_TOTP_SECRET": None}) as t:
        t.expect("Authenticator code: ")
        t.type(other(vc.totp(acct.totp_secret)))
        t.expect(f"kovra: {WRONG_CODE}\r\n")
        t.expect("Authenticator code: ", 2)
        t.type(vc.totp(acct.totp_secret))
    assert (t.returncode, t.stdout, t.stderr) == (0, b"", b"")
    # The password grant, then the two codes.
    assert token_requests(vault) == 3


def test_email_code_tried_three_times_and_mailed_once(vault, kovra_for):
    acct = vault.add_account("mailed@example.com", "pw", email_two_factor=True)
    k = kovra_for(vault, acct)
    with k.tty("login") as t:
        for n in (1, 2, 3):
            t.expect("E-mail code: ", n)
            t.type(other(vault.last_code("two-factor")))
    assert (t.returncode, t.stdout) == (1, b"")
    assert t.stderr == f"kovra: login failed: {WRONG_CODE}\n".encode()
    assert len(vault.log(path=SEND_EMAIL)) == 1  # a retry does not ask for a new code
    assert token_requests(vault) == 4
    assert k.state() is None


def test_without_a_terminal_a_wrong_code_ends_at_once(vault, kovra_for):
    acct = vault.add_account("totp2@example.com", "pw", totp_secret="JBSWY3DPEHPK3PXP")
    k = kovra_for(vault, acct)
    rc, out, err = k("login", env={"VLT_TOTP_SECRET": "GEZDGNBVGY3TQOJQ"})  # another secret
    assert (rc, out) == (1, b"")
    assert err.startswith(b"kovra: token(2fa): POST /identity/connect/token: HTTP 400: ")
    assert token_requests(vault) == 2
