# SPDX-License-Identifier: MIT
"""A vault shared through organizations, for the end-to-end tests of organization items.

`build_org_vault(server)` gives the server's first account (alice, the one kovra signs in
as) a second member beside her (bob) and three organizations:

- "Team": alice's key sealed as type 4 (RSA-OAEP SHA-1), bob's as type 3 (SHA-256).
  Collections "eng" (both may write) and "ops" (read-only for alice, writable for bob),
  "hr" (bob only). Items: team-db (login, eng), team-api (note with fields and its own item
  key, eng), ops-root (login, ops: alice may read but not change or delete it), hr-salaries
  (note, hr: alice does not see it), team-env (note of credential fields, eng and ops, for
  convert), shared-name (login, eng; a personal item of that name comes first).
- "Family": alice's key sealed as type 3, alice with access to all collections. Collection
  "home". Items: family-wifi (login with its own item key, home), family-loose (note in no
  collection, which only members with access to everything see).
- "Broken": alice's membership holds a key sealed to another RSA key, so nothing of it opens
  for her; item lost-secret (login, "vault").

Personal items of alice: shared-name (first of that name), personal-mail, personal-note.
The sync order interleaves them with the organization items in the order made (see `order`).
"""

from __future__ import annotations

from dataclasses import dataclass, field

import vaultcrypto as vc


@dataclass
class OrgVault:
    server: object
    alice: vc.Account
    bob: vc.Account
    team: vc.Organization
    family: vc.Organization
    broken: vc.Organization
    collections: dict = field(default_factory=dict)  # name -> id
    ids: dict = field(default_factory=dict)           # item name -> id (personal shared-name: "shared-name/personal")
    order: list = field(default_factory=list)          # item names in sync order, as alice sees them

    def key_for(self, name: str) -> bytes:
        """The key an item's strings (or its item key) are under, by item name."""
        for org in (self.team, self.family, self.broken):
            if any(c["id"] == self.ids.get(name) for c in org.ciphers):
                return org.key
        return self.alice.user_key


def build_org_vault(server, bob_email: str = "bob@example.com", bob_password: str = "bob pw") -> OrgVault:
    alice = server.account
    bob = server.add_account(bob_email, bob_password, iterations=5000)
    team, family, broken = vc.Organization("Team"), vc.Organization("Family"), vc.Organization("Broken")
    v = OrgVault(server, alice, bob, team, family, broken)
    c = v.collections
    c["eng"], c["ops"], c["hr"] = team.add_collection("eng"), team.add_collection("ops"), team.add_collection("hr")
    c["home"] = family.add_collection("home")
    c["vault"] = broken.add_collection("vault")
    team.add_member(alice, collections={c["eng"]: {}, c["ops"]: {"readOnly": True}})
    team.add_member(bob, enc_type=3, collections=[c["eng"], c["ops"], c["hr"]])
    family.add_member(alice, enc_type=3, access_all=True)
    stranger = vc.next_rsa_key()
    while stranger == alice.rsa_key:
        stranger = vc.next_rsa_key()
    other = vc.seal(vc.rsa_public_der(stranger), broken.key)
    broken.add_member(alice, sealed_key=other, collections=[c["vault"]])
    for org in (team, family, broken):
        server.add_organization(org)

    def personal(name, item, key=None):
        v.ids[key or name] = server.add_item(item)
        v.order.append(name)

    def shared(org, name, item, visible=True):
        item = dict(item)
        org.ciphers.append(item)
        v.ids[name] = server.add_org_items(org, [item])[0]
        if visible:
            v.order.append(name)

    k = alice.user_key
    personal("shared-name", vc.login_item(k, "shared-name", username="me", password="personal-pw"),
             "shared-name/personal")
    shared(team, "team-db", vc.login_item(team.key, "team-db", username="dbadmin", password="team-db-pw",
                                          uris=["https://db.example.com"], organization_id=team.id,
                                          collection_ids=[c["eng"]]))
    shared(team, "team-api", vc.note_item(team.key, "team-api", notes="api keys",
                                          fields=[("API_KEY", "team-api-key"), ("REGION", "eu", 0)],
                                          item_key=True, organization_id=team.id,
                                          collection_ids=[c["eng"]]))
    personal("personal-mail", vc.login_item(k, "personal-mail", username="alice", password="mail-pw"))
    shared(team, "ops-root", vc.login_item(team.key, "ops-root", username="root", password="ops-pw",
                                           organization_id=team.id, collection_ids=[c["ops"]]))
    shared(team, "hr-salaries", vc.note_item(team.key, "hr-salaries", notes="confidential",
                                             organization_id=team.id, collection_ids=[c["hr"]]),
           visible=False)
    shared(family, "family-wifi", vc.login_item(family.key, "family-wifi", username="home",
                                                password="wifi-pw", item_key=True,
                                                organization_id=family.id,
                                                collection_ids=[c["home"]]))
    shared(broken, "lost-secret", vc.login_item(broken.key, "lost-secret", password="lost-pw",
                                                organization_id=broken.id,
                                                collection_ids=[c["vault"]]))
    shared(team, "team-env", vc.note_item(team.key, "team-env",
                                          fields=[("username", "svc"), ("password", "svc-pw"),
                                                  ("url", "https://svc.example.com")],
                                          organization_id=team.id,
                                          collection_ids=[c["eng"], c["ops"]]))
    shared(team, "shared-name", vc.login_item(team.key, "shared-name", username="team",
                                              password="team-shared-pw", organization_id=team.id,
                                              collection_ids=[c["eng"]]))
    shared(family, "family-loose", vc.note_item(family.key, "family-loose",
                                                fields=[("username", "x"), ("password", "y")],
                                                organization_id=family.id, collection_ids=[]))
    personal("personal-note", vc.note_item(k, "personal-note", fields=[("TOKEN", "tok")]))
    return v
