# SPDX-License-Identifier: MIT
"""The local vault server's own rules, checked over HTTP without kovra.

The end-to-end tests trust this server to refuse what the real servers refuse and to store
what they store; these tests are what that trust rests on."""

from __future__ import annotations

import http.client
import json
import re
import time
import urllib.error
import urllib.request

import pytest

import harness
import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
ISO_US = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
WRONG_PASSWORD = {"error": "invalid_grant",
                  "error_description": "Username or password is incorrect. Try again",
                  "ErrorModel": {"Message": "Username or password is incorrect. Try again",
                                 "Object": "error"}}


def token(vault, account=None) -> str:
    return vault.login(account)["access_token"]


def login_body(vault, name="item", **extra) -> dict:
    k = vault.account.user_key
    body = {"type": 1, "name": vc.enc(k, name), "login": {"username": vc.enc(k, "u")}}
    body.update(extra)
    return body


def test_fixture_crypto_known_answers():
    # RFC 6238 appendix B, SHA-1 key "12345678901234567890", last six digits.
    secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
    for at, code in ((59, "287082"), (1111111109, "081804"), (1111111111, "050471"),
                     (1234567890, "005924"), (2000000000, "279037"), (20000000000, "353130")):
        assert vc.totp(secret, at) == code
    assert vc.totp("gezd gnbv-gy3t qojq gezd gnbv gy3t qojq", 59) == "287082"

    import hashlib
    import hmac
    mk = bytes(range(32))
    sk = vc.stretch_key(mk)
    assert sk[:32] == hmac.new(mk, b"enc\x01", hashlib.sha256).digest()
    assert sk[32:] == hmac.new(mk, b"mac\x01", hashlib.sha256).digest()
    assert vc.normalize_email(" \u00a0Alice@EXAMPLE.com\n") == "alice@example.com"
    assert vc.derive_master_key("pw", " A@B.C\n", 0, 10) == \
        hashlib.pbkdf2_hmac("sha256", b"pw", b"a@b.c", 10, 32)

    key = vc.new_key()
    assert len(vc.enc(key, "")) == 96 and len(vc.enc(key, b"x" * 16)) == 116
    assert vc.dec(key, vc.enc(key, "héllo")) == "héllo".encode()
    s = vc.enc(key, "secret")
    iv, ct, mac = s[2:].split("|")
    ct = bytearray(vc.b64d(ct))
    ct[0] ^= 1
    flipped = "2." + iv + "|" + vc.b64e(bytes(ct)) + "|" + mac
    with pytest.raises(vc.DecryptError, match="mac mismatch"):
        vc.dec(key, flipped)
    with pytest.raises(vc.DecryptError, match="mac mismatch"):
        vc.dec(vc.new_key(), s)


def test_prelogin(vault):
    argon = vault.add_account("argon@example.com", "pw", kdf=1, iterations=2, memory=16,
                              parallelism=2)
    assert argon.stretched_key == vc.stretch_key(
        vc.derive_master_key("pw", "ARGON@example.com ", 1, 2, 16, 2))
    cases = [
        (" ALICE@Example.com\n", {"kdf": 0, "kdfIterations": 5000, "kdfMemory": None,
                                  "kdfParallelism": None}),
        ("argon@example.com", {"kdf": 1, "kdfIterations": 2, "kdfMemory": 16, "kdfParallelism": 2}),
        ("nobody@example.com", {"kdf": 0, "kdfIterations": 600000, "kdfMemory": None,
                                "kdfParallelism": None}),
    ]
    for email, want in cases:
        ans = vault.request("POST", "/api/accounts/prelogin", json_body={"Email": email})
        assert (ans.status, ans.json()) == (200, want), email
    assert vault.request("POST", "/api/accounts/prelogin", data=b'{"email":"x"}').status == 415


