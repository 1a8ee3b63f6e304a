# SPDX-License-Identifier: MIT
"""`kovra set` and `kovra rm` against the local server: what they print, what they send and
what the server holds afterwards, read back with the fixture crypto."""

from __future__ import annotations

import pytest

import vaultcrypto as vc
from writekit import (SYNC, assert_only_synced, field_list, plain, raw_text, requests, sent,
                      without)

H = vc.FIELD_HIDDEN

# The env-file rules, one line each; the fields they give, in file order.
ENV_LINES = [
    ("A='x'", ("A", "x")),
    ('B="y"', ("B", "y")),
    ("C=it's", ("C", "it's")),
    ("D='mixed\"", ("D", "mixed")),
    ("E= 'x'", ("E", " 'x")),
    ("KEY = v", ("KEY ", " v")),
    ("export F=1", ("export F", "1")),
    ("   # indented comment", None),
    ("G=a#b # c", ("G", "a#b # c")),
    ("no equals sign", None),
    ("=starts with equals", None),
    ("", None),
    ("  I=trimmed  ", ("I", "trimmed")),
    ("\u00a0J=nbsp\u2003", ("J", "nbsp")),
    ("K=", ("K", "")),
]


@pytest.mark.parametrize("option, newline", [("--file", "\n"), ("-file=", "\r\n")])
def test_set_reads_env_file_then_arguments(vault, logged_in, tmp_path, option, newline):
    env = tmp_path / "env.txt"
    env.write_bytes(newline.join(line for line, _ in ENV_LINES).encode() + newline.encode())
    opt = [option + str(env)] if option.endswith("=") else [option, str(env)]
    rc, out, err = logged_in("set", *opt, "envnote", "A=from-arg")
    assert (rc, out, err) == (0, b"ok: envnote\n", b"")
    want = [(H, *f) for _, f in ENV_LINES if f] + [(H, "A", "from-arg")]
    assert field_list(vault.item("envnote")) == want


def test_set_kv_arguments_are_taken_as_written(vault, logged_in):
    rc, out, err = logged_in("set", "kv", "A=b=c", "A=", " K = v ", "-x=1")
    assert (rc, out, err) == (0, b"ok: kv\n", b"")
    assert field_list(vault.item("kv")) == [(H, "A", "b=c"), (H, "A", ""), (H, " K ", " v "),
                                            (H, "-x", "1")]


def test_set_bad_kv_sends_nothing(vault, logged_in, tmp_path):
    env = tmp_path / "env.txt"
    env.write_text("A=1\n")
    # The argument is named by its position among set's arguments (the name is the first),
    # never shown: it may be the secret itself.
    for args, position in ((["n", "=x"], 2), (["n", "A=1", "noequals"], 3),
                           (["n", "sk_live_SECRET"], 2), (["n", "--file", str(env)], 2),
                           (["-file", str(env), "n", "="], 2)):
        rc, out, err = logged_in("set", *args)
        assert (rc, out, err) == (1, b"", f"kovra: bad k=v: argument {position}\n".encode()), args
    assert requests(vault) == []


# Creating, with or without a folder (by id or by name) and fields; replacing with -folder
# moves the item.
@pytest.mark.parametrize("existing, opts, args, want_folder, want_fields", [
    (False, [], [], None, None),
    (False, ["-folder", "{F1}"], ["A=1"], "F1", [(H, "A", "1")]),
    (True, ["--folder={F2}"], [], "F2", None),
    (False, ["-folder", "one"], [], "F1", None),
    (True, ["-folder=two"], [], "F2", None),
])
def test_set_creates_or_moves(vault, logged_in, existing, opts, args, want_folder, want_fields):
    folders = {"F1": vault.add_folder("one"), "F2": vault.add_folder("two")}
    old_id = vault.add_note("n", notes="kept", fields=[("OLD", "1")], folder_id=folders["F1"]) \
        if existing else None
    rc, out, err = logged_in("set", *(o.format(**folders) for o in opts), "n", *args)
    assert (rc, out, err) == (0, b"ok: n\n", b"")

    item = vault.item("n")
    write = ("PUT", f"/api/ciphers/{old_id}") if existing else ("POST", "/api/ciphers")
    # The folders are read first when one is given.
    assert requests(vault) == [("GET", SYNC)] * (2 if opts else 1) + [write]
    assert (item["id"] == old_id) == existing
    assert item["folderId"] == (folders[want_folder] if want_folder else None)
    assert ("folderId" in sent(vault, write[0])[0]) == bool(want_folder)
    assert item["fields"] == (want_fields and [{"type": t, "name": n, "value": v}
                                               for t, n, v in want_fields])
    assert (item["type"], item["secureNote"], item["hasItemKey"]) == (2, {"type": 0}, False)
    assert item["notes"] == ("kept" if existing else "")


