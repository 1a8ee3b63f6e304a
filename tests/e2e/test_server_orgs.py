# SPDX-License-Identifier: MIT
"""The local server's organizations, checked against what Vaultwarden does: key pairs and
sealed organization keys in the profile, collections and their flags, who sees which item,
and the refusals of writes without rights."""

from __future__ import annotations

import json

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"


def token(vault, account=None) -> str:
    return vault.login(account)["access_token"]


def sync(vault, account=None) -> dict:
    return vault.request("GET", SYNC, token=token(vault, account)).json()


def body(key: bytes, name: str, org_id=None, **kw) -> dict:
    """An item body as a client sends it: the sync shape of a login item."""
    return {**vc.login_item(key, name, organization_id=org_id, **kw), "lastKnownRevisionDate": None}


def test_account_key_pair_and_sealed_organization_keys(vault, org_vault):
    v = org_vault
    s = sync(vault)
    p = s["profile"]
    der = vc.account_rsa_key(v.alice.user_key, p["privateKey"])
    assert der == v.alice.rsa_key and vc.rsa_public_der(der)  # PKCS#8 DER of an RSA key
    orgs = {o["id"]: o for o in p["organizations"]}
    assert set(orgs) == {v.team.id, v.family.id, v.broken.id}
    assert orgs[v.team.id]["key"].startswith("4.") and orgs[v.family.id]["key"].startswith("3.")
    for org in (v.team, v.family):
        o = orgs[org.id]
        assert vc.unseal(der, o["key"]) == org.key
        assert (o["name"], o["status"], o["object"], o["enabled"]) == (org.name, 2, "profileOrganization", True)
    try:
        vc.unseal(der, orgs[v.broken.id]["key"])
        raise AssertionError("the broken organization's key opened")
    except vc.DecryptError:
        pass
    # Bob's sealed key is of type 3 and opens with his key only.
    bp = sync(vault, v.bob)["profile"]
    [bt] = bp["organizations"]
    assert bt["key"].startswith("3.")
    assert vc.unseal(vc.account_rsa_key(v.bob.user_key, bp["privateKey"]), bt["key"]) == v.team.key
    # Two accounts made one after the other hold different key pairs.
    assert v.alice.rsa_key != v.bob.rsa_key


def test_who_sees_which_item_with_which_flags(vault, org_vault):
    v = org_vault
    s = sync(vault)
    names = []
    for c in s["ciphers"]:
        key = v.alice.user_key if c["organizationId"] is None else \
            {v.team.id: v.team.key, v.family.id: v.family.key, v.broken.id: v.broken.key}[c["organizationId"]]
        names.append(vc.decrypt_item(key, c)["name"])
    assert names == v.order
    by_id = {c["id"]: c for c in s["ciphers"]}
    ops = by_id[v.ids["ops-root"]]
    assert (ops["edit"], ops["viewPassword"], ops["permissions"]) == (False, True, {"delete": False, "restore": False})
    db = by_id[v.ids["team-db"]]
    assert (db["edit"], db["collectionIds"]) == (True, [v.collections["eng"]])
    # An item in a writable and a read-only collection may be changed; a member sees only
    # the collections of it that are hers.
    env = by_id[v.ids["team-env"]]
    assert env["edit"] is True and env["collectionIds"] == [v.collections["eng"], v.collections["ops"]]
    assert by_id[v.ids["family-loose"]]["collectionIds"] == []
    assert v.ids["hr-salaries"] not in by_id
    cols = {c["id"]: c for c in s["collections"]}
    assert set(cols) == {v.collections[n] for n in ("eng", "ops", "home", "vault")}
    assert (cols[v.collections["ops"]]["readOnly"], cols[v.collections["eng"]]["readOnly"]) == (True, False)
    assert cols[v.collections["ops"]]["object"] == "collectionDetails"
    assert vc.dec_str(v.team.key, cols[v.collections["eng"]]["name"]) == "eng"
    # Bob sees the Team items, hr included, and nothing of alice's or of Family.
    bob = [p["name"] for p in vault.member_view(v.bob)]
    assert bob == ["team-db", "team-api", "ops-root", "hr-salaries", "team-env", "shared-name"]


def test_sorted_members_put_ciphers_before_profile(vault, org_vault):
    raw = '{"Zeta":1,"id":"raw-sorted","Alpha":{"b":1,"a":2},"type":2,"name":null}'
    vault.add_item(raw)
    vault.knobs(sort_members=True)
    ans = vault.request("GET", SYNC, token=token(vault))
    text = ans.text
    assert text.startswith('{"ciphers":[') and text.index('"ciphers"') < text.index('"profile"')
    assert raw in text  # verbatim items stay as written

    def check(v, path="$"):
        if isinstance(v, dict):
            assert list(v) == sorted(v), path
            for k, x in v.items():
                check(x, f"{path}.{k}")
        elif isinstance(v, list):
            for i, x in enumerate(v):
                check(x, f"{path}[{i}]")
    s = json.loads(text, object_pairs_hook=lambda pairs: dict(pairs))
    s["ciphers"] = [c for c in s["ciphers"] if c.get("id") != "raw-sorted"]
    check(s)
    # Other answers too, errors included.
    ro = vault.request("PUT", f"/api/ciphers/{org_vault.ids['ops-root']}", token=token(vault),
                       json_body=body(org_vault.team.key, "x", org_vault.team.id))
    assert ro.status == 400 and ro.text.startswith('{"exceptionMessage":')
    assert vault.request("POST", "/identity/connect/token", form=vault.login_form()).text.startswith('{"ForcePasswordReset":')