def vaultwarden_error(message: str) -> dict:
    return {"message": message, "validationErrors": {"": [message]},
            "errorModel": {"message": message, "object": "error"}, "error": "",
            "error_description": "", "exceptionMessage": None, "exceptionStackTrace": None,
            "innerExceptionMessage": None, "object": "error"}


def test_client_credentials_grant(vault):
    a = vault.account
    ans = vault.request("POST", "/identity/connect/token", form=vault.api_key_form())
    assert ans.status == 200
    t = ans.json()
    assert "refresh_token" not in t
    assert (t["token_type"], t["expires_in"], t["scope"]) == ("Bearer", 3600, "api")
    assert t["Key"] == a.encrypted_user_key and t["PrivateKey"] == a.private_key
    assert (t["Kdf"], t["KdfIterations"], t["KdfMemory"], t["KdfParallelism"]) == (0, 5000, None, None)
    assert vault.request("GET", SYNC, token=t["access_token"]).status == 200

    refusals = [
        ({"client_secret": "wrong"}, "Incorrect client_secret"),
        ({"client_id": a.id}, "Malformed client_id"),
        ({"client_id": "user." + vc.new_id()}, "Invalid client_id"),
        ({"scope": "api offline_access"}, "Scope not supported"),
        ({"client_secret": ""}, "client_secret cannot be blank"),
    ]
    for change, message in refusals:
        form = vault.api_key_form(**change)
        ans = vault.request("POST", "/identity/connect/token", form=form)
        assert (ans.status, ans.json()) == (400, vaultwarden_error(message)), change
        vault.knobs(api_key_errors="cloud")
        ans = vault.request("POST", "/identity/connect/token", form=form)
        assert (ans.status, ans.json()) == (400, {"error": "invalid_client"}), change
        vault.knobs(api_key_errors="vaultwarden")

    # No second factor applies to an API key.
    b = vault.add_account("both@example.com", "pw", totp_secret=vc.new_totp_secret(), email_two_factor=True)
    assert vault.request("POST", "/identity/connect/token", form=vault.api_key_form(b)).status == 200


def test_new_device_verification(vault):
    vault.knobs(new_device_verification=True)
    form = vault.login_form()
    ans = vault.request("POST", "/identity/connect/token", form=form)
    assert (ans.status, ans.json()) == (400, {
        "error": "device_error", "error_description": "New device verification required",
        "ErrorModel": {"Message": "New device verification required", "Object": "error"}})
    code = vault.last_code("new-device")
    assert vault.mail() == [{"to": vault.account.email, "kind": "new-device", "code": code}]
    wrong = vault.request("POST", "/identity/connect/token",
                          form=dict(form, newDeviceOtp=str((int(code) + 1) % 10**6).zfill(6)))
    assert (wrong.status, wrong.json()["error_description"]) == (400, "invalid new device otp")
    assert vault.request("POST", "/identity/connect/token", form=dict(form, newDeviceOtp=code)).status == 200
    # The device is known now; a code works once.
    assert vault.request("POST", "/identity/connect/token", form=form).status == 200
    vault.forget_devices()
    again = vault.request("POST", "/identity/connect/token", form=dict(form, newDeviceOtp=code))
    assert (again.status, again.json()["error_description"]) == (400, "invalid new device otp")
    # Accounts with a second factor are exempt, and Vaultwarden (the default) has no such check.
    t = vault.add_account("totp@example.com", "pw", totp_secret=vc.new_totp_secret())
    assert "Two factor required" in vault.request("POST", "/identity/connect/token",
                                                  form=vault.login_form(t)).text
    vault.knobs(new_device_verification=False)
    vault.forget_devices()
    assert vault.request("POST", "/identity/connect/token", form=form).status == 200


