#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A local vault server of the Bitwarden/Vaultwarden kind, for kovra's tests and demo.

It serves the part of the servers' HTTP interface that kovra uses (prelogin, the token
endpoint with password and refresh grants and a TOTP second factor, sync, and creating,
replacing and deleting items) and applies the servers' own rules to what it is sent, so that
a client which relies on something the real servers do not do fails here too. An admin
interface under /__test__/, answered only to 127.0.0.1, lets tests bend the server: forced
answers, dropped connections, delays, verbatim item JSON, token expiry, a request log.
tests/server/README.md describes both.

    vault_server.py --port N --data FILE [--tls-cert C --tls-key K] [--host 127.0.0.1]

Port 0 picks a free port; the first line on standard output is "listening HOST:PORT". The
data file (JSON) is read at start and rewritten after every change.
"""

from __future__ import annotations

import argparse
import base64
import copy
import datetime as dt
import bisect
import gzip
import hmac
import itertools
import json
import os
import re
import secrets
import signal
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vaultcrypto as vc  # noqa: E402  (the one-time codes and ids; AES is not loaded)

ADMIN = "/__test__"
CLIENT_IDS = {"web", "browser", "desktop", "mobile", "cli", "connector"}
SCOPES = {"api", "offline_access"}
DEFAULT_KDF_ITERATIONS = 600000
LOCAL_ADDRESSES = {"127.0.0.1", "::1", "::ffff:127.0.0.1"}

DEFAULT_KNOBS = {
    # "same": a refresh answer repeats the refresh token (Vaultwarden); "rotate": it carries a
    # new one and the old one stops working; "omit": it carries none.
    "refresh_token_mode": "same",
    # False: the password grant answers without a refresh token.
    "login_refresh_token": True,
    # Lifetime of new access tokens in seconds ("expires_in").
    "access_token_lifetime": 3600,
    # Encrypted members of an item body must look like encrypted strings (as Bitwarden checks).
    "validate_encstrings": True,
    # True: every JSON answer has the members of each object in sorted order, at every depth,
    # as Vaultwarden sends them (so the sync answer's "ciphers" precedes its "profile");
    # verbatim item texts stay as written. The --sort-members option sets the default.
    "sort_members": False,
    # True: a password grant from a device the account has not signed in from is answered,
    # as the cloud service does, with 400 "device_error" and a code sent by e-mail, which the
    # same grant must then carry as "newDeviceOtp". Accounts with a second factor are exempt.
    # Vaultwarden has no such check.
    "new_device_verification": False,
    # The shape of a refused client_credentials grant: "vaultwarden" (its error model with the
    # message, "Incorrect client_secret") or "cloud" ({"error":"invalid_client"}).
    "api_key_errors": "vaultwarden",
    # The base URL of attachment download links (None: the server's own, path prefix included);
    # another host name or port shows where a client sends its access token.
    "attachment_base_url": None,
    # True: revision dates are kept to the second, as Vaultwarden keeps them on MySQL (its
    # DATETIME columns have no fraction), so a change within the same second leaves the
    # account's revision date as it was.
    "revision_seconds": False,
}

# Membership types and the confirmed status, as the servers number them.
MEMBER_OWNER, MEMBER_ADMIN, MEMBER_USER, MEMBER_MANAGER = 0, 1, 2, 3
STATUS_CONFIRMED = 2

# Every item gets the next number when it is made and keeps it when it is replaced or moved:
# the sync answer lists an account's own items and its organizations' items in this order,
# the order in which they were made, as the servers' database gives them.
_SEQ = itertools.count(1)
# Bumped on every change to any vault, so that cached sync texts of every member go stale.
_VERSION = [0]


def dumps(v, sort: bool = False) -> str:
    return json.dumps(v, separators=(",", ":"), sort_keys=sort)


def lower_pairs(pairs):
    """object_pairs_hook that folds member names to lower case, the later of two wins: the
    servers read request bodies without regard to the case of member names."""
    return {k.lower(): v for k, v in pairs}


class Clock:
    """Revision dates: ISO 8601 with microseconds, strictly increasing within one run."""

    def __init__(self):
        self._last = 0
        self._lock = threading.Lock()

    def now(self) -> str:
        with self._lock:
            us = max(int(time.time() * 1_000_000), self._last + 1)
            self._last = us
        return dt.datetime.fromtimestamp(us / 1_000_000, dt.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%S.%fZ")


def now_ms() -> int:
    return int(time.time() * 1000)


def parse_date(s: str) -> dt.datetime:
    d = dt.datetime.fromisoformat(s.replace("z", "Z"))
    return d if d.tzinfo else d.replace(tzinfo=dt.timezone.utc)


# ---------------------------------------------------------------------------------------------
# Error answers, in the shapes the servers use


class ApiError(Exception):
    def __init__(self, status: int, body=None):
        super().__init__(status)
        self.status, self.body = status, body


def error_model(message: str, validation=None) -> dict:
    return {"message": message, "validationErrors": validation, "exceptionMessage": None,
            "exceptionStackTrace": None, "innerExceptionMessage": None, "object": "error"}


def bad_request(message: str) -> ApiError:
    return ApiError(400, error_model(message))


def invalid_model(key: str, message: str) -> ApiError:
    return ApiError(400, error_model("The model state is invalid.", {key: [message]}))


def not_found() -> ApiError:
    return ApiError(404, error_model("Resource not found."))


def vaultwarden_error(message: str) -> dict:
    """Vaultwarden's error body for a refused request of its own (its `err!`)."""
    return {"message": message, "validationErrors": {"": [message]},
            "errorModel": {"message": message, "object": "error"}, "error": "",
            "error_description": "", "exceptionMessage": None, "exceptionStackTrace": None,
            "innerExceptionMessage": None, "object": "error"}


def obscure_email(email: str) -> str:
    """The address as a two-factor demand names it: the first letters kept, the rest of the
    name starred (Vaultwarden's obscure_email)."""
    name, _, domain = email.rpartition("@")
    shown = "*" * len(name) if len(name) <= 3 else name[:2] + "*" * (len(name) - 2)
    return f"{shown}@{domain}"


def grant_error(error: str, description: str | None = None, model: bool = True, **extra) -> ApiError:
    body = {"error": error}
    if description is not None:
        body["error_description"] = description
        if model:
            body["ErrorModel"] = {"Message": description, "Object": "error"}
    body.update(extra)
    return ApiError(400, body)


# ---------------------------------------------------------------------------------------------
# Item bodies: reading them the way the servers' request models do


_KIND = {str: "System.String", int: "System.Int32", bool: "System.Boolean",
         list: "System.Collections.Generic.List", dict: "System.Object"}


def _take(d: dict, name: str, kind, path: str):
    """Member `name` (lower case) of a lower-cased body, None when absent or null; a value of
    another JSON kind is a model-binding error, as in the servers."""
    v = d.get(name)
    if v is None:
        return None
    ok = type(v) is kind  # bool is not an int, a float is not an int
    if not ok:
        raise invalid_model(f"$.{path}", f"The JSON value could not be converted to {_KIND[kind]}.")
    return v


def _looks_encrypted(s: str) -> bool:
    """The shape check the servers apply to encrypted members: "<type>.<base64 pieces>"."""
    head, dot, body = s.partition(".")
    if not dot or not head.isdigit() or int(head) > 6:
        return False
    pieces = body.split("|")
    want = {0: (1, 2), 1: (3,), 2: (3,), 3: (1,), 4: (1,), 5: (2,), 6: (2,)}[int(head)]
    if len(pieces) not in want:
        return False
    for p in pieces:
        try:
            if not p or not base64.b64decode(p, validate=True):
                return False
        except ValueError:
            return False
    return True


