# SPDX-License-Identifier: MIT
"""`kovra setfield` against the local server: the item goes back exactly as the server sent
it with one value changed; and the lost-update guard that set and setfield share."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc
from writekit import (OLD_REVISION, SYNC, assert_only_synced, field_list, plain, raw_text,
                      requests, run_racing, sent, without)

H = vc.FIELD_HIDDEN
# Members this program does not know, at every level; the server drops them when it stores.
UNKNOWN_TOP, UNKNOWN_LOGIN = "futureTop", "futureLogin"
UNKNOWN_FIELD, UNKNOWN_URI = "futureField", "futureUri"


def rich_login(vault, item_key: bytes) -> str:
    """A login item holding every kind of member, under an item key of its own."""
    k = vault.account.user_key
    folder = vault.add_folder("work")
    item = vc.login_item(k, "rich", username="alice", password="old-pw",
                         uris=["https://a.example", "https://b.example"], totp="JBSWY3DPEHPK3PXP",
                         notes="notes", fields=[("API", "v1"), ("Plain", "text", vc.FIELD_TEXT)],
                         folder_id=folder, password_history=["older", "oldest"], fido2=True,
                         item_key=item_key, favorite=True, reprompt=1)
    item["fields"].append({"type": vc.FIELD_LINKED, "name": vc.enc(item_key, "linked"),
                           "value": None, "linkedId": 100})
    item[UNKNOWN_TOP] = {"z": 1, "a": [True, None, "s\u00e9\u2028<&>\n"], "f": 0.1,
                         "big": 12345678901234567890, "neg": -7, "e": {}}
    item["login"][UNKNOWN_LOGIN] = "kept"
    item["fields"][0][UNKNOWN_FIELD] = 7
    item["login"]["uris"][0][UNKNOWN_URI] = {"b": 2, "a": 1}
    return vault.add_item(item)


def known(item: dict) -> dict:
    """`item` without the members the server does not store."""
    out = {k: v for k, v in item.items() if k != UNKNOWN_TOP}
    out["login"] = {k: v for k, v in item["login"].items() if k != UNKNOWN_LOGIN}
    out["login"]["uris"] = [{k: v for k, v in u.items() if k != UNKNOWN_URI}
                            for u in item["login"]["uris"]]
    out["fields"] = [{k: v for k, v in f.items() if k != UNKNOWN_FIELD} for f in item["fields"]]
    return out


def take_new_value(item: dict, where: tuple | None, before: dict, ik: bytes) -> str:
    """Decrypts the changed value of `item` and puts back what `before` held there (for an
    appended field: removes it and returns "name=value")."""
    if where is None:
        added = item["fields"].pop()
        assert list(added)[:3] == ["type", "name", "value"] and added["type"] == H
        assert added.get("linkedId") is None  # the server stores null for the absent member
        return f"{vc.dec_str(ik, added['name'])}={vc.dec_str(ik, added['value'])}"
    *outer, last = where
    node, old = item, before
    for step in outer:
        node, old = node[step], old[step]
    value = vc.dec_str(ik, node[last])
    node[last] = old[last]
    return value


@pytest.mark.parametrize("key, value, where", [
    ("password", "new-pw", ("login", "password")),
    ("USERNAME", "bob", ("login", "username")),
    ("API", "v2", ("fields", 0, "value")),
    ("fresh", "x", None),
])
def test_setfield_sends_back_everything_but_the_value(vault, logged_in, key, value, where):
    ik = vc.new_key()
    item_id = rich_login(vault, ik)
    before = vault.raw_item(item_id)  # exactly what the sync sends
    want = value if where else f"{key}={value}"

    rc, out, err = logged_in("setfield", "rich", key, value)
    assert (rc, out, err) == (0, f"updated: rich {key}\n".encode(), b"")
    assert requests(vault) == [("GET", SYNC), ("PUT", f"/api/ciphers/{item_id}")]

    # The body: every member as received, in the order received, the value aside.
    body = sent(vault, "PUT")[0]
    assert body.pop("lastKnownRevisionDate") == before["revisionDate"]
    assert take_new_value(body, where, before, ik) == want
    assert json.dumps(body) == json.dumps(before)

    # Stored: the same item, still under its own key, with the new value.
    after = vault.raw_item(item_id)
    assert after["key"] == before["key"]
    assert take_new_value(after, where, before, ik) == want
    assert after.pop("revisionDate") > before["revisionDate"]
    assert after == {k: v for k, v in known(before).items() if k != "revisionDate"}


def login(k, **kw):
    return vc.login_item(k, "n", **kw)


def note(k, **kw):
    return vc.note_item(k, "n", **kw)


def with_empty_fields(item):
    item["fields"] = []
    return item


def foreign_first(item):
    item["fields"].insert(0, {"type": H, "name": vc.enc(vc.new_key(), "x"),
                              "value": vc.enc(vc.new_key(), "v"), "linkedId": None})
    return item


# Each row: the items (the target is the last one), key and value, then the target's fields
# and login (user name, password) afterwards, decrypted.
EDGES = {
    "password-case-folded": (lambda k: [login(k, username="u", password="old",
                                              fields=[("password", "field")])],
                             "PASSWORD", "new", [(H, "password", "field")], ("u", "new")),
    "field-names-case-sensitive": (lambda k: [note(k, fields=[("API_KEY", "old")])],
                                   "api_key", "new", [(H, "API_KEY", "old"), (H, "api_key", "new")],
                                   None),
    "first-of-two": (lambda k: [note(k, fields=[("dup", "a"), ("dup", "b", 0)])],
                     "dup", "new", [(H, "dup", "new"), (0, "dup", "b")], None),
    "undecryptable-name-never-matches": (lambda k: [foreign_first(note(k, fields=[("ok", "1")]))],
                                         "x", "new", [(H, "ok", "1"), (H, "x", "new")], None),
    "empty-value": (lambda k: [login(k, username="u", password="old")], "password", "",
                    [], ("u", "")),
    "empty-key-nameless-field": (lambda k: [note(k, fields=[(None, "v0"), ("", "v1")])],
                                 "", "new", [(H, None, "new"), (H, "", "v1")], None),
    "empty-fields-list-kept": (lambda k: [with_empty_fields(login(k, username="u"))],
                               "username", "v", [], ("v", None)),
    "bare-note-gets-a-field": (lambda k: [note(k)], "token", "t", [(H, "token", "t")], None),
    "empty-id-skipped": (lambda k: [raw_text(note(k, fields=[("A", "first")]) | {"id": ""}),
                                    note(k, fields=[("A", "second")])],
                         "A", "new", [(H, "A", "new")], None),
}


@pytest.mark.parametrize("build, key, value, fields, login_after", EDGES.values(), ids=EDGES)
def test_setfield_edge_cases(vault, logged_in, build, key, value, fields, login_after):
    ids = vault.add_items(build(vault.account.user_key))
    before = vault.raw_items()
    rc, out, err = logged_in("setfield", "n", key, value)
    assert (rc, out, err) == (0, f"updated: n {key}\n".encode(), b"")

    target = ids[-1]
    assert [r[1] for r in requests(vault)] == [SYNC, f"/api/ciphers/{target}"]
    # The body is the received item with one change: one field's value, one appended field,
    # or one login member; the rest, undecryptable fields included, goes back as received.
    old = next(c for c in before if c.get("id") == target)
    body = sent(vault, "PUT")[0]
    body.pop("lastKnownRevisionDate")
    assert json.dumps(without(body, "fields", "login")) == json.dumps(without(old, "fields", "login"))
    old_fields, new_fields = old["fields"] or [], body["fields"] or []
    changed = [(f, n) for f, n in zip(old_fields, new_fields) if f != n]
    assert all(without(f, "value") == without(n, "value") for f, n in changed)
    old_login, new_login = old["login"] or {}, body["login"] or {}
    login_changes = {m for m in {*old_login, *new_login} if old_login.get(m) != new_login.get(m)}
    assert len(changed) + len(new_fields) - len(old_fields) + len(login_changes) == 1
    assert (body["login"] is None) == (old["login"] is None)

    p = plain(vault, target)
    assert field_list(p) == fields and (p["fields"] is None) == (old["fields"] is None and not fields)
    assert (p["login"] and (p["login"]["username"], p["login"]["password"])) == login_after
    assert p["type"] == old["type"]
    assert [c for c in vault.raw_items() if c.get("id") != target] == \
        [c for c in before if c.get("id") != target]


def test_setfield_refusals_send_nothing(vault, logged_in):
    k = vault.account.user_key
    vault.add_items([vc.note_item(k, "note"), vc.card_item(k, "visa"),
                     vc.login_item(k, "gone", password="p", deleted=True),
                     raw_text(vc.login_item(k, "noid", password="p") | {"id": ""})])
    before = vault.raw_items()
    not_login = 'setfield: "{}" is not a login item; it has no {}'
    for args, error in ((("note", "password", "x"), not_login.format("note", "password")),
                        (("visa", "UserName", "x"), not_login.format("visa", "username")),
                        (("missing", "a", "x"), "item not found: missing"),
                        (("gone", "password", "x"), "item not found: gone"),
                        (("noid", "password", "x"), "item not found: noid")):
        vault.clear_log()
        rc, out, err = logged_in("setfield", *args)
        assert (rc, out, err) == (1, b"", f"kovra: {error}\n".encode()), args
        assert_only_synced(vault)
    assert vault.raw_items() == before


# A change another client makes between kovra's sync and its write must not be lost: the
# server refuses the write, and kovra reports the refusal.
@pytest.mark.parametrize("make, args", [
    (lambda k: vc.note_item(k, "n", fields=[("A", "1")]), ("set", "n", "A=2")),
    (lambda k: vc.login_item(k, "n", password="p1"), ("setfield", "n", "password", "p2")),
], ids=["set", "setfield"])
def test_write_refused_after_a_concurrent_change(vault, logged_in, make, args):
    k = vault.account.user_key
    item = make(k)
    item["revisionDate"] = OLD_REVISION
    item_id = vault.add_item(item)
    rc, out, err = run_racing(logged_in, vault, item_id, *args)
    assert (rc, out) == (1, b""), err
    assert err.startswith(f"kovra: PUT /api/ciphers/{item_id}: HTTP 400: ".encode()), err
    assert b"out of date" in err and err.count(b"\n") == 1
    assert sent(vault, "PUT")[0]["lastKnownRevisionDate"] == OLD_REVISION
    p, want = plain(vault, item_id), vc.decrypt_item(k, item)
    assert p["notes"] == "changed elsewhere"
    assert (field_list(p), p["login"]) == (field_list(want), want["login"])