def test_email_second_factor(vault):
    a = vault.add_account("mailed@example.com", "pw", email_two_factor=True)
    b = vault.add_account("both@example.com", "pw", totp_secret=vc.new_totp_secret(), email_two_factor=True)
    demand = vault.request("POST", "/identity/connect/token", form=vault.login_form(a)).json()
    assert (demand["TwoFactorProviders"], demand["TwoFactorProviders2"]) == \
        (["1"], {"1": {"Email": "ma****@example.com"}})
    first = vault.last_code("two-factor")  # mailed with the demand: e-mail is the only factor
    both = vault.request("POST", "/identity/connect/token", form=vault.login_form(b)).json()
    assert (both["TwoFactorProviders"], both["TwoFactorProviders2"]) == \
        (["0", "1"], {"0": None, "1": {"Email": "bo**@example.com"}})
    assert len(vault.mail()) == 1  # not with two factors
    # A client of 2025.5.0 or later asks for the code itself: none comes with the demand. An
    # earlier, a pre-release or an unreadable version counts as none.
    for version, mailed in (("2025.5.0", 0), ("2025.10.1", 0), ("2025.4.9", 1), ("2025.5.0-beta", 1),
                            ("2025.05.0", 1), ("latest", 1)):
        before = len(vault.mail())
        vault.request("POST", "/identity/connect/token", form=vault.login_form(a),
                      headers={"Bitwarden-Client-Version": version})
        assert len(vault.mail()) - before == mailed, version

    send = {"email": a.email, "masterPasswordHash": a.password_hash,
            "deviceIdentifier": "6c8a7f37-0000-4000-8000-000000000001"}
    ans = vault.request("POST", "/api/two-factor/send-email-login", json_body=send)
    assert (ans.status, ans.body) == (200, b"")
    second = vault.last_code("two-factor")
    bad = vault.request("POST", "/api/two-factor/send-email-login", json_body=dict(send, masterPasswordHash="x"))
    assert (bad.status, bad.json()["message"]) == (400, "Username or password is incorrect. Try again.")

    def grant(code):
        return vault.request("POST", "/identity/connect/token", form=vault.login_form(
            a, twoFactorProvider="1", twoFactorToken=code, twoFactorRemember="0"))
    if first != second:
        assert grant(first).status == 400  # the later code replaced it
    assert grant(second).status == 200
    assert grant(second).status == 400  # a code works once
    # The authenticator is no provider of an e-mail-only account.
    ans = vault.request("POST", "/identity/connect/token", form=vault.login_form(
        a, twoFactorProvider="0", twoFactorToken=vc.totp(vc.new_totp_secret())))
    assert ans.status == 400


def test_password_grant(vault):
    a = vault.account
    ans = vault.request("POST", "/identity/connect/token",
                        form=vault.login_form(username="  Alice@EXAMPLE.com "))
    assert ans.status == 200
    t = ans.json()
    assert t["token_type"] == "Bearer" and t["expires_in"] == 3600 and t["refresh_token"]
    assert t["Key"] == a.encrypted_user_key
    assert vc.dec(a.stretched_key, t["Key"]) == a.user_key
    assert (t["Kdf"], t["KdfIterations"], t["KdfMemory"], t["KdfParallelism"]) == (0, 5000, None, None)
    assert (t["ResetMasterPassword"], t["scope"], t["unofficialServer"]) == \
        (False, "api offline_access", True)
    assert vault.request("GET", SYNC, token=t["access_token"]).status == 200

    refusals = [
        ({"password": vc.master_password_hash(a.master_key, "wrong")}, WRONG_PASSWORD),
        ({"username": "bob@example.com"}, WRONG_PASSWORD),
        ({"password": ""}, WRONG_PASSWORD),
        ({"client_id": "nope"}, {"error": "invalid_client"}),
        ({"scope": "api admin"}, {"error": "invalid_scope"}),
        ({"grant_type": "implicit"}, {"error": "unsupported_grant_type"}),
    ]
    for change, want in refusals:
        ans = vault.request("POST", "/identity/connect/token", form=vault.login_form(**change))
        assert (ans.status, ans.json()) == (400, want), change
    form = vault.login_form()
    del form["deviceIdentifier"]
    ans = vault.request("POST", "/identity/connect/token", form=form)
    assert ans.status == 400 and ans.json()["error"] == "invalid_request"
    # Without offline_access there is no refresh token, as with any OAuth server.
    ans = vault.request("POST", "/identity/connect/token", form=vault.login_form(scope="api"))
    assert ans.status == 200 and "refresh_token" not in ans.json()


