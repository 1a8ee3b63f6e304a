# SPDX-License-Identifier: MIT
"""Attachments: `get` lists them, `get --attachment FILE` writes one file's bytes. The files are
made with the fixture crypto; the server hands out download links with a token of their own,
on a path that needs no bearer token, as Vaultwarden does."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
# Bytes no text handling may touch: every byte value, NULs, line ends of both kinds, no final
# newline, and more than one block.
BINARY = bytes(range(256)) * 3 + b"\r\n\x00end"
KEY_PEM = b"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"


def flip_last(blob: bytes) -> bytes:
    return blob[:-1] + bytes([blob[-1] ^ 1])


@pytest.fixture
def certs(vault):
    """"certs", a login item with its own item key and three attachments (tls.key and tls.crt
    with keys of their own, legacy.bin under the item key itself); "notes", a personal note
    without an item key and two; "plain" with none. Returns {item name: id}."""
    k = vault.account.user_key
    ids = {"certs": vault.add_item(vc.login_item(k, "certs", item_key=True, username="ops")),
           "notes": vault.add_note("notes", notes="n"),
           "plain": vault.add_login("plain", password="pw")}
    vault.add_attachment(ids["certs"], "tls.key", KEY_PEM)
    vault.add_attachment(ids["certs"], "tls.crt", b"certificate\n")
    vault.add_attachment(ids["certs"], "legacy.bin", BINARY, own_key=False)
    vault.add_attachment(ids["notes"], "own.bin", BINARY)
    vault.add_attachment(ids["notes"], "legacy.txt", b"under the user key", own_key=False)
    return ids


def downloads(vault) -> list:
    return [r for r in vault.log() if r["path"].startswith("/attachments/")]


def test_get_lists_attachments_and_leaves_other_items_as_they_were(vault, logged_in, certs):
    rc, out, err = logged_in("get", "certs")
    assert (rc, err) == (0, b"")
    item = json.loads(out)
    assert list(item) == ["id", "name", "notes", "type", "fields", "login", "folderId", "uris",
                          "attachments"]
    listed = [(vc.dec_str(vc.item_key_for(vault.account.user_key, vault.raw_item(certs["certs"])),
                          a["fileName"]), a["size"]) for a in vault.raw_item(certs["certs"])["attachments"]]
    assert [(a["fileName"], str(a["size"])) for a in item["attachments"]] == listed
    assert [n for n, _ in listed] == ["tls.key", "tls.crt", "legacy.bin"]
    # The size the server lists, the encrypted file's: header, padding and all.
    assert item["attachments"][0]["size"] == 1 + 16 + 32 + (len(KEY_PEM) // 16 + 1) * 16
    name, size = listed[-1]
    assert out.endswith(b'  "uris": null,\n  "attachments": [\n' + b"".join(
        b'    {\n      "fileName": "' + n.encode() + b'",\n      "size": ' + s.encode() + b"\n    }" +
        (b",\n" if i < 2 else b"\n") for i, (n, s) in enumerate(listed)) + b"  ]\n}\n")
    # An item without attachments prints exactly as before attachments were listed.
    rc, out, err = logged_in("get", "plain")
    assert (rc, err) == (0, b"")
    assert out == (b'{\n  "id": "' + certs["plain"].encode() + b'",\n  "name": "plain",\n'
                   b'  "notes": "",\n  "type": 1,\n  "fields": null,\n  "login": {\n'
                   b'    "username": "",\n    "password": "pw"\n  },\n  "folderId": "",\n'
                   b'  "uris": null\n}\n')
    assert downloads(vault) == []


@pytest.mark.parametrize("item,file,data", [
    ("certs", "tls.key", KEY_PEM),          # own key, under the item key
    ("certs", "legacy.bin", BINARY),        # no key of its own: under the item key
    ("notes", "own.bin", BINARY),           # own key, under the user key
    ("notes", "legacy.txt", b"under the user key"),  # no key of its own: under the user key
])
def test_attachment_bytes_byte_for_byte(vault, logged_in, certs, item, file, data):
    rc, out, err = logged_in("get", item, "--attachment", file)
    assert (rc, out, err) == (0, data, b"")
    # The link is asked for with the bearer token; the file is fetched without it.
    aid = next(a["id"] for a in vault.raw_item(certs[item])["attachments"]
               if vc.dec_str(vc.item_key_for(vault.account.user_key, vault.raw_item(certs[item])),
                             a["fileName"]) == file)
    log = vault.log()
    assert [(r["method"], r["path"].split("?")[0]) for r in log] == [
        ("GET", SYNC.split("?")[0]), ("GET", f"/api/ciphers/{certs[item]}/attachment/{aid}"),
        ("GET", f"/attachments/{certs[item]}/{aid}")]
    assert log[1]["headers"]["authorization"].startswith("Bearer ")
    assert "authorization" not in log[2]["headers"]
    assert "?token=" in log[2]["path"]


def test_first_attachment_of_a_name_and_option_after_or_before_the_name(vault, logged_in, certs):
    vault.add_attachment(certs["certs"], "tls.key", b"the second of the name")
    assert logged_in("get", "certs", "--attachment", "tls.key") == (0, KEY_PEM, b"")
    assert logged_in("get", "--attachment=tls.key", "certs") == (0, KEY_PEM, b"")


def test_no_such_attachment(vault, logged_in, certs):
    for name in ("nope", "TLS.KEY", "tls.key "):
        rc, out, err = logged_in("get", "certs", "--attachment", name)
        assert (rc, out, err) == (1, b"", f"kovra: attachment not found: {name}\n".encode())
    assert logged_in("get", "plain", "--attachment", "tls.key") == (
        1, b"", b"kovra: attachment not found: tls.key\n")
    assert logged_in("get", "missing", "--attachment", "tls.key") == (
        1, b"", b"kovra: item not found: missing\n")
    # Nothing but the syncs was asked for.
    assert {r["path"] for r in vault.log()} == {SYNC}
    # An attachment whose name is under another key is not listed and cannot be fetched.
    rid = vault.add_item(vc.login_item(vault.account.user_key, "odd"))
    vault.admin("POST", "/attachments", {"cipherId": rid, "file": vc.b64e(b"x"), "attachment": {
        "fileName": vc.enc(vc.new_key(), "foreign.txt"), "key": None}})
    rc, out, err = logged_in("get", "odd")
    assert rc == 0 and "attachments" not in json.loads(out)
    assert logged_in("get", "odd", "--attachment", "foreign.txt") == (
        1, b"", b"kovra: attachment not found: foreign.txt\n")


def test_wrong_tag_or_size_writes_nothing(vault, logged_in, certs):
    cid = certs["plain"]
    vault.add_attachment(cid, "flipped-ct", BINARY, alter=flip_last)
    vault.add_attachment(cid, "flipped-tag", BINARY, alter=lambda b: b[:20] + bytes([b[20] ^ 1]) + b[21:])
    vault.add_attachment(cid, "type-1", BINARY, alter=lambda b: b"\x01" + b[1:])
    vault.add_attachment(cid, "cut-block", BINARY, alter=lambda b: b[:-16])
    vault.add_attachment(cid, "listed-larger", BINARY, size=str(49 + 16 * 50))
    vault.add_attachment(cid, "listed-smaller", BINARY, size="65")
    vault.add_attachment(cid, "listed-nonsense", BINARY, size="12kB")
    cases = {
        "flipped-ct": "attachment flipped-ct: mac mismatch",
        "flipped-tag": "attachment flipped-tag: mac mismatch",
        "type-1": "attachment type-1: unsupported file type 1",
        # Cut by a whole block and listed at the new size: only the tag can tell.
        "cut-block": "attachment cut-block: mac mismatch",
        "listed-larger": f"attachment listed-larger: file is {49 + 16 * 49} bytes, the server lists {49 + 16 * 50}",
        # A larger answer than listed is refused as it arrives; the link's token is not shown.
        "listed-smaller": "attachment listed-smaller: GET {url}/attachments/{cid}/{aid}?***: "
                          "answer larger than 65 bytes refused",
        # A size that is no number: the attachment cannot be fetched, so it is not listed.
        "listed-nonsense": "attachment not found: listed-nonsense",
    }
    ids = {vc.dec_str(vault.account.user_key, a["fileName"]): a["id"]
           for a in vault.raw_item(cid)["attachments"]}
    for name, want in cases.items():
        rc, out, err = logged_in("get", "plain", "--attachment", name)
        want = want.format(url=vault.url, cid=cid, aid=ids[name])
        assert (rc, out, err) == (1, b"", f"kovra: {want}\n".encode()), name
        assert b"token" not in err
    rc, out, err = logged_in("get", "plain")
    assert [a["fileName"] for a in json.loads(out)["attachments"]] == list(cases)[:-1]


def test_download_host_never_gets_the_bearer_token(vault, logged_in, certs):
    # The links name another host (localhost, not 127.0.0.1) and, in the second run, another
    # port too, where nothing listens: neither is sent the access token.
    host = f"http://localhost:{vault.port}"
    vault.knobs(attachment_base_url=host)
    assert logged_in("get", "certs", "--attachment", "tls.crt") == (0, b"certificate\n", b"")
    [download] = downloads(vault)
    assert download["headers"]["host"] == f"localhost:{vault.port}"
    assert "authorization" not in download["headers"]
    assert [k.lower() for k, _ in download["header_list"]] == ["host", "user-agent", "accept",
                                                               "accept-encoding"]

    vault.knobs(attachment_base_url="http://127.0.0.1:9")
    rc, out, err = logged_in("get", "certs", "--attachment", "tls.crt")
    assert (rc, out) == (1, b"")
    assert err.startswith(b"kovra: attachment tls.crt: GET http://127.0.0.1:9/attachments/"), err
    assert b"?***: couldn't connect to server" in err and b"token" not in err


def test_refused_and_failing_links(vault, logged_in, certs):
    cid = certs["certs"]
    aid = vault.raw_item(cid)["attachments"][0]["id"]
    link = f"/api/ciphers/{cid}/attachment/{aid}"
    missing = vc_error("Attachment doesn't exist")
    missing_text = json.dumps(missing, separators=(",", ":"))
    cases = [
        ({"status": 400, "json_body": missing},
         f"kovra: attachment tls.key: GET {link}: HTTP 400: {missing_text[:40]}"),
        ({"status": 200, "json_body": {"url": "ftp://files.example/x"}},
         "kovra: attachment tls.key: download link is not an http or https url"),
        ({"status": 200, "json_body": {"url": "http://files.example/x?token=t"}},
         "kovra: attachment tls.key: GET http://files.example/x?***: plain http to files.example refused"),
    ]
    for rule, want in cases:
        vault.rule(link, **rule)
        rc, out, err = logged_in("get", "certs", "--attachment", "tls.key")
        assert (rc, out) == (1, b""), rule
        assert err.decode().startswith(want), err
    # An expired or wrong token: the download host's 404 is reported without the token.
    vault.rule(f"/attachments/{cid}/{aid}", status=404, body="")
    assert logged_in("get", "certs", "--attachment", "tls.key") == (
        1, b"", f"kovra: attachment tls.key: GET {vault.url}/attachments/{cid}/{aid}?***: HTTP 404: \n".encode())


def vc_error(message: str) -> dict:
    return {"message": message, "validationErrors": None, "exceptionMessage": None,
            "exceptionStackTrace": None, "innerExceptionMessage": None, "object": "error"}


def test_organization_items_attachments(org_vault, logged_in):
    v, s = org_vault, org_vault.server
    s.add_attachment(v.ids["team-db"], "db.pem", KEY_PEM, organization=v.team)
    s.add_attachment(v.ids["team-db"], "legacy.txt", b"under the organization key", own_key=False,
                     organization=v.team)
    s.add_attachment(v.ids["team-api"], "api.bin", BINARY, organization=v.team)  # item key
    s.add_attachment(v.ids["family-wifi"], "wifi.txt", b"psk\n", own_key=False, organization=v.family)
    hr = s.add_attachment(v.ids["hr-salaries"], "salaries.csv", b"x", organization=v.team)
    rc, out, err = logged_in("get", "team-db")
    assert (rc, err) == (0, b"")
    assert [a["fileName"] for a in json.loads(out)["attachments"]] == ["db.pem", "legacy.txt"]
    for item, file, data in (("team-db", "db.pem", KEY_PEM),
                             ("team-db", "legacy.txt", b"under the organization key"),
                             ("team-api", "api.bin", BINARY), ("family-wifi", "wifi.txt", b"psk\n")):
        assert logged_in("get", item, "--attachment", file) == (0, data, b""), file
    # The server gives no link to a member who does not see the item.
    tok = s.login(v.alice)["access_token"]
    ans = s.request("GET", f"/api/ciphers/{v.ids['hr-salaries']}/attachment/{hr}", token=tok)
    assert (ans.status, ans.json()["message"]) == (400, "Cipher is not accessible")
    ans = s.request("GET", f"/api/ciphers/{v.ids['hr-salaries']}/attachment/{hr}",
                    token=s.login(v.bob)["access_token"])
    assert ans.status == 200
