# SPDX-License-Identifier: MIT
"""`kovra convert` against the local server: a secure note of credential fields becomes a
login item that keeps the note's name, notes, folder and flags; the note is deleted."""

from __future__ import annotations

import pytest

import vaultcrypto as vc
from writekit import SYNC, assert_only_synced, field_list, plain, raw_text, requests, sent, without

H, T = vc.FIELD_HIDDEN, vc.FIELD_TEXT


def converted(vault, name: str) -> dict:
    (item,) = [p for p in vault.items() if p["name"] == name]
    return item


@pytest.mark.parametrize("item_key", [False, True], ids=["user-key", "item-key"])
def test_convert_keeps_what_the_note_held(vault, logged_in, item_key):
    folder = vault.add_folder("work")
    note_id = vault.add_note("app", notes="line one\nline two", folder_id=folder, favorite=True,
                             reprompt=1, item_key=item_key,
                             fields=[("DB_USER", "alice"), ("DB_PASSWORD", "pw"),
                                     ("DB_URL", "postgres://db/app"), ("LOG_LEVEL", "debug", H),
                                     ("EMPTY", "")])
    before = plain(vault, note_id)

    rc, out, err = logged_in("convert", "app")
    assert (rc, out, err) == (0, b"converted: app (user=true pass=true uris=1 fields=1)\n", b"")
    assert requests(vault)[:3] == [("GET", SYNC), ("POST", "/api/ciphers"),
                                   ("DELETE", f"/api/ciphers/{note_id}")]
    assert vault.raw_item(note_id) is None

    item = converted(vault, "app")  # decrypts under the user key
    assert (item["type"], item["hasItemKey"], item["secureNote"]) == (1, False, None)
    assert item["login"] == {"username": "alice", "password": "pw", "totp": None,
                             "uris": ["postgres://db/app"]}
    assert field_list(item) == [(T, "LOG_LEVEL", "debug")]
    changed = ("id", "type", "fields", "login", "secureNote", "hasItemKey", "revisionDate",
               "undecryptable")
    assert without(item, *changed) == without(before, *changed)


@pytest.mark.parametrize("fields, line, login, rest", [
    ([], "user=false pass=false uris=0 fields=0", {}, []),
    ([("USER_PASSWORD", "u"), ("MONKEY", "m"), ("SSH_KEY", "k", T), ("GRAFANA_DASH", "g"),
      ("DASHBOARD", "d")], "user=true pass=true uris=1 fields=2",
     {"username": "u", "password": "m", "uris": [{"uri": "g"}]},
     [(H, "SSH_KEY", "k"), (T, "DASHBOARD", "d")]),
])
def test_convert_classifies_fields(vault, logged_in, fields, line, login, rest):
    vault.add_note("bare", fields=fields)
    rc, out, err = logged_in("convert", "bare")
    assert (rc, out, err) == (0, f"converted: bare ({line})\n".encode(), b"")
    body = sent(vault, "POST")[0]
    assert not {"folderId", "notes", "key"} & set(body)
    k = vault.account.user_key
    sent_login = dict(body["login"])
    if "uris" in sent_login:
        sent_login["uris"] = [{"uri": vc.dec_str(k, u["uri"])} for u in sent_login["uris"]]
    assert {m: v if m == "uris" else vc.dec_str(k, v) for m, v in sent_login.items()} == login
    assert field_list(converted(vault, "bare")) == rest


def test_convert_refusals_send_nothing(vault, logged_in):
    k = vault.account.user_key
    vault.add_items([vc.login_item(k, "site", username="u"), vc.note_item(k, "gone", deleted=True)])
    before = vault.raw_items()
    for name, error in (("site", 'convert: "site" is not a secure note; nothing converted'),
                        ("gone", "item not found: gone"), ("missing", "item not found: missing")):
        vault.clear_log()
        rc, out, err = logged_in("convert", name)
        assert (rc, out, err) == (1, b"", f"kovra: {error}\n".encode()), name
        assert_only_synced(vault)
    assert vault.raw_items() == before


# Whatever goes wrong around the create, the note stays: beside the new item, which standard
# error reports, or alone.
@pytest.mark.parametrize("ident, bend, rc, notice", [
    ({"id": None}, None, 0, 'secure note "n" left behind: it has no id'),
    ({"Id": "capital-i"}, None, 0, 'secure note "n" left behind: it has no id'),
    # The server's text is escaped in the notice, as in an error line.
    ({}, ("DELETE", 500), 0,
     'secure note "n" (id {id}) left behind: DELETE /api/ciphers/{id}: HTTP 500: no\\x1b[2Jpe\\r'),
    ({}, ("POST", 500), 1, None),
])
def test_convert_failures_keep_the_note(vault, logged_in, ident, bend, rc, notice):
    note = vc.note_item(vault.account.user_key, "n", fields=[("PASSWORD", "pw")])
    vault.add_item(raw_text(without(note, "id") | ident) if ident else note)
    if bend:
        method, status = bend
        vault.rule("/api/ciphers" + ("" if method == "POST" else f"/{note['id']}"), method=method,
                   status=status, body="no\x1b[2Jpe\r")
    before = vault.raw_items()
    result = logged_in("convert", "n")
    if rc:
        assert result == (1, b"", b"kovra: POST /api/ciphers: HTTP 500: no\\x1b[2Jpe\\r\n")
    else:
        err = f"kovra: convert: {notice.format(id=note['id'])}\n".encode()
        assert result == (0, b"converted: n (user=false pass=true uris=0 fields=0)\n", err)
    assert [r for r in requests(vault) if r[0] == "DELETE"] == \
        ([("DELETE", f"/api/ciphers/{note['id']}")] if bend == ("DELETE", 500) else [])
    after = vault.raw_items()
    assert after[0] == before[0] and len(after) == 2 - rc
    assert [(p["type"], p["login"]["password"]) for p in vault.items() if p["type"] == 1] == \
        [(1, "pw")] * (1 - rc)
