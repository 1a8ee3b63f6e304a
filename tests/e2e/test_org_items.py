# SPDX-License-Identifier: MIT
"""Organization items through kovra, against the shared vault of tests/e2e/orgkit.py.

Reading mixes personal and organization items in the server's order, whatever the order of
the sync answer's members; writing keeps an item in its organization, under its keys, and a
refusal of the server changes nothing."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc
from writekit import SYNC, requests, sent

READABLE = ["shared-name", "team-db", "team-api", "personal-mail", "ops-root", "family-wifi",
            "team-env", "shared-name", "family-loose", "personal-note"]
PERSONAL_AT = (0, 3, 9)      # the places of alice's own items in READABLE
TEAM_AT = (1, 2, 4, 6, 7)    # and of the team's
PERSONAL = [READABLE[i] for i in PERSONAL_AT]


def names(out: bytes) -> list:
    return out.decode().splitlines()


def shared_notice(v, command: str, team_first: bool = False) -> bytes:
    """What a read of "shared-name" says on standard error: the team holds the name too."""
    owners = ["your personal vault", f'organization "Team" (id {v.team.id})']
    if team_first:
        owners.reverse()
    return (f'kovra: {command}: "shared-name" also names items of {owners[1]}; '
            f"using the first, of {owners[0]}\n").encode()


def sync_answer(v) -> dict:
    """The sync answer the server gives alice now, member order kept."""
    return v.server.request("GET", SYNC, token=v.server.login()["access_token"]).json()


def serve(v, answer: dict, first: tuple = ()) -> None:
    """Makes the server answer every sync with `answer`, the members named in `first` ahead
    of the others."""
    ordered = {k: answer[k] for k in first if k in answer}
    ordered.update((k, val) for k, val in answer.items() if k not in ordered)
    v.server.rule(SYNC, status=200, body=json.dumps(ordered), times=None)


@pytest.mark.parametrize("sort_members", [False, True])
def test_list_mixes_personal_and_organization_items(org_vault, logged_in, sort_members):
    # lost-secret (whose organization key does not open) is left out; the rest lists in
    # server order, also when "ciphers" arrives before "profile".
    org_vault.server.knobs(sort_members=sort_members)
    rc, out, err = logged_in("list")
    assert (rc, err) == (0, b"")
    assert names(out) == [n for n in org_vault.order if n != "lost-secret"] == READABLE


@pytest.mark.parametrize("sort_members", [False, True])
def test_get_and_env_read_organization_items(org_vault, logged_in, sort_members):
    org_vault.server.knobs(sort_members=sort_members)
    assert logged_in("get", "team-db", "--field", "password") == (0, b"team-db-pw\n", b"")
    assert logged_in("get", "family-wifi", "--field", "password") == (0, b"wifi-pw\n", b"")
    assert logged_in("get", "team-api", "--field", "API_KEY") == (0, b"team-api-key\n", b"")
    # The personal item of the name comes first in server order; the team's is named.
    assert logged_in("get", "shared-name", "--field", "password") == \
        (0, b"personal-pw\n", shared_notice(org_vault, "get"))
    assert logged_in("get", "family-loose", "--field", "username") == (0, b"x\n", b"")
    rc, out, err = logged_in("env", "team-api")
    assert (rc, out, err) == (0, b"export API_KEY='team-api-key'\nexport REGION='eu'\n", b"")
    rc, out, err = logged_in("get", "family-wifi")
    assert rc == 0 and json.loads(out)["login"] == {"username": "home", "password": "wifi-pw"}
    # Not readable: an organization whose key does not open, and an item alice does not see.
    for name in ("lost-secret", "hr-salaries"):
        assert logged_in("get", name) == (1, b"", f"kovra: item not found: {name}\n".encode())


def corrupt(text: str) -> str:
    """An encrypted string whose tag no longer verifies (or a sealed key that no longer opens)."""
    head, _, tail = text.rpartition("|") if "|" in text else text.partition(".")
    mid = "|" if "|" in text else "."
    flipped = ("B" if tail[0] == "A" else "A") + tail[1:]
    return head + mid + flipped


def without_team_key(p):
    for o in p["organizations"]:
        if o["name"] == "Team":
            o["key"] = None


def team_key_of_another_type(p):
    for o in p["organizations"]:
        if o["name"] == "Team":
            o["key"] = "2." + o["key"][2:]


def team_key_corrupt(p):
    for o in p["organizations"]:
        if o["name"] == "Team":
            o["key"] = corrupt(o["key"])


def private_key_corrupt(p):
    p["privateKey"] = corrupt(p["privateKey"])


def private_key_missing(p):
    del p["privateKey"]


def no_memberships(p):
    p["organizations"] = []


@pytest.mark.parametrize("change,unreadable", [
    (without_team_key, TEAM_AT),
    (team_key_of_another_type, TEAM_AT),
    (team_key_corrupt, TEAM_AT),
    (private_key_corrupt, "organizations"),
    (private_key_missing, "organizations"),
    (no_memberships, "organizations"),
    (None, "organizations"),  # no profile at all
])
@pytest.mark.parametrize("profile_first", [False, True])
def test_unreadable_organization_keys_leave_out_only_their_items(org_vault, logged_in, change,
                                                                 unreadable, profile_first):
    v = org_vault
    answer = sync_answer(v)
    if change is None:
        del answer["profile"]
    else:
        change(answer["profile"])
    serve(v, answer, ("profile",) if profile_first else ("ciphers",))
    if unreadable == "organizations":
        want = PERSONAL
    else:
        want = [n for i, n in enumerate(READABLE) if i not in unreadable]
    rc, out, err = logged_in("list")
    assert (rc, names(out), err) == (0, want, b"")
    # What still reads is found as before.
    assert logged_in("get", "personal-note", "--field", "TOKEN") == (0, b"tok\n", b"")
    if unreadable != "organizations":
        assert logged_in("get", "family-wifi", "--field", "password") == (0, b"wifi-pw\n", b"")


# Where the profile stands among the members, and which items come before it, changes
# nothing: the order stays the server's, and so does the first item of a name.
@pytest.mark.parametrize("first", [("ciphers",), ("profile",), ("folders", "ciphers", "collections")])
def test_profile_anywhere_keeps_the_server_order(org_vault, logged_in, first):
    v = org_vault
    answer = sync_answer(v)
    # Organization items first, so that every personal item comes after one that waits.
    answer["ciphers"].sort(key=lambda c: c["organizationId"] is None)
    serve(v, answer, first)
    want = [n for i, n in enumerate(READABLE) if i not in PERSONAL_AT] + PERSONAL
    rc, out, err = logged_in("list")
    assert (rc, names(out), err) == (0, want, b"")
    # Now the team's item of the name comes first.
    assert logged_in("get", "shared-name", "--field", "password") == \
        (0, b"team-shared-pw\n", shared_notice(v, "get", team_first=True))
    assert logged_in("get", "personal-note", "--field", "TOKEN") == (0, b"tok\n", b"")


def stored(v, org, name) -> dict:
    return next(c for c in v.server.org_raw_items(org) if c["id"] == v.ids[name])


def changed(v, org, name) -> dict:
    """The organization's item of that name as stored now, decrypted under its key."""
    return next(p for p in v.server.org_items(org) if p["id"] == v.ids[name])


