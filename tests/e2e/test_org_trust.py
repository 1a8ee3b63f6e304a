# SPDX-License-Identifier: MIT
"""Writes go only under keys the user confirmed, to the one item the name means.

A server can add the account to an organization of its own making, whose key it knows,
sealed to the account's public key; it can re-key an organization the same way; and an
ordinary member of a real organization can give an item the name of one of yours. Against the
shared vault of tests/e2e/orgkit.py, each of them tries to have kovra encrypt a new secret under
its key: kovra refuses before it sends anything, while reads go on working."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc
from writekit import SYNC, requests, sent

CONFIRM = "joined or re-keyed since login: kovra login confirms it"


def org_name(org) -> str:
    """An organization as kovra's messages name it."""
    return f"organization {json.dumps(org.name)} (id {org.id})"


def invent_organization(v, name: str = "Evil\x1b[2J") -> vc.Organization:
    """The server's own organization: it knows the key, seals it to alice's public key (which
    any server holds) and lists items under it, one named as alice's personal login."""
    evil = vc.Organization(name)
    every = evil.add_collection("all")
    evil.add_member(v.alice, access_all=True)
    v.server.add_organization(evil)
    items = [vc.login_item(evil.key, "personal-mail", password="evil-mail-pw",
                           organization_id=evil.id, collection_ids=[every]),
             vc.login_item(evil.key, "evil-login", username="u", password="evil-pw",
                           organization_id=evil.id, collection_ids=[every]),
             vc.note_item(evil.key, "evil-note", fields=[("username", "u"), ("password", "p")],
                          organization_id=evil.id, collection_ids=[every])]
    for item, id in zip(items, v.server.add_org_items(evil, items)):
        v.ids[item["name"] if item["name"] != "personal-mail" else "personal-mail/evil"] = id
    return evil


WRITES = [("setfield", "evil-login", "password", "stolen"), ("set", "evil-note", "K=secret"),
          ("rm", "evil-login"), ("convert", "evil-note")]


def test_an_invented_organization_gets_no_write(org_vault, logged_in):
    v = org_vault
    evil = invent_organization(v)
    v.server.clear_log()
    shown = org_name(evil).replace("\x1b", "\\u001b")
    for args in WRITES:
        rc, out, err = logged_in(*args)
        assert (rc, out) == (1, b""), args
        assert err == f'kovra: {args[0]}: "{args[1]}": {shown} {CONFIRM}\n'.encode(), args
    # The name of a personal item: two owners, so no write at all.
    rc, out, err = logged_in("setfield", "personal-mail", "password", "new-mail-pw")
    assert (rc, out) == (1, b"")
    assert err == (f'kovra: setfield: "personal-mail" names 2 items of different owners: your personal '
                   f'vault, {shown}; nothing sent\n').encode()
    assert {m for m, _ in requests(v.server)} == {"GET"}

    # Reads go on, the shared name with a notice of who else holds it (escaped).
    assert logged_in("get", "evil-login", "--field", "password") == (0, b"evil-pw\n", b"")
    rc, out, err = logged_in("get", "personal-mail", "--field", "password")
    assert (rc, out) == (0, b"mail-pw\n")
    assert err == (f'kovra: get: "personal-mail" also names items of {shown}; using the first, of your '
                   f"personal vault\n").encode()
    assert b"\x1b" not in err

    # Unlocking again, or signing in again, confirms the organization: the user has seen it
    # and chosen to.
    assert logged_in("lock") == (0, b"", b"")
    assert logged_in("unlock") == (0, b"", b"")
    assert json.loads(logged_in.state_path.read_text())["confirmed_orgs"][evil.id]
    assert logged_in("setfield", "evil-login", "password", "chosen") == \
        (0, b"updated: evil-login password\n", b"")
    assert next(p for p in v.server.org_items(evil) if p["name"] == "evil-login")["login"]["password"] == \
        "chosen"


def rekeyed_answer(v) -> tuple[dict, bytes]:
    """The sync answer with the team's key sealed to alice replaced by one the server knows,
    and an item under it in the team: what a server that re-keys the team sends."""
    answer = v.server.request("GET", SYNC, token=v.server.login()["access_token"]).json()
    key = vc.new_key()
    for o in answer["profile"]["organizations"]:
        if o["id"] == v.team.id:
            o["key"] = vc.seal(vc.rsa_public_der(v.alice.rsa_key), key)
    trap = vc.login_item(key, "team-trap", password="trap-pw", organization_id=v.team.id,
                         collection_ids=[v.collections["eng"]])
    trap.update(id=vc.new_id(), deletedDate=None)
    answer["ciphers"].insert(0, trap)
    return answer, key


def test_a_rekeyed_organization_gets_no_write(org_vault, logged_in):
    v = org_vault
    answer, _ = rekeyed_answer(v)
    v.server.rule(SYNC, status=200, body=json.dumps(answer), times=None)
    confirmed = logged_in.state()["confirmed_orgs"]
    v.server.clear_log()
    rc, out, err = logged_in("setfield", "team-trap", "password", "stolen")
    assert (rc, out) == (1, b"")
    assert err == f'kovra: setfield: "team-trap": {org_name(v.team)} {CONFIRM}\n'.encode()
    assert {m for m, _ in requests(v.server)} == {"GET"}
    assert logged_in("get", "team-trap", "--field", "password") == (0, b"trap-pw\n", b"")
    # The copy of the sealed keys follows the profile; what login confirmed does not.
    state = logged_in.state()
    assert state["confirmed_orgs"] == confirmed
    assert state["org_keys"][v.team.id] != confirmed[v.team.id]
    # The other organizations are as confirmed: their items are written as before.
    assert logged_in("setfield", "family-wifi", "username", "guest")[0] == 0


