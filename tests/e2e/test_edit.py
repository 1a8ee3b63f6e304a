# SPDX-License-Identifier: MIT
"""What the writing commands (set, rm, setfield, convert) share: an item whose record cannot
be read back for a change stops the command before anything is written."""

from __future__ import annotations

import re

import pytest

import vaultcrypto as vc
from writekit import assert_only_synced, raw_text

# A number too large for the tree a change is made on. The sync reader refuses it too, so the
# whole answer fails to read; either way the item must never be written back without it.
HUGE = "1e2147483648"


@pytest.mark.parametrize("args", [("set", "n", "A=1"), ("rm", "n"), ("setfield", "n", "A", "1"),
                                  ("convert", "n")], ids=lambda a: a[0])
def test_an_unreadable_record_is_an_error_and_nothing_is_sent(vault, logged_in, args):
    k = vault.account.user_key
    note = vc.note_item(k, "n", notes="keep", fields=[("PASSWORD", "pw")], item_key=True)
    note["passwordHistory"] = [{"password": vc.enc(k, "old"), "lastUsedDate": vc.now_iso()}]
    text = raw_text(note)
    vault.add_item(text[:-1] + f', "x": {HUGE}}}')
    before = vault.raw_items()
    vault.clear_log()
    rc, out, err = logged_in(*args)
    assert (rc, out) == (1, b""), err
    # The sync reader's error, or the edit's naming the item, should the reader ever pass it.
    assert re.fullmatch(rf'kovra: ({args[0]}: "n": )?json: exponent overflow at offset \d+\n', err.decode()), err
    assert_only_synced(vault)
    assert vault.raw_items() == before