# An organization's item that setfield changes stays where it was, its new strings under its
# own key (team-api, family-wifi) or else the organization's, so other members read them.
@pytest.mark.parametrize("name,org,key,value,read", [
    ("team-db", "team", "password", "rotated", lambda p: p["login"]["password"]),
    ("team-db", "team", "DB_REGION", "eu-2", lambda p: p["fields"][-1]["value"]),
    ("team-api", "team", "API_KEY", "new-api-key", lambda p: p["fields"][0]["value"]),
    ("family-wifi", "family", "username", "guest", lambda p: p["login"]["username"]),
])
def test_setfield_keeps_the_item_in_its_organization(org_vault, logged_in, name, org, key, value, read):
    v = org_vault
    org = getattr(v, org)
    before = stored(v, org, name)
    rc, out, err = logged_in("setfield", name, key, value)
    assert (rc, out, err) == (0, f"updated: {name} {key}\n".encode(), b"")
    [body] = sent(v.server, "PUT")
    assert body["organizationId"] == org.id and body.get("key") == before.get("key")
    after = stored(v, org, name)
    assert (after["organizationId"], after["collectionIds"], after.get("key")) == \
        (org.id, before["collectionIds"], before.get("key"))
    assert read(changed(v, org, name)) == value
    if org is v.team:
        bob = {p["name"]: p for p in v.server.member_view(v.bob)}
        assert read(bob[name]) == value
    # And kovra reads it back.
    field = key if key not in ("password", "username") else key
    assert logged_in("get", name, "--field", field) == (0, f"{value}\n".encode(), b"")


def test_set_replaces_an_organization_note_in_place(org_vault, logged_in):
    v = org_vault
    before = stored(v, v.team, "team-api")
    rc, out, err = logged_in("set", "team-api", "API_KEY=k2", "OWNER=ops")
    assert (rc, out, err) == (0, b"ok: team-api\n", b"")
    [body] = sent(v.server, "PUT")
    assert body["organizationId"] == v.team.id
    after = stored(v, v.team, "team-api")
    assert (after["organizationId"], after["collectionIds"], after["key"]) == \
        (v.team.id, before["collectionIds"], before["key"])
    bob = {p["name"]: p for p in v.server.member_view(v.bob)}
    assert [(f["name"], f["value"]) for f in bob["team-api"]["fields"]] == [("API_KEY", "k2"), ("OWNER", "ops")]
    assert bob["team-api"]["notes"] == "api keys"
    # A new item is a personal one, whatever the organizations hold.
    v.server.clear_log()
    assert logged_in("set", "brand-new", "A=1")[0] == 0
    [created] = sent(v.server, "POST")
    assert created.get("organizationId") is None
    assert [p["name"] for p in v.server.items()].count("brand-new") == 1