class BodyReader:
    """Turns one lower-cased item body into the stored item's members."""

    def __init__(self, validate: bool):
        self.validate = validate

    def enc(self, d: dict, name: str, path: str, label: str):
        v = _take(d, name, str, path)
        if v and self.validate and not _looks_encrypted(v):
            raise invalid_model(label, f"{label} is not a valid encrypted string.")
        return v

    def obj(self, d: dict, name: str, path: str):
        return _take(d, name, dict, path)

    def lst(self, d: dict, name: str, path: str):
        return _take(d, name, list, path)

    def elements(self, items: list, path: str):
        for i, e in enumerate(items):
            if type(e) is not dict:
                raise invalid_model(f"$.{path}[{i}]",
                                    "The JSON value could not be converted to System.Object.")
            yield i, e

    def fields(self, d: dict):
        fl = self.lst(d, "fields", "fields")
        if fl is None:
            return None
        out = []
        for i, f in self.elements(fl, "fields"):
            ftype = _take(f, "type", int, f"fields[{i}].type")
            if ftype is None:
                raise invalid_model(f"Fields[{i}].Type", "The Type field is required.")
            out.append({"type": ftype, "name": self.enc(f, "name", f"fields[{i}].name", "Name"),
                        "value": self.enc(f, "value", f"fields[{i}].value", "Value"),
                        "linkedId": _take(f, "linkedid", int, f"fields[{i}].linkedId")})
        return out

    def password_history(self, d: dict):
        hl = self.lst(d, "passwordhistory", "passwordHistory")
        if hl is None:
            return None
        out = []
        for i, h in self.elements(hl, "passwordHistory"):
            pw = self.enc(h, "password", f"passwordHistory[{i}].password", "Password")
            when = _take(h, "lastuseddate", str, f"passwordHistory[{i}].lastUsedDate")
            if pw is None or when is None:
                raise invalid_model(f"PasswordHistory[{i}]",
                                    "The Password and LastUsedDate fields are required.")
            out.append({"password": pw, "lastUsedDate": when})
        return out

    def login(self, b: dict):
        uris = self.lst(b, "uris", "login.uris")
        if uris is not None:
            out_uris = []
            for i, u in self.elements(uris, "login.uris"):
                e = {"uri": self.enc(u, "uri", f"login.uris[{i}].uri", "Uri")}
                if u.get("urichecksum") is not None:
                    e["uriChecksum"] = self.enc(u, "urichecksum", f"login.uris[{i}].uriChecksum",
                                                "UriChecksum")
                e["match"] = _take(u, "match", int, f"login.uris[{i}].match")
                out_uris.append(e)
            uris = out_uris
        creds = self.lst(b, "fido2credentials", "login.fido2Credentials")
        if creds is not None:
            creds = [{n: c.get(n.lower()) for n in FIDO2_MEMBERS}
                     for _, c in self.elements(creds, "login.fido2Credentials")]
        return {
            "uris": uris,
            "username": self.enc(b, "username", "login.username", "Username"),
            "password": self.enc(b, "password", "login.password", "Password"),
            "totp": self.enc(b, "totp", "login.totp", "Totp"),
            "passwordRevisionDate": _take(b, "passwordrevisiondate", str, "login.passwordRevisionDate"),
            "autofillOnPageLoad": _take(b, "autofillonpageload", bool, "login.autofillOnPageLoad"),
            "fido2Credentials": creds,
        }

    def secure_note(self, b: dict):
        t = _take(b, "type", int, "secureNote.type")
        return {"type": 0 if t is None else t}

    def flat(self, b: dict, members, block: str):
        return {m: self.enc(b, m.lower(), f"{block}.{m}", m[0].upper() + m[1:]) for m in members}


FIDO2_MEMBERS = ("credentialId", "keyType", "keyAlgorithm", "keyCurve", "keyValue", "rpId",
                 "rpName", "userHandle", "userName", "userDisplayName", "counter",
                 "discoverable", "creationDate")
CARD_MEMBERS = ("cardholderName", "brand", "number", "expMonth", "expYear", "code")
SSH_MEMBERS = ("privateKey", "publicKey", "keyFingerprint")
BLOCKS = {1: "login", 2: "secureNote", 3: "card", 4: "identity", 5: "sshKey"}
TYPE_SSH_KEY = 5

# Vaultwarden reads the "Bitwarden-Client-Version" header as a semantic version
# (ClientVersion in src/auth.rs); one that is absent or not one counts as no version at all.
_SEMVER = re.compile(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)"
                     r"(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?")
# The versions from which Vaultwarden's sync lists SSH-key items (src/api/core/ciphers.rs,
# `sync`) and from which it no longer e-mails a code with the second-factor demand
# (src/api/identity.rs, `json_err_twofactor`).
SSH_KEYS_FROM = (2024, 12, 0)
ASKS_EMAIL_CODE_FROM = (2025, 5, 0)


def client_version_at_least(headers, floor: tuple) -> bool:
    """Whether the request's client version matches semver's ">=floor": a pre-release version
    never does, as the floor has none."""
    m = _SEMVER.fullmatch(headers.get("Bitwarden-Client-Version") or "")
    if not m or m.group(4) is not None:
        return False
    return tuple(int(g) for g in m.groups()[:3]) >= floor

# Members of a stored item, in the order the sync answer lists them, with their defaults.
CIPHER_DEFAULTS = (
    ("id", None), ("organizationId", None), ("folderId", None), ("type", 1), ("name", None),
    ("notes", None), ("fields", None), ("login", None), ("secureNote", None), ("card", None),
    ("identity", None), ("sshKey", None), ("favorite", False), ("reprompt", 0), ("key", None),
    ("passwordHistory", None), ("revisionDate", None), ("creationDate", None),
    ("deletedDate", None), ("attachments", None), ("collectionIds", []), ("edit", True),
    ("viewPassword", True), ("organizationUseTotp", False),
    ("permissions", {"delete": True, "restore": True}), ("object", "cipherDetails"),
)


def complete_cipher(d: dict, clock: Clock) -> dict:
    """An item given by a test, with every member the servers send filled in; members the
    test gave (unknown ones included) are kept as they are."""
    out = {}
    for k, default in CIPHER_DEFAULTS:
        if k in d:
            out[k] = d[k]
        else:
            out[k] = copy.deepcopy(default) if isinstance(default, (list, dict)) else default
    out["id"] = out["id"] or vc.new_id()
    out["revisionDate"] = out["revisionDate"] or clock.now()
    out["creationDate"] = out["creationDate"] or out["revisionDate"]
    for k, v in d.items():
        if k not in out:
            out[k] = v
    return out


# ---------------------------------------------------------------------------------------------
# The stored vault


class Entry:
    """One item of an account: a stored document, or verbatim JSON text put there by a test.
    The sync text of a document is kept until it changes, so that large vaults sync fast."""
    __slots__ = ("doc", "raw", "_text", "_sorted", "seq")

    def __init__(self, doc: dict | None = None, raw: str | None = None, seq: int | None = None):
        self.doc, self.raw, self._text, self._sorted = doc, raw, None, None
        self.seq = next(_SEQ) if seq is None else seq

    @property
    def text(self) -> str:
        if self.raw is not None:
            return self.raw
        if self.doc.get("attachments"):
            return dumps(with_attachment_links(self.doc))  # fresh links every time
        if self._text is None:
            self._text = dumps(self.doc)
        return self._text

    def text_as(self, sort: bool) -> str:
        if not sort or self.raw is not None:
            return self.text
        if self.doc.get("attachments"):
            return dumps(with_attachment_links(self.doc), sort=True)
        if self._sorted is None:
            self._sorted = dumps(self.doc, sort=True)
        return self._sorted

    def collection_ids(self) -> list:
        p = self.parsed() or {}
        ids = p.get("collectionids")
        return [c for c in ids if isinstance(c, str)] if isinstance(ids, list) else []

    def parsed(self) -> dict | None:
        """The item's members with lower-cased names, or None when it is no JSON object."""
        if self.doc is not None:
            return {k.lower(): v for k, v in self.doc.items()}
        try:
            v = json.loads(self.raw, object_pairs_hook=lower_pairs)
        except ValueError:
            return None
        return v if isinstance(v, dict) else None

    @property
    def ctype(self):
        """The item's "type" as the server's database holds it (None for odd verbatim JSON)."""
        p = self.doc if self.doc is not None else self.parsed()
        return (p or {}).get("type")

    @property
    def id(self) -> str | None:
        if self.doc is not None:
            return self.doc.get("id")
        p = self.parsed()
        v = p.get("id") if p else None
        return v if isinstance(v, str) else None

    def saved(self):
        return self.doc if self.doc is not None else {"__raw__": self.raw}


def load_entries(items, clock: Clock) -> list:
    out = []
    for c in items or []:
        if isinstance(c, dict) and set(c) == {"__raw__"}:
            out.append(Entry(raw=c["__raw__"]))
        else:
            out.append(Entry(doc=complete_cipher(c, clock)))
    return out


def find_entry(entries: list, cid: str) -> int | None:
    for i, e in enumerate(entries):
        if e.id == cid:
            return i
    return None


def insert_by_seq(entries: list, e: Entry) -> None:
    bisect.insort(entries, e, key=lambda x: x.seq)


class Account:
    def __init__(self, rec: dict, clock: Clock):
        rec = dict(rec)
        self.folders = [dict(f) for f in rec.pop("folders", None) or []]
        self.entries = load_entries(rec.pop("ciphers", None), clock)
        self.ciphers_text = rec.pop("ciphersText", None)
        rec.setdefault("id", vc.new_id())
        rec.setdefault("securityStamp", vc.new_id())
        rec.setdefault("creationDate", clock.now())
        self.rec = rec
        self._ciphers_cache = None
        # The account's revision date (Vaultwarden's users.updated_at), in milliseconds: every
        # change its sync answer shows moves it (User::update_revision and its callers).
        self.revision = now_ms()

    @property
    def email_key(self) -> str:
        return self.rec["email"].strip().lower()

    def changed(self):
        self._ciphers_cache = None
        self.revision = now_ms()
        _VERSION[0] += 1

    def ciphers_json(self, shared=(), sort: bool = False, ssh_keys: bool = True) -> str:
        """The sync answer's "ciphers": this account's items merged in order with `shared`,
        the (seq, text) pairs of the organization items it sees; SSH keys only with
        `ssh_keys`."""
        if self.ciphers_text is not None:
            return self.ciphers_text
        key = (_VERSION[0], sort, bool(shared), ssh_keys)
        if self._ciphers_cache is None or self._ciphers_cache[0] != key:
            own = ((e.seq, e.text_as(sort)) for e in self.entries
                   if ssh_keys or e.ctype != TYPE_SSH_KEY)
            merged = itertools.chain(own, shared) if not shared else \
                (t for t in sorted(itertools.chain(own, shared), key=lambda x: x[0]))
            self._ciphers_cache = (key, "[" + ",".join(t for _, t in merged) + "]")
        return self._ciphers_cache[1]

    def find(self, cid: str) -> int | None:
        return find_entry(self.entries, cid)

    def folder_ids(self) -> set:
        return {f.get("id") for f in self.folders}

    def saved(self) -> dict:
        d = dict(self.rec)
        d["folders"] = self.folders
        d["ciphers"] = [e.saved() for e in self.entries]
        if self.ciphers_text is not None:
            d["ciphersText"] = self.ciphers_text
        return d