def test_two_factor(vault):
    secret = vc.new_totp_secret()
    b = vault.add_account("bob@example.com", "pw", totp_secret=secret)

    def grant(**extra):
        return vault.request("POST", "/identity/connect/token", form=vault.login_form(b, **extra))

    ans = grant()
    assert (ans.status, ans.json()) == (400, {
        "error": "invalid_grant", "error_description": "Two factor required.",
        "TwoFactorProviders": ["0"], "TwoFactorProviders2": {"0": None}})
    assert "Two factor required" in ans.text
    previous = vc.totp(secret, time.time() - 30)
    wrong = "000000" if previous != "000000" else "111111"
    for code, status in ((wrong, 400), (previous, 200), (vc.totp(secret), 200)):
        ans = grant(twoFactor="0", twoFactorProvider="0", twoFactorToken=code, twoFactorRemember="1")
        assert ans.status == status, code
        if status == 400:
            assert ans.json()["error_description"] == "Two-step token is invalid. Try again."
        else:
            assert ans.json()["access_token"] and ans.json()["TwoFactorToken"]
    # The password is checked before the second factor.
    ans = grant(password="x", twoFactorProvider="0", twoFactorToken=vc.totp(secret))
    assert ans.json() == WRONG_PASSWORD


def test_refresh_grant(vault):
    def refresh(rt, client_id="cli"):
        return vault.request("POST", "/identity/connect/token", form={
            "grant_type": "refresh_token", "refresh_token": rt, "client_id": client_id,
            "scope": "api offline_access"})

    rt = vault.login()["refresh_token"]
    ans = refresh(rt)
    assert ans.status == 200 and ans.json()["refresh_token"] == rt
    assert vault.request("GET", SYNC, token=ans.json()["access_token"]).status == 200

    vault.knobs(refresh_token_mode="rotate")
    new = refresh(rt).json()["refresh_token"]
    assert new != rt
    assert (refresh(rt).status, refresh(rt).json()) == (400, {"error": "invalid_grant"})
    assert refresh(new, client_id="web").json() == {"error": "invalid_grant"}

    vault.knobs(refresh_token_mode="omit")
    ans = refresh(new)
    assert ans.status == 200 and ans.json()["access_token"] and "refresh_token" not in ans.json()
    assert refresh("no-such-token").json() == {"error": "invalid_grant"}

    vault.knobs(login_refresh_token=False)
    assert "refresh_token" not in vault.login()


def test_bearer_token_refusals(vault):
    good = token(vault)
    cid = vault.add_login("x")
    requests = [("GET", SYNC, None), ("POST", "/api/ciphers", login_body(vault)),
                ("PUT", f"/api/ciphers/{cid}", login_body(vault)), ("DELETE", f"/api/ciphers/{cid}", None)]
    vault.expire_tokens()
    for bad in (None, "bogus", good):
        for method, path, body in requests:
            ans = vault.request(method, path, json_body=body, token=bad)
            assert (ans.status, ans.body) == (401, b""), (method, path, bad)
            assert ans.headers["www-authenticate"].startswith("Bearer")
    assert len(vault.raw_items()) == 1
    assert vault.request("GET", SYNC, token=token(vault)).status == 200


