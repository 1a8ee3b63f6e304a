# SPDX-License-Identifier: MIT
"""Helpers of the end-to-end tests of the writing commands (set, rm, setfield, convert):
what kovra sent, what the server stored, and a second client that changes an item while
kovra is between its sync and its write."""

from __future__ import annotations

import json
import threading
import time

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
# A revision date well in the past, so that a change made now by another client is newer
# than the one second the servers tolerate.
OLD_REVISION = "2020-01-02T03:04:05.678901Z"
# How long kovra's write is held back while the other client changes the item: ample for
# the one request that change takes, even on a loaded machine.
RACE_DELAY = 1.5


def requests(vault) -> list:
    """(method, path) of every request the server received since the log was cleared."""
    return [(r["method"], r["path"]) for r in vault.log()]


def sent(vault, method: str) -> list:
    """The JSON bodies of the requests of one method, oldest first, member order kept."""
    return [json.loads(r["body"]) for r in vault.log(method=method)]


def assert_only_synced(vault) -> None:
    """Nothing but the one sync reached the server: no create, replace or delete."""
    assert requests(vault) == [("GET", SYNC)]


def plain(vault, item_id: str) -> dict:
    """The stored item of `item_id`, decrypted with the fixture crypto (under its own key when
    it has one). Custom fields that do not decrypt are left out and counted in "undecryptable"."""
    k = vault.account.user_key
    raw = dict(vault.raw_item(item_id))
    ik = vc.item_key_for(k, raw)
    readable = []
    for f in raw.get("fields") or ():
        try:
            vc.dec_str(ik, f.get("name"))
            vc.dec_str(ik, f.get("value"))
            readable.append(f)
        except vc.DecryptError:
            pass
    lost = len(raw.get("fields") or ()) - len(readable)
    if lost:
        raw["fields"] = readable
    p = vc.decrypt_item(k, raw)
    p["undecryptable"] = lost
    return p


def field_list(p: dict) -> list:
    """A decrypted item's fields as (type, name, value) tuples, [] for none."""
    return [(f["type"], f["name"], f["value"]) for f in p["fields"] or ()]


def without(d: dict, *names: str) -> dict:
    return {k: v for k, v in d.items() if k not in names}


def raw_text(item: dict) -> str:
    """An item as verbatim JSON for the server: sent in the sync exactly as written."""
    return json.dumps(item)


def run_racing(kovra, vault, item_id: str, *args: str) -> tuple[int, bytes, bytes]:
    """Runs `kovra *args` while another client changes item `item_id` after kovra's sync and
    before its PUT reaches the item: the PUT is held back on arrival, the other client replaces
    the item's notes through the API, then the PUT goes on. Returns kovra's result."""
    path = f"/api/ciphers/{item_id}"
    token = vault.login()["access_token"]
    theirs = dict(vault.raw_item(item_id))
    theirs["notes"] = vc.enc(vault.account.user_key, "changed elsewhere")
    vault.rule(path, method="PUT", delay=RACE_DELAY)
    vault.clear_log()
    result = []
    t = threading.Thread(target=lambda: result.append(kovra(*args)))
    t.start()
    deadline = time.monotonic() + 20
    # The rule is gone once kovra's PUT has taken it: that PUT is now waiting.
    while vault.admin("GET", "/rules")["rules"]:
        assert time.monotonic() < deadline and t.is_alive(), "kovra's PUT never arrived"
        time.sleep(0.01)
    ans = vault.request("PUT", path, json_body=theirs, token=token)
    assert ans.status == 200, ans.text
    t.join(30)
    assert result, "kovra did not finish"
    return result[0]
