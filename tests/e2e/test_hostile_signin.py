# SPDX-License-Identifier: MIT
"""A server that lies at sign-in: tokens in a refusal or in an error page, key-derivation
parameters weaker than the account's or out of range, and small answers that inflate to
gigabytes. Each ends in one clear error line and exit 1, with nothing stored and nothing sent
that should not be."""

from __future__ import annotations

import pytest

TOKEN = "/identity/connect/token"
PRELOGIN = "/api/accounts/prelogin"
SYNC = "/api/sync?excludeDomains=true"
LEAKED = "eyJhbGciOiJub25lIn0.leaked-access-token"


def one_error_line(result) -> bytes:
    rc, out, err = result
    assert (rc, out) == (1, b""), result
    assert err.startswith(b"kovra: ") and err.endswith(b"\n") and err.count(b"\n") == 1, err
    return err


# --- Tokens in answers that fail ----------------------------------------------------------

def test_token_in_an_error_body_is_not_shown(vault, kovra, logged_in):
    # A failing token answer is shown in the error line, which may land in a CI log.
    body = {"error": "internal", "access_token": LEAKED, "refresh_token": "refresh-" + LEAKED,
            "Key": "2.aaaa|bbbb|cccc", "PrivateKey": "2.dddd|eeee|ffff", "client_secret": "s3cr3t-value"}
    vault.rule(TOKEN, status=500, json_body=body)
    err = one_error_line(kovra("login"))
    assert err.startswith(b"kovra: token: POST /identity/connect/token: HTTP 500: {"), err
    assert b'"error":"internal"' in err and b'"access_token":"***"' in err, err
    for secret in (LEAKED, "2.aaaa", "2.dddd", "s3cr3t-value"):
        assert secret.encode() not in err, err
    # The same for any request's failing answer: a sync that fails with a token in its body.
    vault.rule(SYNC, status=500, json_body={"message": "oops", "token": LEAKED})
    err = one_error_line(logged_in("list"))
    assert err == f'kovra: GET {SYNC}: HTTP 500: {{"message":"oops","token":"***"}}\n'.encode()


def test_refusal_holding_a_token_is_no_sign_in(vault, kovra):
    vault.rule(TOKEN, status=400, json_body={"access_token": LEAKED, "refresh_token": "r-" + LEAKED,
                                        "token_type": "Bearer", "expires_in": 3600})
    err = one_error_line(kovra("login"))
    assert err.startswith(b'kovra: login failed: {"access_token":"***","refresh_token":"***"'), err
    assert LEAKED.encode() not in err
    assert kovra.state() is None
    assert [r["path"] for r in vault.log()] == [PRELOGIN, TOKEN]
