# SPDX-License-Identifier: MIT
"""The local server's attachments, checked over HTTP without kovra: the records in the sync
answer, the link endpoint and its refusals, the download and its token, as Vaultwarden has
them (src/api/core/ciphers.rs get_attachment, src/api/web.rs attachments,
src/db/models/attachment.rs)."""

from __future__ import annotations

import hashlib
import hmac
import urllib.parse

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"


def error(message: str) -> dict:
    return {"message": message, "validationErrors": None, "exceptionMessage": None,
            "exceptionStackTrace": None, "innerExceptionMessage": None, "object": "error"}


def test_fixture_file_format():
    key = vc.new_key()
    blob = vc.enc_file(key, b"abc", iv=bytes(16))
    assert blob[0] == 2 and blob[1:17] == bytes(16) and len(blob) == 1 + 16 + 32 + 16
    assert blob[17:49] == hmac.new(key[32:], blob[1:17] + blob[49:], hashlib.sha256).digest()
    assert vc.dec_file(key, blob) == b"abc"
    rec, blob = vc.attachment(key, "a.txt", b"x" * 16)
    assert rec["size"] == str(len(blob)) == "81" and len(rec["id"]) == 20
    assert vc.dec_file(vc.dec(key, rec["key"]), blob) == b"x" * 16
    rec, blob = vc.attachment(key, "b.txt", b"y", own_key=False)
    assert rec["key"] is None and vc.dec_file(key, blob) == b"y"


def test_sync_lists_records_with_fresh_links_and_the_link_endpoint(vault):
    a = vault.account
    cid = vault.add_login("certs")
    aid = vault.add_attachment(cid, "tls.key", b"key bytes")
    tok = vault.login()["access_token"]
    [item] = vault.request("GET", SYNC, token=tok).json()["ciphers"]
    [att] = item["attachments"]
    assert list(att) == ["id", "url", "fileName", "size", "sizeName", "key", "object"]
    assert att["id"] == aid and att["object"] == "attachment"
    assert vc.dec_str(a.user_key, att["fileName"]) == "tls.key"
    assert att["size"] == "65" and att["sizeName"] == "65.00 bytes"
    assert att["url"].startswith(f"{vault.url}/attachments/{cid}/{aid}?token=")
    # A plain item keeps "attachments": null.
    vault.add_login("plain")
    assert vault.request("GET", SYNC, token=tok).json()["ciphers"][1]["attachments"] is None

    ans = vault.request("GET", f"/api/ciphers/{cid}/attachment/{aid}", token=tok)
    assert ans.status == 200
    rec = ans.json()
    assert {k: v for k, v in rec.items() if k != "url"} == {k: v for k, v in att.items() if k != "url"}
    # Each answer has a link of its own; each works without the bearer token.
    for url in (rec["url"], att["url"]):
        path = url[len(vault.origin):]
        got = vault.request("GET", path)
        assert got.status == 200 and got.body == vault.attachment_file(cid, aid)
        assert vc.dec_file(vc.dec(a.user_key, rec["key"]), got.body) == b"key bytes"
    # The link endpoint itself needs the bearer token.
    assert vault.request("GET", f"/api/ciphers/{cid}/attachment/{aid}").status == 401


def test_link_endpoint_refusals(vault):
    cid = vault.add_login("certs")
    aid = vault.add_attachment(cid, "tls.key", b"k")
    other_cid = vault.add_login("other")
    other_aid = vault.add_attachment(other_cid, "o", b"o")
    bob = vault.add_account("bob@example.com", "bob password", iterations=5000)
    bob_cid = vault.add_login("bobs", account=bob)
    tok = vault.login()["access_token"]
    for path, message in (
            (f"/api/ciphers/{vc.new_id()}/attachment/{aid}", "Cipher doesn't exist"),
            (f"/api/ciphers/{bob_cid}/attachment/{aid}", "Cipher is not accessible"),
            (f"/api/ciphers/{cid}/attachment/{other_aid}", "Attachment doesn't belong to cipher"),
            (f"/api/ciphers/{cid}/attachment/0123456789abcdef0123", "Attachment doesn't exist")):
        ans = vault.request("GET", path, token=tok)
        assert (ans.status, ans.json()) == (400, error(message)), path


def test_download_needs_its_own_token(vault):
    cid = vault.add_login("certs")
    aid = vault.add_attachment(cid, "tls.key", b"k")
    other = vault.add_attachment(cid, "second", b"s")
    tok = vault.login()["access_token"]
    url = vault.request("GET", f"/api/ciphers/{cid}/attachment/{aid}", token=tok).json()["url"]
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]
    head, body, sig = token.split(".")
    forged = ("y" if sig[0] == "x" else "x") + sig[1:]  # a signature that differs in its first byte
    for path in (f"/attachments/{cid}/{aid}",                          # no token
                 f"/attachments/{cid}/{aid}?token=",
                 f"/attachments/{cid}/{other}?token={token}",          # another file's
                 f"/attachments/{cid}/{aid}?token={head}.{body}.{forged}",
                 f"/attachments/{cid}/{aid}?token={tok}"):              # the access token
        assert vault.request("GET", path).status == 404, path
    assert vault.request("GET", f"/attachments/{cid}/{aid}?token={token}").status == 200
    # Deleting the item deletes its files.
    assert vault.request("DELETE", f"/api/ciphers/{cid}", token=tok).status == 200
    assert vault.request("GET", f"/attachments/{cid}/{aid}?token={token}").status == 404


def test_links_on_another_base_and_under_a_prefix(tmp_path):
    import harness
    acct = vc.register("p@example.com", "pw", iterations=5000)
    d = tmp_path / "p"
    d.mkdir()
    with harness.VaultServer(str(d / "data.json"), [acct], prefix="/vault") as v:
        cid = v.add_login("x")
        aid = v.add_attachment(cid, "f", b"f")
        tok = v.login()["access_token"]
        url = v.request("GET", f"/api/ciphers/{cid}/attachment/{aid}", token=tok).json()["url"]
        assert url.startswith(f"{v.origin}/vault/attachments/{cid}/{aid}?token=")
        assert v.request("GET", url[len(v.url):]).status == 200
        v.knobs(attachment_base_url=f"http://localhost:{v.port}/vault")
        url = v.request("GET", f"/api/ciphers/{cid}/attachment/{aid}", token=tok).json()["url"]
        assert url.startswith(f"http://localhost:{v.port}/vault/attachments/{cid}/{aid}?token=")