def full_access(m: dict) -> bool:
    return bool(m.get("accessAll")) or m.get("type") in (MEMBER_OWNER, MEMBER_ADMIN)


class Org:
    """An organization: its collections, its members (each with the organization key sealed
    to the member's public key, and flags per collection) and its items, which every member
    with access to one of their collections (or to all of them) sees."""

    def __init__(self, rec: dict, clock: Clock):
        rec = dict(rec)
        self.collections = [dict(c) for c in rec.pop("collections", None) or []]
        self.members = [dict(m) for m in rec.pop("members", None) or []]
        self.entries = load_entries(rec.pop("ciphers", None), clock)
        rec.setdefault("id", vc.new_id())
        self.rec = rec
        # When its items, collections or members last changed: Vaultwarden then moves the
        # revision date of every member it concerns (update_users_revision), which here is
        # every confirmed member (Store.revision_date).
        self.revision = now_ms()

    @property
    def id(self) -> str:
        return self.rec["id"]

    def changed(self):
        self.revision = now_ms()
        _VERSION[0] += 1

    def find(self, cid: str) -> int | None:
        return find_entry(self.entries, cid)

    def collection_ids(self) -> set:
        return {c.get("id") for c in self.collections}

    def membership(self, acct) -> dict | None:
        """The account's confirmed membership, matched by user id or e-mail address."""
        for m in self.members:
            if m.get("status", STATUS_CONFIRMED) != STATUS_CONFIRMED:
                continue
            if m.get("userId") == acct.rec.get("id") or \
                    str(m.get("email", "")).strip().lower() == acct.email_key:
                return m
        return None

    @staticmethod
    def flags(m: dict) -> dict:
        return {c.get("id"): c for c in m.get("collections") or []}

    def restrictions(self, m: dict, e: Entry):
        """(readOnly, hidePasswords, manage) of an item for a member, or None when the member
        does not see it: an item in several of the member's collections is read-only or
        hides passwords only when all of them do, and can be managed when any can."""
        if full_access(m):
            return False, False, True
        mine = self.flags(m)
        rows = [mine[c] for c in e.collection_ids() if c in mine]
        if not rows:
            return None
        return (all(r.get("readOnly") for r in rows), all(r.get("hidePasswords") for r in rows),
                any(r.get("manage") for r in rows))

    def writable_collection(self, m: dict, cid: str) -> bool:
        if full_access(m):
            return True
        f = self.flags(m).get(cid)
        return f is not None and not f.get("readOnly")

    def member_text(self, m: dict, e: Entry, sort: bool) -> str:
        """The item as this member's sync and item answers show it."""
        if e.raw is not None:
            return e.raw
        return dumps(self.member_doc(m, e), sort)

    def member_doc(self, m: dict, e: Entry) -> dict:
        ro, hp, _ = self.restrictions(m, e) or (True, True, False)
        doc = with_attachment_links(e.doc)
        ids = e.collection_ids()
        if not full_access(m):
            mine = self.flags(m)
            ids = [c for c in ids if c in mine]
        doc["collectionIds"] = ids
        doc["edit"] = not ro
        doc["viewPassword"] = not hp
        doc["permissions"] = {"delete": not ro, "restore": not ro}
        return doc

    def profile_json(self, m: dict) -> dict:
        """The membership as the profile's "organizations" lists it."""
        mtype = m.get("type", MEMBER_USER)
        manager_custom = mtype == MEMBER_MANAGER and m.get("accessAll")
        return {
            "id": self.id, "identifier": None, "name": self.rec.get("name"), "seats": 20,
            "maxCollections": None, "usersGetPremium": True, "use2fa": True,
            "useDirectory": False, "useEvents": False, "useGroups": False, "useTotp": True,
            "useScim": False, "usePolicies": True, "useApi": True, "selfHost": True,
            "hasPublicAndPrivateKeys": True, "resetPasswordEnrolled": False,
            "useResetPassword": False, "ssoBound": False, "useSso": False,
            "useKeyConnector": False, "useSecretsManager": False, "usePasswordManager": True,
            "useCustomPermissions": True, "organizationUserId": m.get("id"), "providerId": None,
            "providerName": None, "providerType": None, "productTierType": 3,
            "keyConnectorEnabled": False, "keyConnectorUrl": None, "accessSecretsManager": False,
            "limitCollectionCreation": True, "limitCollectionDeletion": True,
            "limitItemDeletion": False, "allowAdminAccessToAllCollectionItems": True,
            "permissions": {"accessEventLogs": False, "accessImportExport": False,
                            "accessReports": False, "createNewCollections": bool(manager_custom),
                            "editAnyCollection": bool(manager_custom),
                            "deleteAnyCollection": bool(manager_custom), "manageGroups": False,
                            "managePolicies": False, "manageSso": False, "manageUsers": False,
                            "manageResetPassword": False, "manageScim": False},
            "maxStorageGb": 32767, "userId": m.get("userId"), "key": m.get("key"),
            "status": m.get("status", STATUS_CONFIRMED),
            "type": 4 if manager_custom else mtype, "enabled": True,
            "object": "profileOrganization",
        }

    def collections_json(self, m: dict) -> list:
        """The collections the member sees, as the sync answer lists them."""
        out = []
        mine = self.flags(m)
        manager = m.get("type") == MEMBER_MANAGER
        for c in self.collections:
            if full_access(m):
                ro, hp, mn = False, False, m.get("type") in (MEMBER_OWNER, MEMBER_ADMIN, MEMBER_MANAGER)
            elif c.get("id") in mine:
                f = mine[c.get("id")]
                ro, hp = bool(f.get("readOnly")), bool(f.get("hidePasswords"))
                mn = manager and (bool(f.get("manage")) or (not ro and not hp))
            else:
                continue
            out.append({"externalId": c.get("externalId"), "id": c.get("id"),
                        "organizationId": self.id, "name": c.get("name"), "type": 0,
                        "defaultUserCollectionEmail": None, "object": "collectionDetails",
                        "readOnly": ro, "hidePasswords": hp, "manage": mn})
        return out

    def saved(self) -> dict:
        d = dict(self.rec)
        d["collections"] = self.collections
        d["members"] = self.members
        d["ciphers"] = [e.saved() for e in self.entries]
        return d


class Store:
    def __init__(self, path: str, clock: Clock):
        self.path, self.clock = path, clock
        # The text as read, for resetting to it: cheaper than a deep copy of a large vault.
        self.initial = '{"accounts":[]}'
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                self.initial = f.read()
        self.load(json.loads(self.initial))

    def load(self, data: dict):
        self.accounts = [Account(a, self.clock) for a in data.get("accounts", [])]
        self.orgs = [Org(o, self.clock) for o in data.get("organizations") or []]
        _VERSION[0] += 1

    def org(self, oid) -> Org | None:
        return next((o for o in self.orgs if o.id == oid), None)

    def memberships(self, acct: Account) -> list:
        """(organization, membership) of every organization the account is confirmed in."""
        out = []
        for o in self.orgs:
            m = o.membership(acct)
            if m is not None:
                out.append((o, m))
        return out

    def account(self, email: str | None) -> Account:
        if email is None:
            if not self.accounts:
                raise bad_request("no account")
            return self.accounts[0]
        a = self.by_email(email)
        if a is None:
            raise bad_request(f"no account {email}")
        return a

    def revision_date(self, acct: Account) -> int:
        """GET /api/accounts/revision-date: the latest change of the account and of the
        organizations it is a confirmed member of."""
        return max([acct.revision] + [o.revision for o, _ in self.memberships(acct)])

    def by_email(self, email: str) -> Account | None:
        key = email.strip().lower()
        for a in self.accounts:
            if a.email_key == key:
                return a
        return None

    def dump(self) -> dict:
        d = {"version": 1, "accounts": [a.saved() for a in self.accounts]}
        if self.orgs:
            d["organizations"] = [o.saved() for o in self.orgs]
        return d

    def save(self):
        # A temporary file renamed over the old one, so a reader never sees half a file.
        tmp = f"{self.path}.tmp{os.getpid()}"
        text = dumps(self.dump())  # json.dumps runs in C; json.dump does not
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, self.path)


