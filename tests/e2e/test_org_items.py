# SPDX-License-Identifier: MIT
"""Organization items through kovra, against the shared vault of tests/e2e/orgkit.py.

kovra does not read organization items yet: these tests say what it must do once it does,
and are expected to fail until then (each is marked; strict, so a pass shows the marker is
due to go)."""

from __future__ import annotations

import pytest

import vaultcrypto as vc
from writekit import SYNC, requests

pending = pytest.mark.xfail(strict=True, reason="organization items are not read yet")

READABLE = ["shared-name", "team-db", "team-api", "personal-mail", "ops-root", "family-wifi",
            "team-env", "shared-name", "family-loose", "personal-note"]


def names(out: bytes) -> list:
    return out.decode().splitlines()


@pending
@pytest.mark.parametrize("sort_members", [False, True])
def test_list_mixes_personal_and_organization_items(org_vault, logged_in, sort_members):
    # lost-secret (whose organization key does not open) is left out; the rest lists in
    # server order, also when "ciphers" arrives before "profile".
    org_vault.server.knobs(sort_members=sort_members)
    rc, out, err = logged_in("list")
    assert (rc, err) == (0, b"")
    assert names(out) == [n for n in org_vault.order if n != "lost-secret"] == READABLE


@pending
def test_get_and_env_read_organization_items(org_vault, logged_in):
    assert logged_in("get", "team-db", "--field", "password") == (0, b"team-db-pw\n", b"")
    assert logged_in("get", "family-wifi", "--field", "password") == (0, b"wifi-pw\n", b"")
    assert logged_in("get", "team-api", "--field", "API_KEY") == (0, b"team-api-key\n", b"")
    # The personal item of the name comes first in server order.
    assert logged_in("get", "shared-name", "--field", "password") == (0, b"personal-pw\n", b"")
    rc, out, err = logged_in("env", "team-api")
    assert rc == 0 and b"API_KEY='team-api-key'" in out


@pending
def test_setfield_keeps_the_item_in_its_organization(org_vault, logged_in):
    v = org_vault
    rc, out, err = logged_in("setfield", "team-db", "password", "rotated")
    assert rc == 0, err
    stored = next(c for c in v.server.org_raw_items(v.team) if c["id"] == v.ids["team-db"])
    assert stored["organizationId"] == v.team.id
    assert stored["collectionIds"] == [v.collections["eng"]]
    bob = {p["name"]: p for p in v.server.member_view(v.bob)}
    assert bob["team-db"]["login"]["password"] == "rotated"


@pending
def test_convert_lands_in_the_same_organization_and_collections(org_vault, logged_in):
    v = org_vault
    rc, out, err = logged_in("convert", "team-env")
    assert rc == 0, err
    assert [r for r in requests(v.server) if r[0] != "GET"] == [
        ("POST", "/api/ciphers/create"), ("DELETE", f"/api/ciphers/{v.ids['team-env']}")]
    made = [p for p in v.server.org_items(v.team) if p["name"] == "team-env"]
    assert len(made) == 1 and made[0]["type"] == vc.TYPE_LOGIN
    assert made[0]["login"]["password"] == "svc-pw"
    bob = {p["name"]: p for p in v.server.member_view(v.bob)}
    assert bob["team-env"]["collectionIds"] == [v.collections["eng"], v.collections["ops"]]


@pending
def test_read_only_refusals_change_nothing(org_vault, logged_in):
    v = org_vault
    before = v.server.org_raw_items(v.team)
    rc, out, err = logged_in("setfield", "ops-root", "password", "x")
    assert (rc, out) == (1, b"")
    assert b"Cipher is not write accessible" in err
    rc, out, err = logged_in("rm", "ops-root")
    assert rc == 1 and b"Cipher can't be deleted by user" in err
    assert v.server.org_raw_items(v.team) == before
    assert all(m in ("GET", "PUT", "DELETE") for m, _ in requests(v.server))
    assert requests(v.server).count(("GET", SYNC)) == 2