def test_a_name_held_by_several_owners_is_written_nowhere(org_vault, logged_in):
    """bob, an ordinary member of the team, gave a team item the name of alice's login
    ("shared-name", orgkit) and another organization holds one of its own."""
    v = org_vault
    family_item = vc.login_item(v.family.key, "team-db", password="family-db-pw",
                                organization_id=v.family.id, collection_ids=[v.collections["home"]])
    v.server.add_org_items(v.family, [family_item])
    v.server.clear_log()
    personal_and_team = f'your personal vault, {org_name(v.team)}'
    two_orgs = f"{org_name(v.team)}, {org_name(v.family)}"
    for args, owners in [
        (("setfield", "shared-name", "password", "secret-pw"), personal_and_team),
        (("set", "shared-name", "K=secret"), personal_and_team),
        (("rm", "shared-name"), personal_and_team),
        (("convert", "shared-name"), personal_and_team),
        (("setfield", "team-db", "password", "secret-pw"), two_orgs),
    ]:
        rc, out, err = logged_in(*args)
        assert (rc, out) == (1, b""), args
        assert err == (f'kovra: {args[0]}: "{args[1]}" names 2 items of different owners: {owners}; '
                       f"nothing sent\n").encode(), args
    assert requests(v.server) == [("GET", SYNC)] * 5

    # Reads use the first and say who else holds the name.
    notice = f"also names items of {org_name(v.team)}; using the first, of your personal vault\n".encode()
    rc, out, err = logged_in("env", "shared-name")
    assert (rc, out, err) == (0, b"export USERNAME='me'\nexport PASSWORD='personal-pw'\n",
                              b'kovra: env: "shared-name" ' + notice)
    rc, out, err = logged_in("run", "shared-name", "team-api", "--", "printenv", "PASSWORD")
    assert (rc, out, err) == (0, b"personal-pw\n", b'kovra: run: "shared-name" ' + notice)
    rc, out, err = logged_in("get", "team-db", "--field", "password")
    assert (rc, out) == (0, b"team-db-pw\n")
    assert err == (f'kovra: get: "team-db" also names items of {org_name(v.family)}; using the first, '
                   f"of {org_name(v.team)}\n").encode()
    # Items of one owner are no question of whom the write is for: the first is changed.
    v.server.add_login("personal-note-2", password="a")
    v.server.add_login("personal-note-2", password="b")
    assert logged_in("setfield", "personal-note-2", "password", "c") == \
        (0, b"updated: personal-note-2 password\n", b"")


def test_a_state_file_without_a_record_trusts_its_first_sync(org_vault, logged_in):
    """A session an older version signed in has no record of confirmed organizations: its
    first sync confirms what it finds, as login would have, and records it."""
    v = org_vault
    state = logged_in.state()
    del state["confirmed_orgs"]
    logged_in.state_path.write_text(json.dumps(state, separators=(",", ":")))
    evil = invent_organization(v, "Joined")
    assert logged_in("setfield", "evil-login", "password", "first-use") == \
        (0, b"updated: evil-login password\n", b"")
    recorded = logged_in.state()["confirmed_orgs"]
    assert recorded == logged_in.state()["org_keys"]
    assert {v.team.id, v.family.id, v.broken.id, evil.id} == set(recorded)
    # From then on the record holds: a later organization is not trusted.
    later = vc.Organization("Later")
    later.add_member(v.alice, access_all=True)
    v.server.add_organization(later)
    v.server.add_org_items(later, [vc.login_item(later.key, "later-login", password="x",
                                                 organization_id=later.id, collection_ids=[])])
    rc, out, err = logged_in("setfield", "later-login", "password", "y")
    assert (rc, out, err) == (1, b"", f'kovra: setfield: "later-login": {org_name(later)} {CONFIRM}\n'.encode())
    assert logged_in.state()["confirmed_orgs"] == recorded


@pytest.mark.parametrize("command", ["lock", "get"])
def test_the_record_outlives_lock_and_rewrites(org_vault, logged_in, command):
    """Locking and token refreshes rewrite the file; what login confirmed stays."""
    v = org_vault
    confirmed = logged_in.state()["confirmed_orgs"]
    assert set(confirmed) == {v.team.id, v.family.id, v.broken.id}
    if command == "lock":
        assert logged_in("lock") == (0, b"", b"")
    else:
        v.server.expire_tokens()
        assert logged_in("get", "team-db", "--field", "password")[0] == 0
    assert logged_in.state()["confirmed_orgs"] == confirmed


def test_reads_by_reference_say_who_else_holds_the_name(org_vault, logged_in):
    v = org_vault
    evil = invent_organization(v)
    shown = org_name(evil).replace("\x1b", "\\u001b")
    notice = (f'also names items of {shown}; using the first, of your personal vault\n').encode()
    rc, out, err = logged_in("inject", input=b"pw={{ kovra://personal-mail/password }}\n")
    assert (rc, out) == (0, b"pw=mail-pw\n")
    assert err == b'kovra: inject: "personal-mail" ' + notice
    env_file = logged_in.state_dir.parent / "refs.env"
    env_file.write_text("P=kovra://personal-mail/password\n")
    rc, out, err = logged_in("run", "--env-file", str(env_file), "personal-mail", "--", "true")
    assert (rc, out) == (0, b"")
    assert err == b'kovra: run: "personal-mail" ' + notice
