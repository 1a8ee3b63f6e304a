# SPDX-License-Identifier: MIT
"""`kovra get NAME --field totp`: the current one-time code of a login item, for each kind of
value users store in `login.totp`, checked against the fixture's own computation. A code is
accepted for the step of the moment of the call or either step beside it, so a step boundary
passed during the run does not matter."""

from __future__ import annotations

import time

import pytest

import harness
import vaultcrypto as vc
from conftest import EMAIL, ITERATIONS, PASSWORD, Kovra

SECRET = "JBSWY3DPEHPK3PXP"
LONG_SECRET = vc.new_totp_secret()

# name -> (login.totp, code at a time t); each code computed by the fixture crypto.
KINDS = {
    "bare": ("jbsw y3dp ehpk 3pxp", lambda t: vc.totp(SECRET, t)),
    "padded": (SECRET[:10] + "======", lambda t: vc.totp(SECRET[:10], t)),
    "uri-default": (f"otpauth://totp/Example:alice@example.com?secret={LONG_SECRET}&issuer=Example",
                    lambda t: vc.totp(LONG_SECRET, t)),
    "uri-sha256": (f"otpauth://totp/x?secret={LONG_SECRET}&algorithm=SHA256&digits=8&period=60",
                   lambda t: vc.totp(LONG_SECRET, t, digits=8, step=60, algorithm="sha256")),
    "uri-sha512": (f"OTPAUTH://TOTP/x?Secret={LONG_SECRET.lower()}&Algorithm=sha512&Digits=7",
                   lambda t: vc.totp(LONG_SECRET, t, digits=7, algorithm="sha512")),
    "steam": (f"steam://{LONG_SECRET}", lambda t: vc.steam_code(LONG_SECRET, t)),
}
STEPS = {"uri-sha256": 60}

MALFORMED = {
    "hotp": ("otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=3",
             "otpauth://hotp is not supported: counter-based codes need a counter, which kovra does not keep"),
    "bad-digits": ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=0",
                   "digits must be a whole number from 1 to 10"),
    "bad-secret": ("JBSWY3DPEHPK3PX1", "secret: illegal base32 data at input byte 15"),
    "no-secret": ("otpauth://totp/x?issuer=Example", "otpauth URI without a secret"),
}


@pytest.fixture(scope="module")
def otp(kovra_bin, tmp_path_factory):
    """One vault with a login item of each kind of value, and kovra logged in to it."""
    base = tmp_path_factory.mktemp("otp")
    (base / "vault").mkdir()
    vault = harness.VaultServer(str(base / "vault" / "data.json"),
                                [vc.register(EMAIL, PASSWORD, iterations=ITERATIONS)]).start()
    try:
        k = vault.account.user_key
        items = [vc.login_item(k, name, username="u", password="p", totp=value,
                               item_key=(i % 2 == 0))
                 for i, (name, (value, _)) in enumerate(KINDS.items())]
        items += [vc.login_item(k, name, totp=value) for name, (value, _) in MALFORMED.items()]
        items += [
            vc.login_item(k, "plain-login", username="u", password="p"),
            vc.note_item(k, "note", notes="no login here"),
            # A custom field of that name wins over the login value, as for "password".
            vc.login_item(k, "field-wins", totp=SECRET, fields=[("totp", "from the field")]),
        ]
        vault.add_items(items)
        kovra = Kovra(kovra_bin, vault, base / "kovra")
        kovra.login()
        yield kovra
    finally:
        vault.stop()


@pytest.mark.parametrize("name", KINDS)
def test_code_of_each_kind(otp, name):
    code_at = KINDS[name][1]
    step = STEPS.get(name, 30)
    t = time.time()
    rc, out, err = otp("get", name, "--field", "totp")
    assert (rc, err) == (0, b"")
    accepted = {code_at(t + d * step) for d in (-1, 0, 1)}
    assert out.endswith(b"\n") and out[:-1].decode() in accepted, (out, accepted)


def test_steam_code_uses_its_alphabet(otp):
    rc, out, _ = otp("get", "steam", "--field", "totp")
    assert rc == 0 and len(out) == 6
    assert set(out[:-1].decode()) <= set(vc.STEAM_ALPHABET)


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_value_names_the_item(otp, name):
    rc, out, err = otp("get", name, "--field", "totp")
    assert (rc, out) == (1, b"")
    assert err == f'kovra: item "{name}": totp: {MALFORMED[name][1]}\n'.encode()


@pytest.mark.parametrize("name", ["plain-login", "note"])
def test_item_without_a_code(otp, name):
    assert otp("get", name, "--field", "totp") == (1, b"", b"kovra: field not found: totp\n")


def test_custom_field_wins(otp):
    assert otp("get", "field-wins", "--field", "totp") == (0, b"from the field\n", b"")


def test_whole_item_unchanged(otp):
    """The value the code is made from is not shown with the item: its JSON stays as it was."""
    rc, out, _ = otp("get", "bare")
    assert rc == 0 and b"totp" not in out and b"jbsw" not in out


def test_organization_item(org_vault, logged_in):
    team = org_vault.team
    item = vc.login_item(team.key, "team-otp", totp=f"otpauth://totp/x?secret={LONG_SECRET}&digits=8",
                         item_key=True, organization_id=team.id,
                         collection_ids=[org_vault.collections["eng"]])
    team.ciphers.append(item)
    org_vault.server.add_org_items(team, [item])
    t = time.time()
    rc, out, err = logged_in("get", "team-otp", "--field", "totp")
    assert (rc, err) == (0, b"")
    assert out[:-1].decode() in {vc.totp(LONG_SECRET, t + d * 30, digits=8) for d in (-1, 0, 1)}
