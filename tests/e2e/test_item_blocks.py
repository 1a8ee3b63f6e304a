# SPDX-License-Identifier: MIT
"""Cards, identities and SSH keys: `get` shows their block under the server's name for it and
finds its members with --field, `env` exports their custom fields, and writes send every
block back as the server holds it. A block that does not read leaves the item out, whole."""

from __future__ import annotations

import json

import pytest

import vaultcrypto as vc

PRIVATE = vc.SSH_PRIVATE_KEY


@pytest.fixture
def blocks(logged_in):
    """A card, an identity and an SSH key, each with one custom field."""
    k = logged_in.server.account.user_key
    add = logged_in.server.add_item
    ids = {
        "visa": add(vc.card_item(k, "visa", code="999", fields=[("PIN", "0000"), ("number", "custom")])),
        "me": add(vc.identity_item(k, "me", values={"username": "ada", "email": "ada@example.com"},
                                   fields=[("TAX_ID", "42")])),
        "deploy": add(vc.ssh_item(k, "deploy", fields=[("HOST", "ci.example")], item_key=True)),
    }
    return logged_in, ids


def test_get_shows_the_block_in_the_servers_order(blocks):
    kovra, ids = blocks
    rc, out, err = kovra("get", "deploy")
    assert (rc, err) == (0, b"")
    item = json.loads(out)
    assert list(item) == ["id", "name", "notes", "type", "fields", "login", "sshKey", "folderId", "uris"]
    assert item["sshKey"] == {"privateKey": PRIVATE, "publicKey": vc.SSH_PUBLIC_KEY,
                              "keyFingerprint": vc.SSH_FINGERPRINT}
    assert list(item["sshKey"]) == ["privateKey", "publicKey", "keyFingerprint"]
    card = json.loads(kovra("get", "visa")[1])
    assert list(card["card"]) == ["cardholderName", "brand", "number", "expMonth", "expYear", "code"]
    assert card["card"]["code"] == "999"
    identity = json.loads(kovra("get", "me")[1])["identity"]
    assert list(identity) == list(vc.IDENTITY_MEMBERS)
    assert (identity["firstName"], identity["middleName"], identity["username"]) == ("Alice", "", "ada")
    # A login prints as it always has: no block member.
    kovra.server.add_login("web", username="u", password="p")
    assert "card" not in json.loads(kovra("get", "web")[1])
    # Members sorted as Vaultwarden sends them come in that order.
    kovra.server.knobs(sort_members=True)
    assert list(json.loads(kovra("get", "visa")[1])["card"]) == \
        ["brand", "cardholderName", "code", "expMonth", "expYear", "number"]


@pytest.mark.parametrize("name,field,value", [
    ("deploy", "privateKey", PRIVATE + "\n"),
    ("deploy", "keyFingerprint", vc.SSH_FINGERPRINT + "\n"),
    ("visa", "code", "999\n"),
    ("visa", "expMonth", "12\n"),
    ("visa", "number", "custom\n"),        # a custom field of the name wins
    ("visa", "PIN", "0000\n"),
    ("me", "username", "ada\n"),           # the identity's own, not a login's
    ("me", "email", "ada@example.com\n"),
    ("me", "middleName", "\n"),            # null on the server
])
def test_get_field_finds_block_members(blocks, name, field, value):
    kovra, _ = blocks
    assert kovra("get", name, "--field", field) == (0, value.encode(), b"")


def test_get_field_misses(blocks):
    kovra, _ = blocks
    assert kovra("get", "visa", "--field", "Code") == (1, b"", b"kovra: field not found: Code\n")
    assert kovra("get", "visa", "--field", "privateKey") == (1, b"", b"kovra: field not found: privateKey\n")


def test_env_exports_custom_fields(blocks):
    kovra, _ = blocks
    assert kovra("env", "deploy") == (0, b"export HOST='ci.example'\n", b"")
    assert kovra("env", "me") == (0, b"export TAX_ID='42'\n", b"")
    assert kovra("run", "visa", "--", "sh", "-c", 'printf %s "$PIN"') == (0, b"0000", b"")


def test_setfield_keeps_every_block(blocks):
    kovra, ids = blocks
    for name in ("visa", "me", "deploy"):
        before = kovra.server.raw_item(ids[name])
        assert kovra("setfield", name, "NEW", "v") == (0, f"updated: {name} NEW\n".encode(), b"")
        after = kovra.server.raw_item(ids[name])
        block = {"visa": "card", "me": "identity", "deploy": "sshKey"}[name]
        assert after[block] == before[block]
        assert kovra("get", name, "--field", "NEW") == (0, b"v\n", b"")
    # A custom field of a member's name is changed; a member is refused, nothing sent.
    assert kovra("setfield", "visa", "number", "changed")[0] == 0
    assert kovra("get", "visa", "--field", "number") == (0, b"changed\n", b"")
    kovra.server.clear_log()
    for name, key, block in (("visa", "code", "card"), ("me", "username", "identity"),
                             ("deploy", "privateKey", "sshKey")):
        line = f'kovra: setfield: "{name}": "{key}" is a member of its {block}, which setfield ' \
               f'does not change; nothing changed\n'
        assert kovra("setfield", name, key, "x") == (1, b"", line.encode())
    assert kovra.server.log(method="PUT") == []
    assert kovra("set", "visa", "a=b") == \
        (1, b"", b'kovra: set: "visa" is not a secure note; change its fields with setfield\n')


@pytest.mark.parametrize("block", [
    '"card":"4111"',
    '"card":[1]',
    '"card":{"number":5}',
    '"card":{"number":"%s","code":"%s"}' % ("{good}", "{foreign}"),
])
def test_a_block_that_does_not_read_leaves_the_item_out(logged_in, block):
    k = logged_in.server.account.user_key
    block = block.replace("{good}", vc.enc(k, "4111")).replace("{foreign}", vc.enc(vc.new_key(), "1"))
    logged_in.server.add_item('{"id":"bad","type":3,"name":"%s","login":null,%s}' % (vc.enc(k, "bad"), block))
    logged_in.server.add_note("fine")
    assert logged_in("list") == (0, b"fine\n", b"")
    assert logged_in("get", "bad") == (1, b"", b"kovra: item not found: bad\n")
    assert logged_in("get", "bad", "--field", "number") == (1, b"", b"kovra: item not found: bad\n")


def test_ssh_keys_are_listed(logged_in):
    """The server lists SSH keys only to clients that say they are of 2024.12.0 or later."""
    k = logged_in.server.account.user_key
    logged_in.server.add_item(vc.ssh_item(k, "deploy"))
    assert logged_in("list") == (0, b"deploy\n", b"")
    assert logged_in("get", "deploy", "--field", "publicKey") == (0, (vc.SSH_PUBLIC_KEY + "\n").encode(), b"")
