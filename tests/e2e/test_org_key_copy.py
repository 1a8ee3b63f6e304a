# SPDX-License-Identifier: MIT
"""The session's copy of the organization keys: the state file keeps the profile's sealed keys,
so that organization items read before the profile (Vaultwarden sends "ciphers" first) need
not wait for it. A copy that no longer matches the profile never changes what kovra prints or
sends: it syncs once more without the copy, and then stores the profile's keys."""

from __future__ import annotations

import hashlib
import json
import threading

import pytest

import vaultcrypto as vc
from test_org_items import READABLE, corrupt, names, serve, sync_answer
from writekit import SYNC, requests, sent


def syncs(server) -> int:
    return len(server.log(method="GET", path=SYNC.split("?")[0]))


def profile_keys(v) -> dict:
    """What the state file should hold of alice's profile now."""
    profile = sync_answer(v)["profile"]
    return {"private_key": profile["privateKey"],
            "org_keys": {o["id"]: o["key"] for o in profile["organizations"]}}


def copy_of(kovra) -> dict:
    state = kovra.state()
    return {k: state[k] for k in ("private_key", "org_keys") if k in state}


def change_copy(kovra, v, change) -> None:
    """Rewrites the state file with `change(v, state)` made to it."""
    state = kovra.state()
    change(v, state)
    kovra.state_path.write_text(json.dumps(state, separators=(",", ":")))


@pytest.fixture
def sorted_org_vault(org_vault):
    """The organization vault, every answer's members sorted as Vaultwarden sends them."""
    org_vault.server.knobs(sort_members=True)
    return org_vault


def test_a_read_keeps_the_sealed_keys_until_lock(sorted_org_vault, logged_in):
    v = sorted_org_vault
    # login keeps the keys of the profile its sync read; a read stores them when they are not there.
    assert copy_of(logged_in) == profile_keys(v)
    change_copy(logged_in, v, lambda _, state: (state.pop("private_key"), state.pop("org_keys")))
    rc, out, err = logged_in("list")
    assert (rc, names(out), err) == (0, READABLE, b"")
    assert copy_of(logged_in) == profile_keys(v)
    # From then on one sync does, with the same output.
    v.server.clear_log()
    assert logged_in("get", "team-db", "--field", "password") == (0, b"team-db-pw\n", b"")
    rc, out, err = logged_in("list")
    assert (rc, names(out), err) == (0, READABLE, b"")
    assert syncs(v.server) == 2
    assert logged_in("lock") == (0, b"", b"")
    assert copy_of(logged_in) == {}


def _team_key_corrupt(v, state):
    state["org_keys"][v.team.id] = corrupt(state["org_keys"][v.team.id])


def _private_key_corrupt(v, state):
    state["private_key"] = corrupt(state["private_key"])


def _keys_swapped(v, state):
    keys = state["org_keys"]
    keys[v.team.id], keys[v.family.id] = keys[v.family.id], keys[v.team.id]


def _a_key_the_profile_does_not_give(v, state):
    # Opens, and lost-secret would decrypt under it: only the profile decides.
    state["org_keys"][v.broken.id] = vc.seal(vc.rsa_public_der(v.alice.rsa_key), v.broken.key)


def _team_key_cut_short(v, state):
    state["org_keys"][v.team.id] = state["org_keys"][v.team.id][:40]


# Each command with what it prints.
COMMANDS = [
    (("list",), ("\n".join(READABLE) + "\n").encode()),
    (("get", "team-db", "--field", "password"), b"team-db-pw\n"),
    (("get", "family-wifi", "--field", "password"), b"wifi-pw\n"),
    (("run", "team-api", "--", "printenv", "API_KEY"), b"team-api-key\n"),
    (("get", "lost-secret"), None),
]


@pytest.mark.parametrize("damage", [_team_key_corrupt, _private_key_corrupt, _keys_swapped,
                                    _a_key_the_profile_does_not_give, _team_key_cut_short])
def test_a_copy_that_does_not_match_changes_no_output(sorted_org_vault, logged_in, damage):
    v = sorted_org_vault
    assert logged_in("list")[0] == 0
    copy = profile_keys(v)
    for args, want in COMMANDS:
        change_copy(logged_in, v, damage)
        v.server.clear_log()
        if want is None:
            assert logged_in(*args) == (1, b"", f"kovra: item not found: {args[1]}\n".encode())
        else:
            assert logged_in(*args) == (0, want, b""), args
        # A copy that does not hold makes kovra read again without it, once it has used the
        # key: get and run read on past the item they find, for other owners' items of its
        # name, so the broken organization's one item is always reached.
        assert syncs(v.server) == 2, args
        assert copy_of(logged_in) == copy, args


def test_a_write_waits_for_the_second_sync(sorted_org_vault, logged_in):
    """Nothing is sent before the answer that the item is found in has been read whole."""
    v = sorted_org_vault
    assert logged_in("list")[0] == 0
    change_copy(logged_in, v, _keys_swapped)
    v.server.clear_log()
    assert logged_in("setfield", "team-db", "password", "rotated") == (0, b"updated: team-db password\n", b"")
    assert [m for m, _ in requests(v.server)] == ["GET", "GET", "PUT"]
    [body] = sent(v.server, "PUT")
    assert body["organizationId"] == v.team.id
    assert logged_in("get", "team-db", "--field", "password") == (0, b"rotated\n", b"")