def test_sync_shape(vault):
    a = vault.account
    fid = vault.add_folder("Work")
    live = vault.add_login("web", username="u", password="p", uris=["https://a"], totp="JBSW",
                           folder_id=fid, password_history=["old"], fido2=True, item_key=True)
    trash = vault.add_note("gone", notes="n", deleted=True)
    raw = '{"Id":"raw-1","Type":2,"Name":null,"SecureNote":{"Type":0},"odd":[1,{"x":null}]}'
    vault.add_item(raw)
    ans = vault.request("GET", SYNC, token=token(vault))
    assert ans.status == 200 and ans.headers["content-length"] == str(len(ans.body))
    assert raw in ans.text
    s = ans.json()
    assert s["object"] == "sync" and s["domains"] is None
    assert (s["collections"], s["policies"], s["sends"]) == ([], [], [])
    assert s["profile"]["key"] == a.encrypted_user_key and s["profile"]["object"] == "profile"
    assert s["profile"]["email"] == a.email
    [f] = s["folders"]
    assert (f["id"], f["object"], vc.dec_str(a.user_key, f["name"])) == (fid, "folder", "Work")
    assert [c.get("id", c.get("Id")) for c in s["ciphers"]] == [live, trash, "raw-1"]
    c = s["ciphers"][0]
    for member in ("id", "organizationId", "folderId", "type", "name", "notes", "fields", "login",
                   "secureNote", "card", "identity", "sshKey", "favorite", "reprompt", "key",
                   "passwordHistory", "revisionDate", "creationDate", "deletedDate",
                   "attachments", "collectionIds", "edit", "viewPassword", "organizationUseTotp"):
        assert member in c, member
    assert c["object"] == "cipherDetails" and c["folderId"] == fid and c["key"]
    assert set(c["login"]) >= {"uris", "username", "password", "totp", "passwordRevisionDate",
                               "fido2Credentials"}
    plain = vc.decrypt_item(a.user_key, c)
    assert plain["login"] == {"username": "u", "password": "p", "totp": "JBSW", "uris": ["https://a"]}
    assert plain["passwordHistory"] == ["old"] and plain["hasItemKey"]
    assert s["ciphers"][1]["deletedDate"] is not None
    assert vault.request("GET", "/api/sync", token=token(vault)).json()["domains"]["object"] == "domains"


def test_sync_lists_ssh_keys_only_to_new_clients(vault):
    """Vaultwarden's sync leaves SSH-key items out unless the client says it is 2024.12.0 or
    later."""
    note = vault.add_note("note")
    key = vault.add_item(vc.ssh_item(vault.account.user_key, "deploy"))
    for version, listed in ((None, [note]), ("2024.11.9", [note]), ("2024.12.0-rc1", [note]),
                            ("2024.12.0", [note, key]), ("2025.5.0", [note, key])):
        headers = {"Bitwarden-Client-Version": version} if version else {}
        s = vault.request("GET", SYNC, token=token(vault), headers=headers).json()
        assert [c["id"] for c in s["ciphers"]] == listed, version


def test_store_requires_the_block_of_the_type(vault):
    t = token(vault)
    k = vault.account.user_key
    name = vc.enc(k, "n")
    missing = {"message": "The model state is invalid.", "validationErrors": {"": ["Data missing"]},
               "exceptionMessage": None, "exceptionStackTrace": None,
               "innerExceptionMessage": None, "object": "error"}
    cases = [
        {"type": 1, "name": name, "secureNote": {"type": 0}},
        {"type": 1, "name": name, "login": None},
        {"type": 2, "name": name, "login": {}},
        {"type": 3, "name": name},
        {"type": 4, "name": name, "card": {}},
    ]
    for body in cases:
        ans = vault.request("POST", "/api/ciphers", json_body=body, token=t)
        assert (ans.status, ans.json()) == (400, missing), body
    # Member names are read without regard to case.
    ans = vault.request("POST", "/api/ciphers", token=t, json_body={
        "Type": 2, "NAME": name, "SecureNote": {"Type": 0},
        "Fields": [{"Type": 1, "Name": name, "Value": ""}]})
    assert ans.status == 200
    stored = ans.json()
    assert stored["secureNote"] == {"type": 0} and stored["login"] is None
    assert stored["fields"] == [{"type": 1, "name": name, "value": "", "linkedId": None}]
    assert vault.raw_item(stored["id"]) == stored