def team_note(v, name, collections):
    """A note of credential fields in the team's given collections."""
    v.ids[name] = v.server.add_org_items(v.team, [vc.note_item(
        v.team.key, name, notes="svc notes", fields=[("username", "svc"), ("password", "svc-pw"),
                                                     ("url", "https://svc.example.com")],
        organization_id=v.team.id, collection_ids=[v.collections[c] for c in collections])])[0]


def test_convert_lands_in_the_same_organization_and_collections(org_vault, logged_in):
    v = org_vault
    team_note(v, "team-svc", ["eng"])
    v.server.clear_log()
    rc, out, err = logged_in("convert", "team-svc")
    assert (rc, out, err) == (0, b"converted: team-svc (user=true pass=true uris=1 fields=0)\n", b"")
    assert [r for r in requests(v.server) if r[0] in ("POST", "DELETE")] == [
        ("POST", "/api/ciphers/create"), ("DELETE", f"/api/ciphers/{v.ids['team-svc']}")]
    [create] = sent(v.server, "POST")
    assert create["collectionIds"] == [v.collections["eng"]]
    assert create["cipher"]["organizationId"] == v.team.id and create["cipher"]["type"] == vc.TYPE_LOGIN
    made = [p for p in v.server.org_items(v.team) if p["name"] == "team-svc"]
    assert len(made) == 1 and made[0]["type"] == vc.TYPE_LOGIN   # the note is gone
    assert (made[0]["login"]["password"], made[0]["notes"]) == ("svc-pw", "svc notes")
    bob = {p["name"]: p for p in v.server.member_view(v.bob)}
    assert bob["team-svc"]["collectionIds"] == [v.collections["eng"]]
    assert bob["team-svc"]["login"]["username"] == "svc"


def test_convert_refusals_lose_nothing(org_vault, logged_in):
    v = org_vault
    # In no collection: nothing is sent, as the login item would be hidden from the family.
    before = v.server.org_raw_items(v.family)
    rc, out, err = logged_in("convert", "family-loose")
    assert (rc, out) == (1, b"")
    assert err == (b'kovra: convert: "family-loose" is in no collection of its organization, where the '
                   b'login item would be hidden from the other members; nothing converted\n')
    assert requests(v.server) == [("GET", SYNC)]
    assert v.server.org_raw_items(v.family) == before
    # In a collection alice may only read: the server refuses the create, nothing is deleted.
    v.server.clear_log()
    before = v.server.org_raw_items(v.team)
    rc, out, err = logged_in("convert", "team-env")
    assert (rc, out) == (1, b"")
    assert b"POST /api/ciphers/create: HTTP 400" in err and b"No rights to modify the collection" in err
    assert [r for r in requests(v.server) if r[0] != "GET"] == [("POST", "/api/ciphers/create")]
    assert v.server.org_raw_items(v.team) == before


def test_rm_deletes_an_organization_item(org_vault, logged_in):
    v = org_vault
    assert logged_in("rm", "team-db") == (0, b"deleted: team-db\n", b"")
    assert "team-db" not in {p["name"] for p in v.server.member_view(v.bob)}


@pytest.mark.parametrize("args,message", [
    (("setfield", "ops-root", "password", "x"), b"PUT /api/ciphers/%s: HTTP 400"),
    (("setfield", "ops-root", "NEW", "x"), b"PUT /api/ciphers/%s: HTTP 400"),
    (("rm", "ops-root"), b"DELETE /api/ciphers/%s: HTTP 400"),
])
def test_read_only_refusals_change_nothing(org_vault, logged_in, args, message):
    v = org_vault
    before = v.server.org_raw_items(v.team)
    rc, out, err = logged_in(*args)
    assert (rc, out) == (1, b"")
    assert err.startswith(b"kovra: " + message % v.ids["ops-root"].encode())
    refusal = b"Cipher can't be deleted by user" if args[0] == "rm" else b"Cipher is not write accessible"
    assert refusal in err
    assert v.server.org_raw_items(v.team) == before
    assert [r for r in requests(v.server) if r[0] != "GET"] == [(message.split()[0].decode(),
                                                                 f"/api/ciphers/{v.ids['ops-root']}")]
    assert requests(v.server).count(("GET", SYNC)) == 1