def test_set_folder_matching_no_folder_sends_nothing(vault, logged_in):
    vault.add_folder("one")
    vault.add_note("n")
    for folder in ("One", "nowhere", "0b6f3a8e-7d42-4c1e-9a55-1f2e3d4c5b6a"):
        assert logged_in("set", "-folder", folder, "n", "A=1") == \
            (1, b"", f"kovra: folder not found: {folder}\n".encode())
    assert [m for m, _ in requests(vault)] == ["GET"] * 3


@pytest.mark.parametrize("item_key", [False, True], ids=["user-key", "item-key"])
def test_set_replace_keeps_all_but_the_fields(vault, logged_in, item_key):
    k = vault.account.user_key
    folder = vault.add_folder("work")
    note = vc.note_item(k, "keep", notes="line one\nline two", fields=[("A", "1"), ("B", "2")],
                        folder_id=folder, favorite=True, reprompt=1, item_key=item_key)
    ik = vc.item_key_for(k, note)
    note["passwordHistory"] = [{"password": vc.enc(ik, "old"), "lastUsedDate": note["revisionDate"]}]
    item_id = vault.add_item(note)
    before_raw = vault.raw_item(item_id)
    before = plain(vault, item_id)

    rc, out, err = logged_in("set", "keep", "C=3")
    assert (rc, out, err) == (0, b"ok: keep\n", b"")
    assert requests(vault) == [("GET", SYNC), ("PUT", f"/api/ciphers/{item_id}")]
    assert sent(vault, "PUT")[0]["lastKnownRevisionDate"] == before_raw["revisionDate"]

    after_raw = vault.raw_item(item_id)
    after = plain(vault, item_id)  # decrypts: under its own key when it had one
    assert field_list(after) == [(H, "C", "3")]
    assert without(after, "fields", "revisionDate") == without(before, "fields", "revisionDate")
    assert after_raw["key"] == before_raw["key"]


def test_set_duplicates_trash_and_case(vault, logged_in):
    k = vault.account.user_key
    trash, first, second, upper = vault.add_items([
        vc.note_item(k, "dup", fields=[("T", "trash")], deleted=True),
        vc.note_item(k, "dup", fields=[("N", "1")]),
        vc.note_item(k, "dup", fields=[("N", "2")]),
        vc.note_item(k, "DB", fields=[("U", "upper")]),
    ])
    untouched = {i: vault.raw_item(i) for i in (trash, second, upper)}
    for name in ("dup", "db"):
        rc, out, err = logged_in("set", name, "X=new")
        assert (rc, out, err) == (0, f"ok: {name}\n".encode(), b"")
    assert [r for r in requests(vault) if r[0] != "GET"] == [
        ("PUT", f"/api/ciphers/{first}"), ("POST", "/api/ciphers")]
    assert field_list(plain(vault, first)) == [(H, "X", "new")]
    assert {i: vault.raw_item(i) for i in untouched} == untouched

    # Only the trash holds the name now: set creates a new item beside it.
    vault.clear_log()
    for _ in range(2):
        assert logged_in("rm", "dup")[0] == 0
    rc, out, err = logged_in("set", "dup", "Y=1")
    assert (rc, out, err) == (0, b"ok: dup\n", b"")
    assert vault.raw_item(trash) == untouched[trash]
    new = [p for p in vault.items() if p["name"] == "dup"]
    assert [field_list(p) for p in new] == [[(H, "Y", "1")]] and new[0]["id"] != trash


