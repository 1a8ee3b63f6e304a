# SPDX-License-Identifier: MIT
"""Numbers a server wrote, sent back by a write: the item goes back through a tree that keeps a
number's value, not its text, so a number that would come back changed (too long for 64 bits,
infinite, a negative zero) stops the write, naming the item, and nothing is sent."""

from __future__ import annotations

import pytest

import vaultcrypto as vc
from writekit import raw_text

CHANGED = ["123456789012345678901234567890", "1e400", "-0", "-9223372036854775809", "1.0"]


def with_number(item: dict, where: str, number: str) -> str:
    """The item as verbatim JSON with `number` written as is at `where`."""
    if where == "top":
        item["futureTop"] = "@@N@@"
    elif where == "uri":
        item["login"]["uris"] = [{"uri": item["login"]["uris"][0]["uri"], "match": "@@N@@"}]
    else:  # a member of a custom field that this program does not know
        item["fields"][0]["futureField"] = "@@N@@"
    return raw_text(item).replace('"@@N@@"', number)


@pytest.mark.parametrize("where", ["top", "uri", "field"])
@pytest.mark.parametrize("number", CHANGED)
def test_number_that_would_change_stops_the_write(vault, logged_in, number, where):
    k = vault.account.user_key
    item = vc.login_item(k, "db", password="old", uris=["https://db.example"], fields=[("A", "1")])
    vault.add_item(with_number(item, where, number))
    vault.clear_log()
    shown = number if len(number) <= 40 else number[:40] + "..."
    for args in (("setfield", "db", "password", "new"), ("setfield", "db", "A", "2")):
        assert logged_in(*args) == (1, b"", (f'kovra: setfield: "db": number {shown} would not be sent back '
                                             f'as the server wrote it; nothing changed\n').encode()), args
    assert [r["method"] for r in vault.log()] == ["GET", "GET"]  # the two syncs, nothing written
    # Reading it is not writing it.
    assert logged_in("get", "db", "--field", "password") == (0, b"old\n", b"")


def test_numbers_written_as_read_go_back_unchanged(vault, logged_in):
    k = vault.account.user_key
    item = vc.login_item(k, "db", password="old")
    item |= {"futureTop": "@@A@@", "futureList": ["@@B@@", "@@C@@", "@@D@@"]}
    text = raw_text(item)
    for mark, number in (("@@A@@", "18446744073709551615"), ("@@B@@", "-9223372036854775808"),
                         ("@@C@@", "1.5"), ("@@D@@", "-2.5e-10")):
        text = text.replace(f'"{mark}"', number)
    vault.add_item(text)
    vault.clear_log()
    assert logged_in("setfield", "db", "password", "new") == (0, b"updated: db password\n", b"")
    (put,) = vault.log(method="PUT")
    assert '"futureTop":18446744073709551615' in put["body"]
    assert '"futureList":[-9223372036854775808,1.5,-2.5e-10]' in put["body"]


def test_set_and_rm_refuse_the_same_item(vault, logged_in):
    k = vault.account.user_key
    note = vc.note_item(k, "app", fields=[("A", "1")])
    note["reprompt"] = "@@N@@"
    vault.add_item(raw_text(note).replace('"@@N@@"', "-0"))
    vault.clear_log()
    for command, args in (("set", ("A=2",)), ("rm", ())):
        assert logged_in(command, "app", *args) == (
            1, b"", f'kovra: {command}: "app": number -0 would not be sent back as the server wrote it; '
                    f'nothing changed\n'.encode())
    assert all(r["method"] == "GET" for r in vault.log())