def test_store_refuses_malformed_bodies(vault):
    t = token(vault)
    k = vault.account.user_key
    name = vc.enc(k, "n")
    cases = [
        ({"name": name, "secureNote": {}}, "Type"),
        ({"type": 2, "secureNote": {}}, "Name"),
        ({"type": 2, "name": None, "secureNote": {}}, "Name"),
        ({"type": "2", "name": name, "secureNote": {}}, "$.type"),
        ({"type": 2, "name": "plain text", "secureNote": {}}, "Name"),
        ({"type": 2, "name": name, "secureNote": {}, "fields": {"a": 1}}, "$.fields"),
        ({"type": 2, "name": name, "secureNote": {}, "fields": [{"name": name}]}, "Fields[0].Type"),
        ({"type": 1, "name": name, "login": {"password": 5}}, "$.login.password"),
        ({"type": 2, "name": name, "secureNote": {}, "favorite": "yes"}, "$.favorite"),
    ]
    for body, key in cases:
        ans = vault.request("POST", "/api/ciphers", json_body=body, token=t)
        assert ans.status == 400, body
        assert list(ans.json()["validationErrors"]) == [key], body
    ans = vault.request("POST", "/api/ciphers", json_body={"type": 9, "name": name}, token=t)
    assert (ans.status, ans.json()["message"]) == (400, "Invalid type")
    ans = vault.request("POST", "/api/ciphers", data=json.dumps(login_body(vault)).encode(),
                        token=t, headers={"Content-Type": "text/plain"})
    assert ans.status == 415
    ans = vault.request("POST", "/api/ciphers", data=b"{not json", token=t,
                        headers={"Content-Type": "application/json"})
    assert ans.status == 400
    assert vault.raw_items() == []


def test_store_replaces_the_item(vault):
    a = vault.account
    k = a.user_key
    fid = vault.add_folder("F")
    cid = vault.add_login("old", username="u", password="p", notes="notes", fields=[("f", "v")],
                          folder_id=fid, password_history=["h"], item_key=True, favorite=True,
                          reprompt=1)
    before = vault.raw_item(cid)
    body = {"type": 1, "name": vc.enc(k, "new"), "login": {"password": vc.enc(k, "p2")},
            "id": "ignored", "unknownMember": {"x": 1}, "revisionDate": "2000-01-01T00:00:00Z"}
    ans = vault.request("PUT", f"/api/ciphers/{cid}", json_body=body, token=token(vault))
    assert ans.status == 200
    after = vault.raw_item(cid)
    assert ans.json() == after
    assert after["revisionDate"] > before["revisionDate"] and ISO_US.match(after["revisionDate"])
    assert after["creationDate"] == before["creationDate"]
    assert "unknownMember" not in after
    for member, value in (("key", None), ("notes", None), ("fields", None),
                          ("passwordHistory", None), ("reprompt", 0), ("folderId", None),
                          ("favorite", True)):
        assert after[member] == value, member
    plain = vc.decrypt_item(k, after)
    assert (plain["name"], plain["login"]["username"], plain["login"]["password"]) == ("new", None, "p2")

    # A folder must exist; a known one is kept, and favorite may be changed.
    put = {"type": 1, "name": vc.enc(k, "new"), "login": {}, "favorite": False}
    ans = vault.request("PUT", f"/api/ciphers/{cid}", json_body=dict(put, folderId="f-none"),
                        token=token(vault))
    assert (ans.status, ans.json()["message"]) == (400, "Invalid folder")
    ans = vault.request("PUT", f"/api/ciphers/{cid}", json_body=dict(put, folderId=fid), token=token(vault))
    assert (ans.status, ans.json()["folderId"], ans.json()["favorite"]) == (200, fid, False)
    ans = vault.request("POST", "/api/ciphers", json_body=dict(put, folderId="f-none"), token=token(vault))
    assert ans.status == 400 and len(vault.raw_items()) == 1