def test_set_refusals_send_nothing(vault, logged_in):
    k = vault.account.user_key
    vault.add_items([vc.login_item(k, "site", username="u", password="p"),
                     vc.card_item(k, "visa"), vc.identity_item(k, "me"),
                     raw_text(vc.note_item(k, "noid", id="x") | {"id": ""})])
    before = vault.raw_items()
    for name, why in (("site", "is not a secure note; change its fields with setfield"),
                      ("visa", "is not a secure note; change its fields with setfield"),
                      ("me", "is not a secure note; change its fields with setfield"),
                      ("noid", "has no id; nothing changed")):
        vault.clear_log()
        rc, out, err = logged_in("set", name, "A=1")
        assert (rc, out, err) == (1, b"", f'kovra: set: "{name}" {why}\n'.encode()), name
        assert_only_synced(vault)
    assert vault.raw_items() == before


@pytest.mark.parametrize("bend, error", [
    ({"status": 500, "body": "boom"}, f"kovra: GET {SYNC}: HTTP 500: boom\n"),
    ({"status": 200, "body": "<html>", "content_type": "text/html"}, "kovra: json: "),
    ({"ciphers": '{"not": "a list"}'}, 'kovra: json: cannot read object into array member "ciphers"'),
])
def test_set_creates_nothing_when_the_sync_fails(vault, logged_in, bend, error):
    if "ciphers" in bend:
        vault.set_ciphers_text(bend["ciphers"])
    else:
        vault.rule(SYNC, method="GET", **bend)
    rc, out, err = logged_in("set", "n", "A=1")
    assert (rc, out) == (1, b"") and err.decode().startswith(error), err
    assert err.count(b"\n") == 1
    assert_only_synced(vault)


def test_rm_deletes_the_first_live_item(vault, logged_in):
    k = vault.account.user_key
    trash, first, second = vault.add_items([vc.note_item(k, "dup", deleted=True),
                                            vc.note_item(k, "dup"), vc.note_item(k, "dup")])
    rc, out, err = logged_in("rm", "dup")
    assert (rc, out, err) == (0, b"deleted: dup\n", b"")
    assert requests(vault)[:2] == [("GET", SYNC), ("DELETE", f"/api/ciphers/{first}")]
    assert [c["id"] for c in vault.raw_items()] == [trash, second]

    vault.clear_log()
    for name in ("missing", "DUP"):
        rc, out, err = logged_in("rm", name)
        assert (rc, out, err) == (1, b"", f"kovra: item not found: {name}\n".encode())
    assert requests(vault) == [("GET", SYNC)] * 2


def test_rm_failing_delete_prints_only_the_error(vault, logged_in):
    item_id = vault.add_note("n")
    vault.rule(f"/api/ciphers/{item_id}", method="DELETE", status=500, body="nope")
    rc, out, err = logged_in("rm", "n")
    assert (rc, out, err) == (1, b"", f"kovra: DELETE /api/ciphers/{item_id}: HTTP 500: nope\n".encode())
    assert vault.raw_item(item_id) is not None


def test_rm_refuses_an_item_without_a_string_id(vault, logged_in):
    k = vault.account.user_key
    rows = {name: raw_text(without(vc.note_item(k, name), "id") | ident)
            for name, ident in (("null", {"id": None}), ("empty", {"id": ""}), ("absent", {}),
                                ("other-case", {"Id": vc.new_id()}))}
    rows[""] = "null"  # a null element of "ciphers" reads as an item with every member empty
    vault.add_items(rows.values())
    before = vault.raw_items()
    for name in rows:
        vault.clear_log()
        rc, out, err = logged_in("rm", name)
        assert (rc, out, err) == (1, b"", f'kovra: rm: "{name}" has no id; nothing deleted\n'.encode())
        assert_only_synced(vault)
    assert vault.raw_items() == before
