# SPDX-License-Identifier: MIT
"""`rm --trash`, `restore` and `list --trash` against the local server, which keeps a trashed
item with its "deletedDate" as Vaultwarden does."""

from __future__ import annotations

import vaultcrypto as vc
from writekit import SYNC, assert_only_synced, requests


def names(out: bytes) -> list:
    return out.decode().splitlines()


def test_trash_then_restore_round_trip(vault, logged_in):
    k = vault.account.user_key
    keep, item = vault.add_items([vc.note_item(k, "keep"), vc.login_item(k, "db", password="pw")])
    assert logged_in("rm", "--trash", "db") == (0, b"trashed: db\n", b"")
    assert requests(vault) == [("GET", SYNC), ("PUT", f"/api/ciphers/{item}/delete")]
    stored = vault.raw_item(item)
    assert stored["deletedDate"] is not None  # still there, in the trash
    assert names(logged_in("list")[1]) == ["keep"]
    assert logged_in("list", "--trash") == (0, b"db\n", b"")
    assert logged_in("get", "db", "--field", "password") == (1, b"", b"kovra: item not found: db\n")

    vault.clear_log()
    assert logged_in("restore", "db") == (0, b"restored: db\n", b"")
    assert requests(vault) == [("GET", SYNC), ("PUT", f"/api/ciphers/{item}/restore")]
    assert vault.raw_item(item)["deletedDate"] is None
    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")
    assert logged_in("list", "--trash") == (0, b"", b"")
    assert [c["id"] for c in vault.raw_items()] == [keep, item]


def test_restore_takes_the_first_trashed_item_of_the_exact_name(vault, logged_in):
    k = vault.account.user_key
    live, first, second = vault.add_items([
        vc.note_item(k, "dup"), vc.note_item(k, "dup", deleted=True),
        vc.note_item(k, "dup", deleted=True)])
    vault.add_items([vc.note_item(k, "other", deleted=True)])
    rc, out, err = logged_in("list", "--trash", "DU")  # the pattern works as for live names
    assert (rc, out, err) == (0, b"dup\ndup\n", b"")

    vault.clear_log()
    assert logged_in("restore", "dup") == (0, b"restored: dup\n", b"")
    assert requests(vault)[1:] == [("PUT", f"/api/ciphers/{first}/restore")]
    assert vault.raw_item(second)["deletedDate"] is not None
    assert vault.raw_item(live)["deletedDate"] is None

    for name in ("Dup", "keep", "missing"):
        vault.clear_log()
        rc, out, err = logged_in("restore", name)
        assert (rc, out, err) == (1, b"", f"kovra: not in the trash: {name}\n".encode())
        assert_only_synced(vault)


def test_rm_without_trash_still_deletes_for_good(vault, logged_in):
    item = vault.add_note("gone")
    assert logged_in("rm", "gone") == (0, b"deleted: gone\n", b"")
    assert vault.raw_item(item) is None
    assert logged_in("list", "--trash") == (0, b"", b"")


def test_trash_switch_takes_no_value(vault, logged_in):
    vault.add_note("n")
    for args in (("rm", "--trash=yes", "n"), ("list", "-trash=maybe")):
        rc, out, err = logged_in(*args)
        value = args[1].split("=")[1].encode()
        assert (rc, out) == (2, b"") and err.startswith(
            b'invalid boolean value "' + value + b'" for -trash: parse error\n'), err
    assert requests(vault) == []
    assert vault.item("n") is not None


def test_failing_trash_request_changes_nothing(vault, logged_in):
    item = vault.add_note("n")
    vault.rule(f"/api/ciphers/{item}/delete", method="PUT", status=500, body="nope")
    rc, out, err = logged_in("rm", "--trash", "n")
    assert (rc, out, err) == (1, b"", f"kovra: PUT /api/ciphers/{item}/delete: HTTP 500: nope\n".encode())
    assert vault.raw_item(item)["deletedDate"] is None


def test_organization_items_follow_the_servers_refusals(org_vault, logged_in):
    v = org_vault
    # An item alice may change goes to the trash and back.
    assert logged_in("rm", "--trash", "team-db") == (0, b"trashed: team-db\n", b"")
    assert "team-db" in names(logged_in("list", "--trash")[1])
    assert logged_in("restore", "team-db") == (0, b"restored: team-db\n", b"")
    assert "team-db" in names(logged_in("list")[1])

    # One she may only read: the server refuses, and the item stays where it was.
    before = v.server.org_raw_items(v.team)
    v.server.clear_log()
    rc, out, err = logged_in("rm", "--trash", "ops-root")
    item = v.ids["ops-root"]
    assert (rc, out) == (1, b"")
    assert err.startswith(f"kovra: PUT /api/ciphers/{item}/delete: HTTP 400".encode())
    assert b"Cipher can't be deleted by user" in err
    assert v.server.org_raw_items(v.team) == before

    # A trashed item there cannot be restored by her either.
    [trashed] = v.server.add_org_items(v.team, [vc.login_item(
        v.team.key, "ops-old", password="x", deleted=True, organization_id=v.team.id,
        collection_ids=[v.collections["ops"]])])
    before = v.server.org_raw_items(v.team)
    assert "ops-old" in names(logged_in("list", "--trash")[1])
    rc, out, err = logged_in("restore", "ops-old")
    assert (rc, out) == (1, b"")
    assert err.startswith(f"kovra: PUT /api/ciphers/{trashed}/restore: HTTP 400".encode())
    assert b"Cipher can't be restored by user" in err
    assert v.server.org_raw_items(v.team) == before