def test_store_revision_rules(vault):
    t = token(vault)
    cid = vault.add_note("n")
    stale = vc.now_iso(time.time() - 3600)
    ans = vault.request("PUT", f"/api/ciphers/{cid}", token=t,
                        json_body=login_body(vault, lastKnownRevisionDate=stale))
    assert ans.status == 400
    assert ans.json()["message"] == ("The client copy of this cipher is out of date. "
                                     "Resync the client and try again.")
    dates = []
    for _ in range(5):
        current = vault.raw_item(cid)["revisionDate"]
        ans = vault.request("PUT", f"/api/ciphers/{cid}", token=t,
                            json_body=login_body(vault, lastKnownRevisionDate=current))
        assert ans.status == 200
        dates.append(ans.json()["revisionDate"])
    assert dates == sorted(set(dates)) and all(ISO_US.match(d) for d in dates)

    org = vault.add_item(dict(vc.note_item(vault.account.user_key, "o"), organizationId="org-1"))
    ans = vault.request("PUT", f"/api/ciphers/{org}", token=t, json_body=login_body(vault))
    assert ans.status == 400 and ans.json()["message"].startswith("Organization mismatch")
    ans = vault.request("PUT", f"/api/ciphers/{org}", token=t,
                        json_body=login_body(vault, organizationId="org-1"))
    assert ans.status == 200 and ans.json()["organizationId"] == "org-1"


def test_delete_and_unknown_routes(vault):
    t = token(vault)
    cid = vault.add_login("x")
    raw_id = vault.add_item('{"Id":"R","type":1,"name":null,"login":{}}')
    for path in (f"/api/ciphers/{cid}", f"/api/ciphers/{raw_id}"):
        ans = vault.request("DELETE", path, token=t)
        assert (ans.status, ans.body) == (200, b"")
        assert vault.request("DELETE", path, token=t).status == 404
    assert vault.raw_items() == []
    assert vault.request("PUT", "/api/ciphers/nope", json_body=login_body(vault), token=t).status == 404
    for method, path, body in (("PUT", f"/api/ciphers/{cid}/purge", {}), ("GET", "/api/ciphers", None),
                               ("GET", "//api/sync", None), ("PATCH", f"/api/ciphers/{cid}", {}),
                               ("GET", "/api/Sync", None)):
        assert vault.request(method, path, json_body=body, token=t).status == 404, path


def test_forced_answers(vault):
    t = token(vault)
    vault.rule("/api/sync", status=500, body="<html>oops</html>", content_type="text/html")
    ans = vault.request("GET", SYNC, token=t)
    assert (ans.status, ans.body, ans.headers["content-type"]) == (500, b"<html>oops</html>", "text/html")
    assert vault.request("GET", SYNC, token=t).status == 200  # once only

    vault.rule("/api/ciphers", status=403, json_body={"message": "no"}, method="POST", times=None)
    for _ in range(2):
        assert vault.request("POST", "/api/ciphers", json_body=login_body(vault), token=t).status == 403
    assert vault.request("GET", SYNC, token=t).status == 200
    vault.clear_rules()
    assert vault.request("POST", "/api/ciphers", json_body=login_body(vault), token=t).status == 200

    vault.rule("/api/sync", drop=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError)):
        vault.request("GET", SYNC, token=t)
    vault.rule("/api/sync", truncate=10)
    with pytest.raises(http.client.IncompleteRead):
        vault.request("GET", SYNC, token=t)
    vault.rule(SYNC, delay=0.3)  # with "?" the query must match too
    start = time.monotonic()
    assert vault.request("GET", SYNC, token=t).status == 200
    assert time.monotonic() - start >= 0.3
    assert vault.request("GET", "/api/sync", token=t).status == 200