def test_runs_sharing_a_stale_copy(sorted_org_vault, logged_in):
    """Runs at once, each finding the copy stale, all print the same and leave a whole file."""
    v = sorted_org_vault
    assert logged_in("list")[0] == 0
    change_copy(logged_in, v, _team_key_corrupt)
    results = []
    threads = [threading.Thread(target=lambda: results.append(logged_in("list"))) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == 6
    for rc, out, err in results:
        assert (rc, names(out), err) == (0, READABLE, b"")
    assert copy_of(logged_in) == profile_keys(v)


def test_the_server_rotates_an_organization_key(vault, logged_in):
    """A new organization key, sealed anew and with its items encrypted under it; then the
    membership gone."""
    vault.knobs(sort_members=True)
    alice = vault.account
    org = vc.Organization("Rotating")
    col = org.add_collection("c")
    org.add_member(alice, collections=[col])
    vault.add_organization(org)

    def fill(password):
        vault.add_org_items(org, [vc.login_item(org.key, "db", password=password, organization_id=org.id,
                                                collection_ids=[col])])

    fill("old-pw")
    vault.add_login("mail", password="mail-pw")
    assert logged_in("get", "db", "--field", "password") == (0, b"old-pw\n", b"")
    assert set(copy_of(logged_in)["org_keys"]) == {org.id}

    org.key = vc.new_key()
    org.members.clear()
    org.add_member(alice, collections=[col])
    vault.add_organization(org)  # its items go with the old organization
    fill("new-pw")
    vault.clear_log()
    assert logged_in("get", "db", "--field", "password") == (0, b"new-pw\n", b"")
    assert syncs(vault) == 2
    assert logged_in("list") == (0, b"mail\ndb\n", b"")
    assert syncs(vault) == 3

    org.members.clear()
    vault.add_organization(org)
    assert logged_in("get", "db") == (1, b"", b"kovra: item not found: db\n")
    assert logged_in("list") == (0, b"mail\n", b"")
    assert copy_of(logged_in) == {}


def opened_copy(v, private_key: str, sealed: str, org_key: bytes) -> str:
    """What the state file keeps of an organization key once opened: the key and the SHA-256
    of the texts it opens from (the private key text after its length, then the sealed key),
    encrypted under alice's user key."""
    bound = hashlib.sha256(f"{len(private_key)}:{private_key}{sealed}".encode()).digest()
    return vc.enc(v.alice.user_key, org_key + bound)


def check_copies(v, state) -> None:
    """Each key that opens has its copy, which opens to it."""
    profile = sync_answer(v)["profile"]
    sealed = {o["id"]: o["key"] for o in profile["organizations"]}
    copies = state["org_keys_open"]
    assert set(copies) == {v.team.id, v.family.id}  # the broken organization's key does not open
    for org in (v.team, v.family):
        bound = hashlib.sha256(f"{len(profile['privateKey'])}:{profile['privateKey']}{sealed[org.id]}".encode())
        assert vc.dec(v.alice.user_key, copies[org.id]) == org.key + bound.digest()


def test_reads_open_the_organization_keys_from_their_copies(sorted_org_vault, logged_in):
    v = sorted_org_vault
    # login keeps a copy of each key it opens; a read that finds them there stores nothing.
    check_copies(v, logged_in.state())
    before = logged_in.state_path.read_bytes()
    rc, out, err = logged_in("list")
    assert (rc, names(out), err) == (0, READABLE, b"")
    assert logged_in.state_path.read_bytes() == before
    # A copy whose tag does not verify is passed over and replaced.
    change_copy(logged_in, v, lambda _, state: state["org_keys_open"].update(
        {v.team.id: corrupt(state["org_keys_open"][v.team.id])}))
    assert logged_in("get", "team-db", "--field", "password") == (0, b"team-db-pw\n", b"")
    check_copies(v, logged_in.state())
    # With copies that hold, the private key is not needed at all: here it is no key, in the
    # profile and in the state file alike, and every organization item still decrypts.
    answer = sync_answer(v)
    junk = vc.enc(v.alice.user_key, b"no key")
    answer["profile"]["privateKey"] = junk
    serve(v, answer, first=("ciphers",))

    def junk_private_key(v, state):
        state["private_key"] = junk
        state["org_keys_open"] = {org.id: opened_copy(v, junk, state["org_keys"][org.id], org.key)
                                  for org in (v.team, v.family)}

    change_copy(logged_in, v, junk_private_key)
    v.server.clear_log()
    rc, out, err = logged_in("list")
    assert (rc, names(out), err, syncs(v.server)) == (0, READABLE, b"", 1)


def _private_key(v, profile):
    return profile, "privateKey", vc.enc(v.alice.user_key, v.alice.rsa_key)


def _team_key(v, profile):
    team = next(o for o in profile["organizations"] if o["id"] == v.team.id)
    return team, "key", vc.seal(vc.rsa_public_der(v.alice.rsa_key), v.team.key)


@pytest.mark.parametrize("text", [_private_key, _team_key])
def test_copies_of_other_texts_change_no_output(sorted_org_vault, logged_in, text):
    """When the server's private key or an organization's key changes (to a text that opens to
    the same key, then to one that does not open), the copies made for the old texts are not
    used: kovra prints what it prints without any copy."""
    v = sorted_org_vault
    answer = sync_answer(v)
    record, member, new = text(v, answer["profile"])
    for value in (new, corrupt(new)):
        record[member] = value
        v.server.clear_rules()
        serve(v, answer, first=("ciphers",))
        copies = logged_in.state()
        change_copy(logged_in, v, lambda _, state: [state.pop(k) for k in ("private_key", "org_keys",
                                                                          "org_keys_open")])
        want = logged_in("list")
        assert want[0] == 0
        logged_in.state_path.write_text(json.dumps(copies, separators=(",", ":")))
        assert logged_in("list") == want