def test_write_access_and_organization_mismatch(vault, org_vault):
    v = org_vault
    t = token(vault)
    ops, db = v.ids["ops-root"], v.ids["team-db"]
    before = vault.org_raw_items(v.team)
    cases = [
        ("PUT", ops, body(v.team.key, "ops-root", v.team.id), "Cipher is not write accessible"),
        ("DELETE", ops, None, "Cipher can't be deleted by user"),
        ("PUT", db, body(v.team.key, "team-db"),
         "Organization mismatch. Please resync the client before updating the cipher"),
        ("PUT", db, body(v.team.key, "team-db", v.family.id),
         "Organization mismatch. Please resync the client before updating the cipher"),
    ]
    for method, cid, b, message in cases:
        ans = vault.request(method, f"/api/ciphers/{cid}", token=t, json_body=b)
        assert (ans.status, ans.json()["message"]) == (400, message), (method, cid)
    assert vault.org_raw_items(v.team) == before
    # An organization item the account does not see is found, but not writable.
    hr = v.ids["hr-salaries"]
    ans = vault.request("PUT", f"/api/ciphers/{hr}", token=t, json_body=body(v.team.key, "x", v.team.id))
    assert (ans.status, ans.json()["message"]) == (400, "Cipher is not write accessible")
    ans = vault.request("DELETE", f"/api/ciphers/{hr}", token=t)
    assert (ans.status, ans.json()["message"]) == (400, "Cipher can't be deleted by user")
    assert vault.org_raw_items(v.team) == before

    # A writable item keeps its organization and collections; the other member reads the change.
    ans = vault.request("PUT", f"/api/ciphers/{db}", token=t,
                        json_body=body(v.team.key, "team-db", v.team.id, password="changed"))
    assert ans.status == 200 and ans.json()["organizationId"] == v.team.id
    stored = next(c for c in vault.org_raw_items(v.team) if c["id"] == db)
    assert stored["collectionIds"] == [v.collections["eng"]]
    bob = {p["name"]: p for p in vault.member_view(v.bob)}
    assert bob["team-db"]["login"]["password"] == "changed"
    # Bob may change and delete what alice may only read.
    tb = token(vault, v.bob)
    assert vault.request("PUT", f"/api/ciphers/{ops}", token=tb,
                         json_body=body(v.team.key, "ops-root", v.team.id)).status == 200
    assert vault.request("DELETE", f"/api/ciphers/{ops}", token=tb).status == 200
    assert ops not in {c["id"] for c in vault.org_raw_items(v.team)}


def test_create_in_collections(vault, org_vault):
    v = org_vault
    t = token(vault)
    c = v.collections

    def create(cipher, ids):
        return vault.request("POST", "/api/ciphers/create", token=t,
                             json_body={"cipher": cipher, "collectionIds": ids})
    refused = [
        (body(v.team.key, "n", v.team.id), [c["eng"], c["ops"]], "No rights to modify the collection"),
        (body(v.team.key, "n", v.team.id), [c["hr"]], "No rights to modify the collection"),
        (body(v.team.key, "n", v.team.id), [c["home"]], "Invalid collection ID provided"),
        (body(v.team.key, "n", v.team.id), ["nope"], "Invalid collection ID provided"),
    ]
    before = vault.data()
    for cipher, ids, message in refused:
        ans = create(cipher, ids)
        assert (ans.status, ans.json()["message"]) == (400, message), ids
    assert vault.data() == before

    ans = create(body(v.team.key, "new-team", v.team.id, password="np"), [c["eng"]])
    assert ans.status == 200, ans.text
    new = ans.json()
    assert (new["organizationId"], new["collectionIds"]) == (v.team.id, [c["eng"]])
    stored = next(x for x in vault.org_raw_items(v.team) if x["id"] == new["id"])
    assert vc.decrypt_item(v.team.key, stored)["login"]["password"] == "np"
    assert "new-team" in [p["name"] for p in vault.member_view(v.bob)]
    # No organization: a personal item, whatever the collections.
    ans = create(body(v.alice.user_key, "mine"), [c["eng"]])
    assert ans.status == 200 and ans.json()["organizationId"] is None
    assert vault.item("mine") is not None
    # An empty list is accepted: the item is in no collection.
    ans = create(body(v.team.key, "loose", v.team.id), [])
    assert ans.status == 200 and ans.json()["collectionIds"] == []
    # A plain create may not put an item into an organization without full access.
    ans = vault.request("POST", "/api/ciphers", token=t, json_body=body(v.team.key, "x", v.team.id))
    assert ans.json()["message"] == "You don't have permission to add cipher directly to organization"
    ans = vault.request("POST", "/api/ciphers", token=t, json_body=body(v.family.key, "x", v.family.id))
    assert ans.status == 200 and ans.json()["organizationId"] == v.family.id


def test_organizations_survive_a_restart(vault, org_vault):
    before = [c["id"] for c in sync(vault)["ciphers"]]
    vault.stop()
    vault.start()
    # The data file does not keep the order in which items were made: after a restart an
    # account's own items come first, then its organizations' items.
    assert sorted(c["id"] for c in sync(vault)["ciphers"]) == sorted(before)