def test_request_log(vault):
    vault.clear_log()
    t = token(vault)
    vault.request("POST", "/api/ciphers", json_body=login_body(vault), token=t)
    vault.request("GET", SYNC, token=t, headers={"X-Probe": "1"})
    vault.data()  # admin requests are not logged
    log = vault.log()
    assert [(r["method"], r["path"]) for r in log] == [
        ("POST", "/identity/connect/token"), ("POST", "/api/ciphers"), ("GET", SYNC)]
    grant = dict(x.split("=", 1) for x in log[0]["body"].split("&"))
    assert grant["grant_type"] == "password" and "authorization" not in log[0]["headers"]
    assert json.loads(log[1]["body"])["type"] == 1
    assert log[1]["headers"]["content-type"] == "application/json"
    assert log[2]["headers"]["authorization"] == "Bearer " + t and log[2]["headers"]["x-probe"] == "1"
    assert log[2]["body"] == "" and log[2]["client"] == "127.0.0.1"
    assert vault.log(method="GET", path="/api/sync") == [log[2]]
    vault.clear_log()
    assert vault.log() == []


def test_ciphers_text_reset_and_persistence(vault, tmp_path):
    t = token(vault)
    vault.add_login("a")
    text = '[{"Id":"X","Type":1,"Name":"2.AAAA|BBBB|CCCC","DeletedDate":"","Login":[]} , 7]'
    vault.set_ciphers_text(text)
    assert '"ciphers":' + text + ',' in vault.request("GET", SYNC, token=t).text
    vault.set_ciphers_text(None)
    assert len(vault.request("GET", SYNC, token=t).json()["ciphers"]) == 1

    created = vault.request("POST", "/api/ciphers", json_body=login_body(vault), token=t).json()
    vault.knobs(refresh_token_mode="omit")
    vault.rule("/api/sync", status=500, times=None)
    vault.reset()
    assert vault.knobs()["refresh_token_mode"] == "same" and vault.log() == []
    assert vault.request("GET", SYNC, token=t).status == 401  # tokens are gone
    assert vault.request("GET", SYNC, token=token(vault)).json()["ciphers"] == []

    # What the API stores survives a restart on the same data file.
    vault.request("POST", "/api/ciphers", json_body=login_body(vault, "kept"), token=token(vault))
    vault.stop()
    again = harness.VaultServer(vault.data_path).start()
    try:
        again.accounts = vault.accounts
        assert [p["name"] for p in again.items()] == ["kept"]
        assert created["id"] not in [c["id"] for c in again.raw_items()]
    finally:
        again.stop()


def test_tls(tls_vault):
    ans = tls_vault.request("GET", SYNC, token=token(tls_vault))
    assert ans.status == 200 and tls_vault.url.startswith("https://127.0.0.1:")
    # The certificate is trusted only through its own file.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
        opener.open(tls_vault.url + SYNC, timeout=5)


def test_revision_date(org_vault):
    """GET /api/accounts/revision-date: a JSON number of milliseconds that moves with every
    change the account's sync shows (its own items, and its organizations'), with the server's
    clock in the Date header; to the second with revision_seconds, as on MySQL."""
    vault = org_vault.server
    t = token(vault)

    def revision():
        a = vault.request("GET", "/api/accounts/revision-date", token=t)
        assert a.status == 200 and a.headers["content-type"].startswith("application/json")
        assert "date" in a.headers
        value = json.loads(a.body)
        assert isinstance(value, int)
        return value

    assert vault.request("GET", "/api/accounts/revision-date").status == 401
    vault.age_revisions(10)
    first = revision()
    assert first <= time.time() * 1000 - 9000
    assert revision() == first
    # A sync changes nothing; a store does.
    vault.request("GET", SYNC, token=t)
    assert revision() == first
    assert vault.request("POST", "/api/ciphers", json_body=login_body(vault), token=t).status == 200
    second = revision()
    assert second > first
    # A change to one of its organizations moves it too.
    vault.age_revisions(10)
    before = revision()
    team = org_vault.team
    vault.add_org_items(team, [vc.login_item(team.key, "shared", organization_id=team.id)])
    assert revision() > before
    vault.knobs(revision_seconds=True)
    assert revision() % 1000 == 0