# ---------------------------------------------------------------------------------------------
# Attachments, as Vaultwarden keeps them: records in the item's "attachments" (id, fileName,
# size, sizeName, key, object; the url is made afresh for every answer), files under
# <data file>.attachments/<item id>/<attachment id>, and download links that carry a token of
# their own, signed by the server and valid for five minutes, on a path that needs no bearer
# token.

ATTACHMENT_LINK_LIFETIME = 300
# Listed links go stale with their tokens; the cached sync texts are rebuilt this often.
ATTACHMENT_RELIST_SECONDS = 60


class AttachmentFiles:
    def __init__(self, app: "App"):
        self.app = app
        self.dir = app.store.path + ".attachments"
        self.secret = secrets.token_bytes(32)
        self.issuer = app.base_url + "|file_download"
        self.listed_at = 0.0

    def base(self) -> str:
        return self.app.knobs.get("attachment_base_url") or self.app.base_url + self.app.prefix

    @staticmethod
    def _safe(part: str) -> bool:
        return bool(part) and part not in (".", "..") and not any(c in part for c in "/\\\0")

    def item_dir(self, cid: str) -> str | None:
        return os.path.join(self.dir, cid) if self._safe(cid) else None

    def path(self, cid: str, aid: str) -> str | None:
        d = self.item_dir(cid)
        return os.path.join(d, aid) if d and self._safe(aid) else None

    def write(self, cid: str, aid: str, data: bytes) -> None:
        path = self.path(cid, aid)
        if path is None:
            raise ValueError("bad attachment path")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, cid: str, aid: str) -> bytes | None:
        path = self.path(cid, aid)
        try:
            with open(path, "rb") as f:
                return f.read()
        except (OSError, TypeError):
            return None

    def remove_item(self, cid: str) -> None:
        d = self.item_dir(cid)
        if d and os.path.isdir(d):
            for name in os.listdir(d):
                os.remove(os.path.join(d, name))
            os.rmdir(d)

    @staticmethod
    def _part(b: bytes) -> str:
        return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

    def token(self, cid: str, aid: str) -> str:
        now = int(time.time())
        claims = {"nbf": now, "exp": now + ATTACHMENT_LINK_LIFETIME, "iss": self.issuer,
                  "sub": cid, "file_id": aid}
        head = self._part(dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + \
            self._part(dumps(claims).encode())
        return head + "." + self._part(hmac.new(self.secret, head.encode(), "sha256").digest())

    def token_ok(self, token: str, cid: str, aid: str) -> bool:
        head, _, sig = token.rpartition(".")
        want = self._part(hmac.new(self.secret, head.encode(), "sha256").digest())
        if not head or not hmac.compare_digest(want, sig):
            return False
        try:
            body = head.split(".")[1]
            claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
        except (ValueError, IndexError):
            return False
        now = time.time()
        return claims.get("iss") == self.issuer and claims.get("nbf", 0) <= now < claims.get("exp", 0) \
            and claims.get("sub") == cid and claims.get("file_id") == aid

    def listed(self, cid: str, rec: dict) -> dict:
        """A stored record as the servers send it, with a fresh download link after the id."""
        out = {"id": rec.get("id")}
        out["url"] = f"{self.base()}/attachments/{cid}/{rec.get('id')}?token={self.token(cid, rec.get('id'))}"
        for k, v in rec.items():
            if k not in out:
                out[k] = v
        return out


FILES: AttachmentFiles | None = None  # the running server's, set by App


def with_attachment_links(doc: dict) -> dict:
    """A copy of a stored item whose attachments carry fresh download links."""
    out = dict(doc)
    recs = doc.get("attachments")
    if recs and FILES is not None:
        out["attachments"] = [FILES.listed(doc.get("id"), r) if isinstance(r, dict) else r
                              for r in recs]
    return out


def attachment_record(rec: dict, size: int) -> dict:
    """A record given by a test for a file of `size` bytes, completed as Vaultwarden stores
    and lists it; a "size" the test gives (any text) is listed in place of the file's."""
    sizes, unit = float(size), 0
    while sizes > 1024:
        sizes, unit = sizes / 1024, unit + 1
    return {"id": rec.get("id") or vc.new_attachment_id(), "fileName": rec.get("fileName"),
            "size": str(rec.get("size", size)),
            "sizeName": f"{sizes:.2f} {['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'][unit]}",
            "key": rec.get("key"), "object": "attachment"}


# ---------------------------------------------------------------------------------------------
# The application: routes, tokens, knobs


class Response:
    __slots__ = ("status", "body", "ctype", "headers", "sorted")

    def __init__(self, status: int, body: bytes = b"", ctype: str | None = None, headers=None,
                 sorted: bool = False):
        self.status, self.body, self.ctype, self.headers = status, body, ctype, headers or []
        self.sorted = sorted  # members already in the order sort_members asks for


def json_response(status: int, value, sort: bool = False) -> Response:
    text = value if isinstance(value, str) else dumps(value, sort)
    return Response(status, text.encode("utf-8"), "application/json; charset=utf-8", sorted=sort)


class App:
    def __init__(self, store: Store, prefix: str, base_url: str):
        self.store, self.prefix, self.base_url = store, prefix, base_url
        self.clock = store.clock
        self.lock = threading.RLock()
        self.reset_runtime()
        global FILES
        FILES = AttachmentFiles(self)

    def reset_runtime(self):
        self.knobs = dict(DEFAULT_KNOBS)
        self.rules: list[dict] = []
        self.log: list[dict] = []
        self.seq = 0
        self.access: dict[str, dict] = {}    # token -> {"email", "exp"}
        self.refresh: dict[str, dict] = {}   # token -> {"email", "client_id"}
        self.remember: dict[str, str] = {}   # two-factor remember token -> email
        self.devices: dict[str, set] = {}    # email -> device identifiers signed in from
        self.device_codes: dict[str, str] = {}  # email -> pending new-device code
        self.email_codes: dict[str, str] = {}   # email -> the last second-factor code sent
        self.mail: list[dict] = []           # what was "e-mailed": {"to", "kind", "code"}

    def warm(self):
        """Builds the sync text of every vault once, so the first sync of a large vault is as
        fast as the later ones."""
        with self.lock:
            for a in self.store.accounts:
                a.ciphers_json()

    # -- request log and forced answers -------------------------------------------------------

    def record(self, method: str, target: str, headers, body: bytes, client: str):
        with self.lock:
            self.seq += 1
            self.log.append({
                "seq": self.seq, "time": time.time(), "client": client, "method": method,
                "path": target, "headers": {k.lower(): v for k, v in headers.items()},
                "header_list": [[k, v] for k, v in headers.items()],
                "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode("ascii"),
            })

    def take_rule(self, method: str, path: str, target: str) -> dict | None:
        with self.lock:
            for r in self.rules:
                if r.get("method") and r["method"].upper() != method:
                    continue
                subject = target if "?" in r["path"] else path
                hit = subject.startswith(r["path"]) if r.get("prefix") else subject == r["path"]
                if not hit:
                    continue
                if r.get("times") is not None:
                    r["times"] -= 1
                    if r["times"] <= 0:
                        self.rules.remove(r)
                r["hits"] = r.get("hits", 0) + 1
                return dict(r)
        return None

    # -- routing ------------------------------------------------------------------------------

    def route(self, method: str, path: str, query: str, headers, body: bytes) -> Response:
        if self.prefix:
            if not path.startswith(self.prefix + "/"):
                return Response(404)
            path = path[len(self.prefix):]
        try:
            with self.lock:
                resp = self._route(method, path, query, headers, body)
        except ApiError as e:
            if e.body is None:
                return Response(e.status)
            resp = json_response(e.status, e.body)
        if self.knobs["sort_members"] and resp.body and not resp.sorted and \
                (resp.ctype or "").startswith("application/json"):
            resp.body = dumps(json.loads(resp.body), sort=True).encode("utf-8")
        return resp

    def _route(self, method, path, query, headers, body) -> Response:
        resp = self.attachment_route(method, path, query, headers)
        if resp is not None:
            return resp
        if method == "POST" and path in ("/api/accounts/prelogin", "/identity/accounts/prelogin"):
            return self.prelogin(headers, body)
        if method == "POST" and path == "/identity/connect/token":
            return self.token(headers, body, client_version_at_least(headers, ASKS_EMAIL_CODE_FROM))
        if method == "POST" and path == "/api/two-factor/send-email-login":
            return self.send_email_login(headers, body)
        if method == "GET" and path == "/api/sync":
            return self.sync(self.authorize(headers), query,
                             client_version_at_least(headers, SSH_KEYS_FROM))
        if method == "GET" and path == "/api/accounts/revision-date":
            ms = self.store.revision_date(self.authorize(headers))
            if self.knobs["revision_seconds"]:
                ms -= ms % 1000
            return json_response(200, ms)
        if path == "/api/ciphers" and method == "POST":
            acct = self.authorize(headers)
            return self.save_cipher(acct, None, headers, body)
        if path == "/api/ciphers/create" and method == "POST":
            return self.create_shared(self.authorize(headers), headers, body)
        if path.startswith("/api/ciphers/"):
            rest = path[len("/api/ciphers/"):]
            if "/" not in rest and rest:
                cid = unquote(rest)
                if method in ("PUT", "POST"):
                    return self.save_cipher(self.authorize(headers), cid, headers, body)
                if method == "DELETE":
                    return self.delete_cipher(self.authorize(headers), cid)
            cid, _, action = rest.partition("/")
            if cid and method == "PUT" and action in ("delete", "restore"):
                return self.trash_cipher(self.authorize(headers), unquote(cid), action == "delete")
        return Response(404)

    def authorize(self, headers) -> Account:
        auth = headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        info = self.access.get(token.strip()) if scheme.lower() == "bearer" else None
        acct = self.store.by_email(info["email"]) if info and info["exp"] > time.time() else None
        if acct is None:
            raise ApiError(401)
        return acct

    def json_body(self, headers, body: bytes) -> dict:
        ctype = headers.get("Content-Type", "")
        if "application/json" not in ctype.lower():
            raise ApiError(415)
        if not body.strip():
            raise invalid_model("", "A non-empty request body is required.")
        try:
            v = json.loads(body.decode("utf-8"), object_pairs_hook=lower_pairs)
        except (ValueError, UnicodeDecodeError) as e:
            raise invalid_model("$", f"The request body is not valid JSON: {e}")
        if type(v) is not dict:
            raise invalid_model("$", "The JSON value could not be converted to the request model.")
        return v

    # -- sign-in ------------------------------------------------------------------------------

    def prelogin(self, headers, body) -> Response:
        b = self.json_body(headers, body)
        email = _take(b, "email", str, "email")
        if not email:
            raise invalid_model("Email", "The Email field is required.")
        acct = self.store.by_email(email)
        if acct is None:
            return json_response(200, {"kdf": 0, "kdfIterations": DEFAULT_KDF_ITERATIONS,
                                       "kdfMemory": None, "kdfParallelism": None})
        r = acct.rec
        return json_response(200, {"kdf": r.get("kdf", 0), "kdfIterations": r["kdfIterations"],
                                   "kdfMemory": r.get("kdfMemory"),
                                   "kdfParallelism": r.get("kdfParallelism")})

    def token(self, headers, body, asks_email_code: bool = False) -> Response:
        if "application/x-www-form-urlencoded" not in headers.get("Content-Type", "").lower():
            raise grant_error("invalid_request")
        form = {k: v[0] for k, v in parse_qs(body.decode("utf-8", "replace"),
                                             keep_blank_values=True).items()}
        grant = form.get("grant_type")
        if grant == "password":
            return self.password_grant(form, asks_email_code)
        if grant == "refresh_token":
            return self.refresh_grant(form)
        if grant == "client_credentials":
            return self.client_credentials_grant(form)
        raise grant_error("unsupported_grant_type")

    def password_grant(self, form: dict, asks_email_code: bool = False) -> Response:
        if form.get("client_id") not in CLIENT_IDS:
            raise grant_error("invalid_client")
        scopes = form.get("scope", "").split()
        if not scopes or not set(scopes) <= SCOPES:
            raise grant_error("invalid_scope")
        if not all(form.get(k) for k in ("deviceIdentifier", "deviceName", "deviceType")) \
                or not form["deviceType"].isdigit():
            raise grant_error("invalid_request", "No device information provided.")
        wrong = grant_error("invalid_grant", "Username or password is incorrect. Try again")
        acct = self.store.by_email(form.get("username", ""))
        if acct is None or not hmac.compare_digest(form.get("password", "").encode(),
                                                   acct.rec["masterPasswordHash"].encode()):
            raise wrong
        remember = None
        providers = self.providers(acct)
        if providers:
            provider, code = form.get("twoFactorProvider"), form.get("twoFactorToken", "").strip()
            if not code:
                raise self.two_factor_demand(acct, providers, asks_email_code)
            ok = False
            if provider == "0" and "0" in providers:
                secret = acct.rec["totpSecret"]
                now = time.time()
                ok = any(hmac.compare_digest(code, vc.totp(secret, now + d)) for d in (-30, 0, 30))
            elif provider == "1" and "1" in providers:
                sent = self.email_codes.get(acct.email_key)
                ok = sent is not None and hmac.compare_digest(code, sent)
                if ok:
                    del self.email_codes[acct.email_key]  # a code works once
            elif provider == "5":
                ok = self.remember.get(code) == acct.email_key
            if not ok:
                raise grant_error("invalid_grant", "Two-step token is invalid. Try again.")
            if form.get("twoFactorRemember") == "1":
                remember = secrets.token_urlsafe(48)
                self.remember[remember] = acct.email_key
        elif self.knobs["new_device_verification"]:
            self.verify_device(acct, form)
        self.devices.setdefault(acct.email_key, set()).add(form["deviceIdentifier"])
        r = acct.rec
        answer = {"access_token": self.new_access_token(acct, form["deviceIdentifier"]),
                  "expires_in": self.knobs["access_token_lifetime"], "token_type": "Bearer"}
        if "offline_access" in scopes and self.knobs["login_refresh_token"]:
            answer["refresh_token"] = self.new_refresh_token(acct, form["client_id"])
        answer.update({
            "Key": r["key"], "PrivateKey": r.get("privateKey"), "Kdf": r.get("kdf", 0),
            "KdfIterations": r["kdfIterations"], "KdfMemory": r.get("kdfMemory"),
            "KdfParallelism": r.get("kdfParallelism"), "ResetMasterPassword": False,
            "ForcePasswordReset": False, "scope": " ".join(scopes), "unofficialServer": True,
        })
        if remember:
            answer["TwoFactorToken"] = remember
        return json_response(200, answer)

    @staticmethod
    def providers(acct: Account) -> list:
        """The account's second-factor providers, in the order the servers list them."""
        out = []
        if acct.rec.get("totpSecret"):
            out.append("0")
        if acct.rec.get("emailTwoFactor"):
            out.append("1")
        return out

    def send_mail(self, acct: Account, kind: str) -> str:
        code = f"{secrets.randbelow(10**6):06d}"
        self.mail.append({"to": acct.rec["email"], "kind": kind, "code": code})
        return code

    def two_factor_demand(self, acct: Account, providers: list, asks_email_code: bool) -> ApiError:
        # Vaultwarden mails a code with the demand when e-mail is the only provider, unless the
        # client is one that asks for it through send-email-login (2025.5.0 on); a code asked
        # for later replaces it.
        if providers == ["1"] and not asks_email_code:
            self.email_codes[acct.email_key] = self.send_mail(acct, "two-factor")
        named = {}
        for p in providers:
            named[p] = {"Email": obscure_email(acct.rec["email"])} if p == "1" else None
        return grant_error("invalid_grant", "Two factor required.", model=False,
                           TwoFactorProviders=providers, TwoFactorProviders2=named)

    def verify_device(self, acct: Account, form: dict) -> None:
        """The cloud service's check of a password sign-in from a new device."""
        device = form["deviceIdentifier"]
        if device in self.devices.get(acct.email_key, set()):
            return
        otp = form.get("newDeviceOtp")
        if otp is None:
            self.device_codes[acct.email_key] = self.send_mail(acct, "new-device")
            raise grant_error("device_error", "New device verification required")
        pending = self.device_codes.get(acct.email_key)
        if pending is None or not hmac.compare_digest(otp.strip(), pending):
            raise grant_error("device_error", "invalid new device otp")
        del self.device_codes[acct.email_key]  # a code works once

    def send_email_login(self, headers, body) -> Response:
        """POST /api/two-factor/send-email-login, without a bearer token: mails a new code to
        an account whose second factor is e-mail, once its password hash is shown."""
        b = self.json_body(headers, body)
        email = _take(b, "email", str, "email")
        password_hash = _take(b, "masterpasswordhash", str, "masterPasswordHash")
        acct = self.store.by_email(email or "")
        if acct is None or not password_hash or not hmac.compare_digest(
                password_hash.encode(), acct.rec["masterPasswordHash"].encode()):
            raise bad_request("Username or password is incorrect. Try again.")
        if not acct.rec.get("emailTwoFactor"):
            raise bad_request("Two factor not found")
        self.email_codes[acct.email_key] = self.send_mail(acct, "two-factor")
        return Response(200)

    def client_credentials_grant(self, form: dict) -> Response:
        """The personal API key: client id "user.<account id>" and the account's secret. No
        second factor and no new-device check apply, and the answer has no refresh token."""
        cloud = self.knobs["api_key_errors"] == "cloud"

        def refused(message: str) -> ApiError:
            if cloud:
                return grant_error("invalid_client")
            return ApiError(400, vaultwarden_error(message))
        for k in ("client_id", "client_secret", "scope", "deviceIdentifier", "deviceName", "deviceType"):
            if not form.get(k):
                raise refused(f"{k} cannot be blank")
        if form["scope"] != "api":
            raise refused("Scope not supported")
        cid = form["client_id"]
        if not cid.startswith("user."):
            raise refused("Malformed client_id")
        acct = next((a for a in self.store.accounts if a.rec["id"] == cid[len("user."):]), None)
        if acct is None:
            raise refused("Invalid client_id")
        if not hmac.compare_digest(form["client_secret"].encode(), acct.rec.get("apiKey", "").encode()):
            raise refused("Incorrect client_secret")
        self.devices.setdefault(acct.email_key, set()).add(form["deviceIdentifier"])
        r = acct.rec
        return json_response(200, {
            "access_token": self.new_access_token(acct, form["deviceIdentifier"]),
            "expires_in": self.knobs["access_token_lifetime"], "token_type": "Bearer",
            "Key": r["key"], "PrivateKey": r.get("privateKey"), "Kdf": r.get("kdf", 0),
            "KdfIterations": r["kdfIterations"], "KdfMemory": r.get("kdfMemory"),
            "KdfParallelism": r.get("kdfParallelism"), "ResetMasterPassword": False,
            "ForcePasswordReset": False, "scope": "api", "unofficialServer": True,
        })

    def refresh_grant(self, form: dict) -> Response:
        cid = form.get("client_id")
        if cid not in CLIENT_IDS:
            raise grant_error("invalid_client")
        old = form.get("refresh_token", "")
        info = self.refresh.get(old)
        acct = self.store.by_email(info["email"]) if info else None
        if acct is None or info["client_id"] != cid:
            raise grant_error("invalid_grant")
        answer = {"access_token": self.new_access_token(acct, None),
                  "expires_in": self.knobs["access_token_lifetime"], "token_type": "Bearer"}
        mode = self.knobs["refresh_token_mode"]
        if mode == "same":
            answer["refresh_token"] = old
        elif mode == "rotate":
            del self.refresh[old]
            answer["refresh_token"] = self.new_refresh_token(acct, cid)
        answer["scope"] = "api offline_access"
        return json_response(200, answer)

    def new_access_token(self, acct: Account, device: str | None) -> str:
        # Shaped like the servers' JWTs (the signature is random), so that a client which looks
        # inside sees the usual claims.
        now = int(time.time())
        life = int(self.knobs["access_token_lifetime"])

        def part(v):
            return base64.urlsafe_b64encode(dumps(v).encode()).rstrip(b"=").decode()
        claims = {"nbf": now, "exp": now + life, "iss": self.base_url + "|login",
                  "sub": acct.rec["id"], "premium": False, "name": acct.rec.get("name"),
                  "email": acct.rec["email"], "email_verified": True,
                  "sstamp": acct.rec["securityStamp"], "device": device,
                  "scope": ["api", "offline_access"], "amr": ["Application"],
                  "jti": secrets.token_hex(16)}
        sig = base64.urlsafe_b64encode(secrets.token_bytes(64)).rstrip(b"=").decode()
        token = part({"alg": "RS256", "typ": "JWT"}) + "." + part(claims) + "." + sig
        self.access[token] = {"email": acct.email_key, "exp": time.time() + life}
        return token

    def new_refresh_token(self, acct: Account, client_id: str) -> str:
        token = secrets.token_urlsafe(64)
        self.refresh[token] = {"email": acct.email_key, "client_id": client_id}
        return token

    # -- vault --------------------------------------------------------------------------------

    def sync(self, acct: Account, query: str, ssh_keys: bool = True) -> Response:
        self.relist_attachments()
        q = parse_qs(query)
        exclude = q.get("excludeDomains", ["false"])[0].lower() == "true"
        r = acct.rec
        profile = {
            "id": r["id"], "name": r.get("name"), "email": r["email"], "emailVerified": True,
            "premium": False, "premiumFromOrganization": False, "masterPasswordHint": None,
            "culture": "en-US", "twoFactorEnabled": bool(r.get("totpSecret")), "key": r["key"],
            "privateKey": r.get("privateKey"), "securityStamp": r["securityStamp"],
            "forcePasswordReset": False, "usesKeyConnector": False, "avatarColor": None,
            "creationDate": r["creationDate"], "organizations": [], "providers": [],
            "providerOrganizations": [], "object": "profile",
        }
        sort = self.knobs["sort_members"]
        memberships = self.store.memberships(acct)
        collections, shared = [], []
        for org, m in memberships:
            profile["organizations"].append(org.profile_json(m))
            collections += org.collections_json(m)
            shared += [(e.seq, org.member_text(m, e, sort)) for e in org.entries
                       if org.restrictions(m, e) is not None and (ssh_keys or e.ctype != TYPE_SSH_KEY)]
        folders = [{"id": f.get("id"), "name": f.get("name"),
                    "revisionDate": f.get("revisionDate"), "object": "folder"} for f in acct.folders]
        domains = None if exclude else \
            {"equivalentDomains": [], "globalEquivalentDomains": [], "object": "domains"}
        members = {"profile": dumps(profile, sort), "folders": dumps(folders, sort),
                   "collections": dumps(collections, sort), "policies": "[]",
                   "ciphers": acct.ciphers_json(shared, sort, ssh_keys), "domains": dumps(domains, sort),
                   "sends": "[]", "object": '"sync"'}
        names = sorted(members) if sort else list(members)
        text = "{" + ",".join(f'"{n}":{members[n]}' for n in names) + "}"
        return json_response(200, text, sort)

    def locate(self, acct: Account, cid: str):
        """Where item `cid` is for this account: (entries, index, org, membership), with no
        org for the account's own items; None when the account does not see it."""
        i = acct.find(cid)
        if i is not None:
            return acct.entries, i, None, None
        # Organization items are found whoever asks, as the servers look items up by id
        # alone; one the account does not see is then not write accessible to it.
        for org in self.store.orgs:
            i = org.find(cid)
            if i is not None:
                return org.entries, i, org, org.membership(acct)
        return None

    @staticmethod
    def write_accessible(org: Org | None, m, e: Entry) -> bool:
        if org is None:
            return True
        r = org.restrictions(m, e) if m is not None else None
        if r is None:
            return False
        ro, _, manage = r
        return not ro or manage

    def create_shared(self, acct: Account, headers, body) -> Response:
        """POST /api/ciphers/create: {"cipher": <item>, "collectionIds": [...]}, a new item
        in an organization's collections (or a personal one when the item names none)."""
        b = self.json_body(headers, body)
        c = _take(b, "cipher", dict, "cipher")
        if c is None:
            raise invalid_model("Cipher", "The Cipher field is required.")
        ids = _take(b, "collectionids", list, "collectionIds")
        if ids is None:
            raise invalid_model("CollectionIds", "The CollectionIds field is required.")
        for i, v in enumerate(ids):
            if type(v) is not str:
                raise invalid_model(f"$.collectionIds[{i}]",
                                    "The JSON value could not be converted to System.String.")
        return self.store_cipher(acct, None, c, ids)

    def save_cipher(self, acct: Account, cid: str | None, headers, body) -> Response:
        """POST /api/ciphers (cid None) and PUT /api/ciphers/{cid}: the body replaces the
        item, as the servers store it: what the body leaves out is gone, except the favourite
        flag and what the server itself owns (dates, organisation, collections)."""
        return self.store_cipher(acct, cid, self.json_body(headers, body), None)

    def store_cipher(self, acct: Account, cid: str | None, b: dict, shared_to) -> Response:
        """Checks and stores one item body; `shared_to` is the collection list of
        /api/ciphers/create (None otherwise)."""
        index = None
        existing: dict = {}
        entries, org, member = acct.entries, None, None
        if cid is not None:
            where = self.locate(acct, cid)
            if where is None:
                raise not_found()
            entries, index, org, member = where
            if not self.write_accessible(org, member, entries[index]):
                raise bad_request("Cipher is not write accessible")
            existing = entries[index].parsed() or {}
        rd = BodyReader(self.knobs["validate_encstrings"])

        ctype = _take(b, "type", int, "type")
        if ctype is None:
            raise invalid_model("Type", "The Type field is required.")
        name = rd.enc(b, "name", "name", "Name")
        if name is None:
            raise invalid_model("Name", "The Name field is required.")
        if ctype not in BLOCKS:
            raise bad_request("Invalid type")
        block_name = BLOCKS[ctype]
        block = rd.obj(b, block_name.lower(), block_name)
        if block is None:
            raise invalid_model("", "Data missing")

        org_id = _take(b, "organizationid", str, "organizationId")
        stored_org = existing.get("organizationid")
        if stored_org is not None and org_id != stored_org:
            raise bad_request("Organization mismatch. Please resync the client before "
                              "updating the cipher")
        target = org
        collection_ids = existing.get("collectionids") or []
        if org_id is not None and shared_to is not None:
            target = self.store.org(org_id)
            for c in shared_to:
                if target is None or c not in target.collection_ids():
                    raise bad_request("Invalid collection ID provided")
                m = target.membership(acct)
                if m is None or not target.writable_collection(m, c):
                    raise bad_request("No rights to modify the collection")
            collection_ids = list(dict.fromkeys(shared_to))
        # An item that names an organization this server does not know stays where it is, as
        # a test put it there; one the server knows takes the servers' membership rules.
        if org_id is not None and org is None and self.store.org(org_id) is not None:
            target = self.store.org(org_id)
            m = target.membership(acct)
            if m is None:
                raise bad_request("You don't have permission to add item to organization")
            if cid is None and shared_to is None and not full_access(m):
                raise bad_request("You don't have permission to add cipher directly to "
                                  "organization")
        elif org_id is not None and org is None and stored_org is None:
            raise bad_request("You don't have permission to add item to organization")
        folder = _take(b, "folderid", str, "folderId")
        if folder is not None and folder not in acct.folder_ids():
            raise bad_request("Invalid folder")
        last = _take(b, "lastknownrevisiondate", str, "lastKnownRevisionDate")
        if last is not None:
            try:
                last_date = parse_date(last)
            except ValueError:
                raise invalid_model("$.lastKnownRevisionDate",
                                    "The JSON value could not be converted to System.DateTime.")
            try:
                stored = parse_date(existing["revisiondate"])
            except (KeyError, TypeError, ValueError):
                stored = None
            # Both servers allow one second of difference.
            if stored is not None and stored - last_date > dt.timedelta(seconds=1):
                raise bad_request("The client copy of this cipher is out of date. Resync the "
                                  "client and try again.")

        if block_name == "login":
            block = rd.login(block)
        elif block_name == "secureNote":
            block = rd.secure_note(block)
        elif block_name == "card":
            block = rd.flat(block, CARD_MEMBERS, "card")
        elif block_name == "identity":
            block = rd.flat(block, vc.IDENTITY_MEMBERS, "identity")
        else:
            block = rd.flat(block, SSH_MEMBERS, "sshKey")
        favorite = _take(b, "favorite", bool, "favorite")
        if favorite is None:
            favorite = bool(existing.get("favorite", False))
        reprompt = _take(b, "reprompt", int, "reprompt")

        now = self.clock.now()
        doc = {
            "id": existing.get("id") if cid is not None else vc.new_id(),
            "organizationId": org_id if target is not None else existing.get("organizationid"),
            "folderId": folder,
            "type": ctype,
            "name": name,
            "notes": rd.enc(b, "notes", "notes", "Notes"),
            "fields": rd.fields(b),
            "login": None, "secureNote": None, "card": None, "identity": None, "sshKey": None,
            "favorite": favorite,
            "reprompt": reprompt or 0,
            "key": rd.enc(b, "key", "key", "Key"),
            "passwordHistory": rd.password_history(b),
            "revisionDate": now,
            "creationDate": existing.get("creationdate") or now,
            "deletedDate": existing.get("deleteddate"),
            "attachments": existing.get("attachments"),
            "collectionIds": collection_ids,
        }
        doc[block_name] = block
        doc = complete_cipher(doc, self.clock)
        entry = Entry(doc=doc, seq=None if index is None else entries[index].seq)
        if index is not None:
            del entries[index]
        dest = acct.entries if target is None else target.entries
        if index is None:
            dest.append(entry)
        else:
            insert_by_seq(dest, entry)
        acct.changed()
        self.store.save()
        if target is not None:
            m = target.membership(acct)
            return json_response(200, target.member_doc(m, entry) if m else doc)
        return json_response(200, doc)

    def delete_cipher(self, acct: Account, cid: str) -> Response:
        where = self.locate(acct, cid)
        if where is None:
            raise not_found()
        entries, index, org, member = where
        if not self.write_accessible(org, member, entries[index]):
            raise bad_request("Cipher can't be deleted by user")
        FILES.remove_item(cid)
        del entries[index]
        acct.changed()
        self.store.save()
        return Response(200)

    def trash_cipher(self, acct: Account, cid: str, to_trash: bool) -> Response:
        """PUT /api/ciphers/{id}/delete and /restore: the item moves to the trash (its
        "deletedDate" set) or back out of it; restoring answers with the item. Neither looks
        at where the item was, as Vaultwarden's do not."""
        where = self.locate(acct, cid)
        if where is None:
            raise bad_request("Cipher doesn't exist")
        entries, index, org, member = where
        if not self.write_accessible(org, member, entries[index]):
            raise bad_request("Cipher can't be deleted by user" if to_trash
                              else "Cipher can't be restored by user")
        old = entries[index]
        doc = old.doc if old.doc is not None else json.loads(old.raw)
        now = self.clock.now()
        doc["deletedDate"] = now if to_trash else None
        doc["revisionDate"] = now
        entries[index] = Entry(doc=doc, seq=old.seq)
        acct.changed()
        self.store.save()
        if to_trash:
            return Response(200)
        if org is not None and member is not None:
            return json_response(200, org.member_doc(member, entries[index]))
        return json_response(200, doc)

    # -- attachments --------------------------------------------------------------------------

    def attachment_route(self, method, path, query, headers) -> Response | None:
        """GET /api/ciphers/{id}/attachment/{attachmentId} (bearer) and the download
        GET /attachments/{id}/{attachmentId}?token=... (no bearer); None for other paths."""
        parts = path.split("/")
        if method == "GET" and len(parts) == 6 and parts[1:3] == ["api", "ciphers"] and \
                parts[4] == "attachment" and parts[3] and parts[5]:
            return self.get_attachment(self.authorize(headers), unquote(parts[3]), unquote(parts[5]))
        if method in ("GET", "HEAD") and len(parts) == 4 and parts[1] == "attachments":
            return self.download_attachment(unquote(parts[2]), unquote(parts[3]), query)
        return None

    def find_any_cipher(self, cid: str):
        """(entry, org or None, owning account or None) of item `cid`, whoever holds it: the
        servers look items up by id alone."""
        for a in self.store.accounts:
            i = a.find(cid)
            if i is not None:
                return a.entries[i], None, a
        for o in self.store.orgs:
            i = o.find(cid)
            if i is not None:
                return o.entries[i], o, None
        return None

    def get_attachment(self, acct: Account, cid: str, aid: str) -> Response:
        """Vaultwarden's get_attachment: the record with a fresh download link."""
        found = self.find_any_cipher(cid)
        if found is None:
            raise bad_request("Cipher doesn't exist")
        e, org, owner = found
        if org is None:
            accessible = owner is acct
        else:
            m = org.membership(acct)
            accessible = m is not None and org.restrictions(m, e) is not None
        if not accessible:
            raise bad_request("Cipher is not accessible")
        holders = [a.entries for a in self.store.accounts] + [o.entries for o in self.store.orgs]
        for entries in holders:
            for other in entries:
                for rec in (other.doc or {}).get("attachments") or ():
                    if isinstance(rec, dict) and rec.get("id") == aid:
                        if other is not e:
                            raise bad_request("Attachment doesn't belong to cipher")
                        return json_response(200, FILES.listed(cid, rec))
        raise bad_request("Attachment doesn't exist")

    def download_attachment(self, cid: str, aid: str, query: str) -> Response:
        token = (parse_qs(query).get("token") or [""])[0]
        if not token or not FILES.token_ok(token, cid, aid):
            return Response(404)
        data = FILES.read(cid, aid)
        if data is None:
            return Response(404)
        return Response(200, data, "application/octet-stream")

    def relist_attachments(self) -> None:
        """Rebuilds the cached sync texts now and then, so that listed links stay valid."""
        now = time.time()
        if now - FILES.listed_at >= ATTACHMENT_RELIST_SECONDS:
            FILES.listed_at = now
            _VERSION[0] += 1

    def admin_add_attachment(self, req: dict) -> dict:
        """POST /__test__/attachments {"email"?, "organizationId"?, "cipherId", "attachment":
        {"id"?, "fileName", "key", "size"?}, "file": base64}: stores the file and appends the
        record (size: the file's, unless given) to the item's attachments."""
        holder = self.store.org(req["organizationId"]) if req.get("organizationId") else \
            self.store.account(req.get("email"))
        if holder is None:
            raise ValueError(f"no organization {req['organizationId']}")
        i = holder.find(req["cipherId"])
        if i is None or holder.entries[i].doc is None:
            raise ValueError(f"no stored item {req['cipherId']}")
        e = holder.entries[i]
        data = base64.b64decode(req.get("file") or "")
        rec = attachment_record(req["attachment"], len(data))
        FILES.write(e.doc["id"], rec["id"], data)
        e.doc["attachments"] = list(e.doc.get("attachments") or []) + [rec]
        e._text = e._sorted = None
        holder.changed()
        self.store.save()
        return {"id": rec["id"]}

    # -- admin --------------------------------------------------------------------------------

    def admin(self, method: str, path: str, body: bytes) -> Response:
        try:
            req = json.loads(body) if body.strip() else {}
        except ValueError as e:
            return json_response(400, {"error": f"admin body is not JSON: {e}"})
        try:
            with self.lock:
                out = self._admin(method, path, req)
        except ApiError as e:
            return json_response(e.status, e.body or {})
        except (KeyError, TypeError, ValueError) as e:
            return json_response(400, {"error": f"{type(e).__name__}: {e}"})
        if out is None:
            return Response(404)
        return json_response(200, out)

    def _admin(self, method: str, path: str, req: dict):
        s = self.store
        if path == "/health":
            return {"ok": True}
        if path == "/reset" and method == "POST":
            self.reset_runtime()
            s.load(req["data"] if "data" in req else json.loads(s.initial))
            s.save()
            return {"ok": True}
        if path == "/data":
            if method == "GET":
                return s.dump()
            if method == "PUT":
                s.load(req)
                s.save()
                return {"ok": True}
        if path == "/accounts" and method == "POST":
            rec = req["account"]
            old = s.by_email(rec["email"])
            if old is not None:
                s.accounts.remove(old)
            s.accounts.append(Account(rec, self.clock))
            s.save()
            return {"ok": True}
        if path == "/folders" and method == "POST":
            acct = s.account(req.get("email"))
            ids = []
            for f in req["folders"]:
                f = dict(f)
                f.setdefault("id", vc.new_id())
                f.setdefault("revisionDate", self.clock.now())
                acct.folders.append(f)
                ids.append(f["id"])
            acct.changed()
            s.save()
            return {"ids": ids}
        if path == "/organizations" and method == "POST":
            org = Org(req["organization"], self.clock)
            s.orgs = [o for o in s.orgs if o.id != org.id] + [org]
            org.changed()
            s.save()
            return {"ok": True}
        if path == "/ciphers" and method == "POST":
            if req.get("organizationId") is not None:
                holder = s.org(req["organizationId"])
                if holder is None:
                    raise ValueError(f"no organization {req['organizationId']}")
            else:
                holder = s.account(req.get("email"))
            if req.get("replace"):
                holder.entries = []
            ids = []
            for item in req.get("items", []):
                if isinstance(item, str):
                    e = Entry(raw=item)
                else:
                    e = Entry(doc=complete_cipher(item, self.clock))
                holder.entries.append(e)
                ids.append(e.id)
            holder.changed()
            s.save()
            return {"ids": ids}
        if path == "/attachments" and method == "POST":
            return self.admin_add_attachment(req)
        if path == "/ciphers-text" and method == "PUT":
            acct = s.account(req.get("email"))
            acct.ciphers_text = req.get("text")
            acct.changed()
            s.save()
            return {"ok": True}
        if path == "/rules":
            if method == "GET":
                return {"rules": self.rules}
            if method == "POST":
                rule = dict(req)
                if not isinstance(rule.get("path"), str):
                    raise ValueError("a rule needs a path")
                if rule.get("json") is not None:
                    rule["body"] = dumps(rule.pop("json"))
                self.rules.append(rule)
                return {"ok": True}
            if method == "DELETE":
                self.rules = []
                return {"ok": True}
        if path == "/knobs":
            if method == "POST":
                unknown = set(req) - set(DEFAULT_KNOBS)
                if unknown:
                    raise ValueError(f"unknown knobs: {sorted(unknown)}")
                self.knobs.update(req)
            return dict(self.knobs)
        if path == "/revision" and method == "POST":
            # {"email"?, "ms"}: the account's revision date set as a database would hold it;
            # {"age": seconds}: every revision date moved that far into the past, as if the
            # last change were that long ago.
            if "age" in req:
                for h in s.accounts + s.orgs:
                    h.revision -= int(float(req["age"]) * 1000)
            else:
                acct = s.account(req.get("email"))
                acct.revision = int(req["ms"])
                for o, _ in s.memberships(acct):
                    o.revision = min(o.revision, acct.revision)
            return {"ok": True}
        if path == "/expire-tokens" and method == "POST":
            for info in self.access.values():
                info["exp"] = 0
            if req.get("refresh"):
                self.refresh.clear()
            return {"ok": True}
        if path == "/mail":
            if method == "GET":
                return {"mail": self.mail}
            if method == "DELETE":
                self.mail = []
                return {"ok": True}
        if path == "/devices" and method == "DELETE":
            self.devices = {}
            return {"ok": True}
        if path == "/log":
            if method == "GET":
                return {"requests": self.log}
            if method == "DELETE":
                self.log = []
                return {"ok": True}
        return None


# ---------------------------------------------------------------------------------------------
# HTTP


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vault-test-server"
    sys_version = ""
    app: App  # set on the class by main()
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def handle_one(self):
        try:
            body = self.read_body()
        except ValueError:
            self.send(Response(400))
            return
        method = self.command
        # The request line as sent: http.server folds leading slashes of self.path into one,
        # and a path with "//" must not reach a route here either.
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, query = target.partition("?")
        app = self.app
        if path == ADMIN or path.startswith(ADMIN + "/"):
            if self.client_address[0] not in LOCAL_ADDRESSES:
                self.send(Response(404))
            else:
                self.send(app.admin(method, path[len(ADMIN):], body))
            return
        app.record(method, target, self.headers, body, self.client_address[0])
        rule = app.take_rule(method, path, target)
        if rule and rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule and rule.get("drop"):
            self.drop()
            return
        if rule and rule.get("status") is not None:
            data = (rule.get("body") or "").encode("utf-8") * int(rule.get("repeat", 1))
            resp = Response(int(rule["status"]), data,
                            rule.get("content_type", "application/json; charset=utf-8") if data else None,
                            list((rule.get("headers") or {}).items()))
        else:
            resp = app.route(method, path, query, self.headers, body)
        if resp.status == 401:
            resp.headers.append(("WWW-Authenticate", 'Bearer error="invalid_token"'))
        if rule and rule.get("endless"):
            self.send_endless(resp)
            return
        if rule and rule.get("gzip"):
            resp.body = gzip.compress(resp.body, compresslevel=9)
            resp.headers.append(("Content-Encoding", "gzip"))
        if rule and rule.get("reset") is not None:
            self.send(resp, int(rule["reset"]), reset=True)
            return
        self.send(resp, rule.get("truncate") if rule else None)

    def send_endless(self, resp: Response):
        """The answer's head, then its body over and over in chunks, without end: until the
        client closes the connection."""
        self.send_response(resp.status)
        if resp.ctype:
            self.send_header("Content-Type", resp.ctype)
        self.send_header("Transfer-Encoding", "chunked")
        for k, v in resp.headers:
            self.send_header(k, v)
        self.end_headers()
        piece = (resp.body or b" ") * max(1, 65536 // max(1, len(resp.body)))
        chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True

    def send(self, resp: Response, truncate: int | None = None, reset: bool = False):
        self.send_response(resp.status)
        if resp.ctype:
            self.send_header("Content-Type", resp.ctype)
        self.send_header("Content-Length", str(len(resp.body)))
        for k, v in resp.headers:
            self.send_header(k, v)
        if truncate is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(resp.body if truncate is None else resp.body[:int(truncate)])
        if reset:
            self.reset()
        elif truncate is not None:
            self.drop()

    def reset(self):
        """Aborts the connection with a TCP reset, as a crashing proxy does."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def drop(self):
        """Ends the connection without (the rest of) an answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls: ssl.SSLContext | None = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client that connects and
        # stays silent does not hold up the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="local vault server for kovra's tests")
    p.add_argument("--port", type=int, required=True, help="port, 0 for a free one")
    p.add_argument("--data", required=True, help="JSON data file (created when missing)")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to bind")
    p.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--prefix", default="", help="path prefix of the API, e.g. /vault")
    p.add_argument("--verbose", action="store_true", help="log requests to standard error")
    p.add_argument("--sort-members", action="store_true",
                   help="sort the members of every JSON object sent, as Vaultwarden does")
    a = p.parse_args(argv)
    if a.host not in ("127.0.0.1", "localhost", "::1"):
        p.error("the test server binds loopback addresses only")
    if bool(a.tls_cert) != bool(a.tls_key):
        p.error("--tls-cert and --tls-key go together")

    clock = Clock()
    store = Store(a.data, clock)
    if not os.path.exists(a.data):
        store.save()
    server = Server((a.host, a.port), Handler)
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        server.tls = ctx
    host, port = server.server_address[:2]
    scheme = "https" if a.tls_cert else "http"
    if a.sort_members:
        DEFAULT_KNOBS["sort_members"] = True
    Handler.app = App(store, a.prefix.rstrip("/"), f"{scheme}://{host}:{port}")
    Handler.verbose = a.verbose
    serve(server, lambda: threading.Thread(target=Handler.app.warm, daemon=True).start())
    return 0


def serve(server, ready=None) -> None:
    """Announces "listening HOST:PORT" on standard output (what a parent waits for), then
    serves until SIGTERM or ^C; `ready` runs once the line is out."""
    host, port = server.server_address[:2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening {host}:{port}", flush=True)
    if ready is not None:
        ready()
    try:
        server.serve_forever(poll_interval=0.2)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
