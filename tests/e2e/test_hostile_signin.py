# SPDX-License-Identifier: MIT
"""A server that lies at sign-in: tokens in a refusal or in an error page, key-derivation
parameters weaker than the account's or out of range, and small answers that inflate to
gigabytes. Each ends in one clear error line and exit 1, with nothing stored and nothing sent
that should not be."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc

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


# --- Key derivation ------------------------------------------------------------------------

WEAKER = (b"; if the account's settings were lowered on purpose, kovra login --accept-weaker-kdf "
          b"takes them\n")


def test_weaker_kdf_than_the_last_login_needs_consent(vault, kovra_for):
    acct = vault.add_account("bob@example.com", "bob's password", iterations=7000)
    k = kovra_for(vault, acct)
    k.login()
    stored = k.state()
    # A lying server asks for less work than the account's: nothing but prelogin is sent.
    vault.clear_log()
    vault.rule(PRELOGIN, status=200, json_body={"kdf": 0, "kdfIterations": 5000})
    err = one_error_line(k("login"))
    assert err == b"kovra: kdf refused: pbkdf2 iterations 5000 below the 7000 of the last login" + WEAKER
    assert [r["path"] for r in vault.log()] == [PRELOGIN]
    assert k.state() == stored
    # Or another type, whatever its work.
    vault.rule(PRELOGIN, status=200, json_body={"kdf": 1, "kdfIterations": 10, "kdfMemory": 1024,
                                                "kdfParallelism": 4})
    assert one_error_line(k("login")) == b"kovra: kdf refused: argon2id where the last login used pbkdf2" + WEAKER
    # The account really was changed: the user says so, and the new settings become the floor.
    vault.add_account("bob@example.com", "bob's password", iterations=5000)
    assert one_error_line(k("login")).startswith(b"kovra: kdf refused: pbkdf2 iterations 5000 below")
    k.login("--accept-weaker-kdf")
    assert k.state()["kdf_iter"] == 5000
    vault.clear_log()
    assert k("list") == (0, b"", b"")
    k.login()
    # A floor that no sign-in would take now (an older kovra read type 7 as PBKDF2) holds
    # nothing back.
    state = k.state()
    k.state_path.write_text(json.dumps(state | {"kdf_type": 7, "kdf_iter": 600000}, separators=(",", ":")))
    k.login()
    assert (k.state()["kdf_type"], k.state()["kdf_iter"]) == (0, 5000)


@pytest.mark.parametrize("answer, named", [
    ({"kdf": 7, "kdfIterations": 600000}, "kdf refused: unknown type 7"),
    ({"kdf": -1, "kdfIterations": 600000}, "kdf refused: unknown type -1"),
    ({"kdf": 1, "kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 257},
     "kdf refused: argon2id parallelism 257 outside 1-16"),
    ({"kdf": 1, "kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 4294967297}, "prelogin: "),
    ({"kdf": 0, "kdfIterations": 4294972296}, "prelogin: "),
    ({"kdf": 0, "kdfIterations": -600000}, "prelogin: "),
    ({"kdf": 0.0, "kdfIterations": 600000}, "prelogin: "),
    ({"kdf": 0, "kdfIterations": "600000"}, "prelogin: "),
])
def test_unknown_or_out_of_range_kdf_is_refused(vault, kovra, answer, named):
    vault.rule(PRELOGIN, status=200, json_body=answer)
    err = one_error_line(kovra("login"))
    assert err.startswith(f"kovra: {named}".encode()), err
    assert [r["path"] for r in vault.log()] == [PRELOGIN]
    assert kovra.state() is None


# --- Small answers that inflate -------------------------------------------------------------

# 2 MiB of zeros in about 2 KiB of gzip: over the 1 MiB a record may hold, far under the
# vault's limit.
BOMB = {"body": "0" * 1024, "repeat": 2048, "gzip": True}
SMALL_LIMIT = b"answer larger than 1048576 bytes refused"


@pytest.mark.parametrize("path, status", [(PRELOGIN, 200), (TOKEN, 200), (TOKEN, 400), (PRELOGIN, 500)])
def test_inflated_answer_at_sign_in_is_refused(vault, kovra, path, status):
    vault.rule(path, status=status, **BOMB)
    err = one_error_line(kovra("login"))
    assert err.endswith(b": POST " + f"{vault.url}{path}: ".encode() + SMALL_LIMIT + b"\n"), err
    assert kovra.state() is None


def test_inflated_link_or_error_answer_is_refused(vault, logged_in):
    item = vault.add_login("db", password="pw")
    att = vault.add_attachment(item, "f.txt", b"data")
    link = f"/api/ciphers/{item}/attachment/{att}"
    vault.rule(link, status=200, **BOMB)
    err = one_error_line(logged_in("get", "db", "--attachment", "f.txt"))
    assert err.endswith(f": GET {vault.url}{link}: ".encode() + SMALL_LIMIT + b"\n"), err
    # An error answer is capped so, whatever the request; a vault-sized answer is not.
    vault.rule(SYNC, status=500, **BOMB)
    assert one_error_line(logged_in("list")) == f"kovra: GET {vault.url}{SYNC}: ".encode() + SMALL_LIMIT + b"\n"
    vault.rule(SYNC, status=200, **BOMB)
    assert SMALL_LIMIT not in one_error_line(logged_in("list"))


def test_record_within_the_limit_is_read(vault, kovra):
    # A prelogin answer padded to just under 1 MiB, sent gzip-encoded, still signs in.
    answer = '{"kdf":0,"kdfIterations":5000,"kdfMemory":null,"kdfParallelism":null}'
    vault.rule(PRELOGIN, status=200, body=answer + " " * ((1 << 20) - len(answer)), gzip=True)
    kovra.login()
