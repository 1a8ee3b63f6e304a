# SPDX-License-Identifier: MIT
"""Fixture cryptography for the local vault server and the end-to-end tests.

Written from the public formats of Bitwarden-style vaults, independently of kovra's own code,
so that a test which decrypts what kovra stored (or which feeds kovra items built here) checks
kovra against the format and not against itself:

- master key: PBKDF2-HMAC-SHA256(password, salt = trimmed lower-cased e-mail, iterations, 32),
  or Argon2id with salt = SHA-256 of that e-mail, memory = kdfMemory MiB, passes and lanes;
- master password hash: base64 of PBKDF2-HMAC-SHA256(master key, salt = password, 1, 32);
- stretched key: HKDF-Expand(master key, "enc", 32) || HKDF-Expand(master key, "mac", 32);
- encrypted strings of type 2, "2.iv|ct|mac": AES-256-CBC with PKCS#7 padding under the first
  half of a 64-byte key, HMAC-SHA256 over iv || ct under the second half;
- attachment files: the byte 2, a 16-byte IV, HMAC-SHA256 over iv || ct, then the AES-256-CBC
  ciphertext (PKCS#7) under the attachment's own 64-byte key, itself an encrypted string under
  the item's key (or, for older attachments without a key, under the item's key directly);
- one-time codes: RFC 6238 with HMAC-SHA1, 30-second steps, 6 digits;
- the account's RSA-2048 key pair: the private key as PKCS#8 DER encrypted under the user key
  (type 2), and organization keys (64 bytes) sealed to the public key as "4." + base64 of
  RSA-OAEP with SHA-1 and MGF1-SHA-1, or "3." with SHA-256.

The AES and Argon2 libraries are imported on first use, so that the server, which needs only
the one-time codes, starts quickly.
"""

from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import hmac
import secrets
import struct
import time
import uuid
from dataclasses import dataclass, field
from typing import Iterable, Sequence

# The characters that Unicode gives the White_Space property; str.strip() would also remove
# the information separators U+001C..U+001F, which are not white space.
_WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200B)) + \
    "\u2028\u2029\u202f\u205f\u3000"

KDF_PBKDF2 = 0
KDF_ARGON2ID = 1


def b64e(b: bytes) -> str:
    return base64.b64encode(b).decode("ascii")


def b64d(s: str) -> bytes:
    return base64.b64decode(s.encode("ascii"), validate=True)


def now_iso(t: float | None = None) -> str:
    """A UTC time as the servers write it: ISO 8601 with microseconds and "Z"."""
    d = _dt.datetime.fromtimestamp(time.time() if t is None else t, _dt.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def new_id() -> str:
    return str(uuid.uuid4())


# ---------------------------------------------------------------------------------------------
# Key derivation


def normalize_email(email: str) -> str:
    """The e-mail address as the key derivation sees it: trimmed, each character lower-cased
    by its simple (one-to-one) mapping. Lower-casing character by character keeps a final
    sigma as a plain sigma and maps U+0130 to a single "i", as the simple mapping does."""
    s = email.strip(_WHITE_SPACE)
    return "".join("i" if c == "\u0130" else c.lower() for c in s)


def derive_master_key(password: str, email: str, kdf: int = KDF_PBKDF2, iterations: int = 600000,
                      memory: int | None = None, parallelism: int | None = None) -> bytes:
    """The 32-byte master key. For Argon2id `memory` is in MiB, as the servers announce it."""
    salt = normalize_email(email).encode("utf-8")
    pw = password.encode("utf-8")
    if kdf == KDF_ARGON2ID:
        from argon2.low_level import Type, hash_secret_raw
        return hash_secret_raw(secret=pw, salt=hashlib.sha256(salt).digest(), time_cost=iterations,
                               memory_cost=int(memory) * 1024, parallelism=int(parallelism),
                               hash_len=32, type=Type.ID, version=19)
    return hashlib.pbkdf2_hmac("sha256", pw, salt, iterations, 32)


def master_password_hash(master_key: bytes, password: str) -> str:
    return b64e(hashlib.pbkdf2_hmac("sha256", master_key, password.encode("utf-8"), 1, 32))


def hkdf_expand(prk: bytes, info: bytes, length: int) -> bytes:
    out, t, counter = b"", b"", 0
    while len(out) < length:
        counter += 1
        t = hmac.new(prk, t + info + bytes([counter]), hashlib.sha256).digest()
        out += t
    return out[:length]


def stretch_key(master_key: bytes) -> bytes:
    return hkdf_expand(master_key, b"enc", 32) + hkdf_expand(master_key, b"mac", 32)


# ---------------------------------------------------------------------------------------------
# Encrypted strings


def new_key() -> bytes:
    """A fresh 64-byte symmetric key (user key or item key)."""
    return secrets.token_bytes(64)


def _aes(key32: bytes, iv: bytes):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    return Cipher(algorithms.AES(key32), modes.CBC(iv))


def enc(key64: bytes, plaintext: bytes | str, iv: bytes | None = None) -> str:
    """A type-2 encrypted string of `plaintext` under `key64`."""
    if len(key64) != 64:
        raise ValueError("symmetric key must be 64 bytes")
    pt = plaintext.encode("utf-8") if isinstance(plaintext, str) else plaintext
    iv = secrets.token_bytes(16) if iv is None else iv
    n = 16 - len(pt) % 16
    e = _aes(key64[:32], iv).encryptor()
    ct = e.update(pt + bytes([n]) * n) + e.finalize()
    mac = hmac.new(key64[32:], iv + ct, hashlib.sha256).digest()
    return f"2.{b64e(iv)}|{b64e(ct)}|{b64e(mac)}"


class DecryptError(ValueError):
    pass


def dec(key64: bytes, s: str) -> bytes:
    """Verifies and decrypts an encrypted string of type 2 (or 1); raises DecryptError."""
    if len(key64) != 64:
        raise DecryptError("symmetric key must be 64 bytes")
    head, dot, body = s.partition(".")
    if not dot or head not in ("1", "2"):
        raise DecryptError(f"unsupported encrypted string: {s[:20]!r}")
    parts = body.split("|")
    if len(parts) != 3:
        raise DecryptError("encstring needs iv|ct|mac")
    iv, ct, mac = (b64d(p) for p in parts)
    want = hmac.new(key64[32:], iv + ct, hashlib.sha256).digest()
    if not hmac.compare_digest(want, mac):
        raise DecryptError("mac mismatch")
    if not ct or len(ct) % 16 or len(iv) != 16:
        raise DecryptError("ciphertext not block aligned")
    d = _aes(key64[:32], iv).decryptor()
    pt = d.update(ct) + d.finalize()
    n = pt[-1]
    if n == 0 or n > 16:
        raise DecryptError("bad padding")
    return pt[:-n]


def dec_str(key64: bytes, s: str | None) -> str | None:
    """None stays None and "" stays ""; anything else is decrypted as UTF-8 text."""
    if s is None or s == "":
        return s
    return dec(key64, s).decode("utf-8")


def opt_enc(key64: bytes, s: str | None) -> str | None:
    """None stays None and "" stays "", as the clients send empty values."""
    if s is None or s == "":
        return s
    return enc(key64, s)


# ---------------------------------------------------------------------------------------------
# One-time codes


def _hotp_value(secret_b32: str, at: float | None, step: int, algorithm: str) -> int:
    s = secret_b32.replace(" ", "").replace("-", "").upper()
    s += "=" * (-len(s) % 8)
    key = base64.b32decode(s)
    counter = int(time.time() if at is None else at) // step
    d = hmac.new(key, struct.pack(">Q", counter), getattr(hashlib, algorithm.lower())).digest()
    off = d[-1] & 0x0F
    return struct.unpack(">I", d[off:off + 4])[0] & 0x7FFFFFFF


def totp(secret_b32: str, at: float | None = None, digits: int = 6, step: int = 30,
         algorithm: str = "sha1") -> str:
    """RFC 6238 with HMAC-`algorithm` (sha1, sha256 or sha512)."""
    return str(_hotp_value(secret_b32, at, step, algorithm) % 10 ** digits).zfill(digits)


STEAM_ALPHABET = "23456789BCDFGHJKMNPQRTVWXY"


def steam_code(secret_b32: str, at: float | None = None) -> str:
    """A Steam Guard code: the HMAC-SHA-1 value of the 30-second step, written as five
    characters of the Steam alphabet, least significant first."""
    v = _hotp_value(secret_b32, at, 30, "sha1")
    out = ""
    for _ in range(5):
        out += STEAM_ALPHABET[v % len(STEAM_ALPHABET)]
        v //= len(STEAM_ALPHABET)
    return out


def new_totp_secret() -> str:
    return base64.b32encode(secrets.token_bytes(20)).decode("ascii").rstrip("=")


# ---------------------------------------------------------------------------------------------
# Accounts


@dataclass
class Account:
    """A registered account with every key the client would derive, plus its server record."""
    email: str
    password: str
    kdf: int
    iterations: int
    memory: int | None
    parallelism: int | None
    master_key: bytes
    stretched_key: bytes
    user_key: bytes
    password_hash: str
    encrypted_user_key: str
    totp_secret: str | None = None
    name: str | None = None
    id: str = field(default_factory=new_id)
    private_key: str | None = None
    rsa_key: bytes | None = None  # the private key in PKCS#8 DER
    email_two_factor: bool = False  # codes sent by e-mail as a second factor (provider 1)
    # The secret of the personal API key, whose client id is "user." and the account's id.
    api_key: str = field(default_factory=lambda: secrets.token_urlsafe(22)[:30])

    @property
    def client_id(self) -> str:
        return "user." + self.id

    @property
    def public_key(self) -> str | None:
        """The public key as the servers hold it: base64 of its SubjectPublicKeyInfo DER."""
        return b64e(rsa_public_der(self.rsa_key)) if self.rsa_key else None

    def record(self) -> dict:
        """The account as the server's data file holds it (no plaintext password)."""
        return {
            "id": self.id,
            "email": self.email,
            "name": self.name,
            "kdf": self.kdf,
            "kdfIterations": self.iterations,
            "kdfMemory": self.memory,
            "kdfParallelism": self.parallelism,
            "masterPasswordHash": self.password_hash,
            "key": self.encrypted_user_key,
            "privateKey": self.private_key,
            "publicKey": self.public_key,
            "totpSecret": self.totp_secret,
            "emailTwoFactor": self.email_two_factor,
            "apiKey": self.api_key,
            "securityStamp": new_id(),
            "creationDate": now_iso(),
            "folders": [],
            "ciphers": [],
        }


def register(email: str, password: str, *, kdf: int = KDF_PBKDF2, iterations: int = 5000,
             memory: int | None = None, parallelism: int | None = None,
             totp_secret: str | None = None, name: str | None = None,
             user_key: bytes | None = None, rsa_key: bytes | None = None,
             email_two_factor: bool = False) -> Account:
    """Creates an account as a client's registration would: derives the keys, draws a user
    key and encrypts it under the stretched key, and gives the account an RSA key pair
    (`rsa_key`, PKCS#8 DER, else the next fixed pair, see next_rsa_key) whose private key is
    encrypted under the user key. Argon2id takes `memory` in MiB."""
    if kdf == KDF_ARGON2ID:
        memory = 16 if memory is None else memory
        parallelism = 1 if parallelism is None else parallelism
    else:
        memory = parallelism = None
    mk = derive_master_key(password, email, kdf, iterations, memory, parallelism)
    sk = stretch_key(mk)
    uk = new_key() if user_key is None else user_key
    rsa_der = next_rsa_key() if rsa_key is None else rsa_key
    return Account(email=email, password=password, kdf=kdf, iterations=iterations, memory=memory,
                   parallelism=parallelism, master_key=mk, stretched_key=sk, user_key=uk,
                   password_hash=master_password_hash(mk, password),
                   encrypted_user_key=enc(sk, uk), totp_secret=totp_secret,
                   email_two_factor=email_two_factor,
                   name=name if name is not None else email.split("@")[0],
                   private_key=enc(uk, rsa_der), rsa_key=rsa_der)


# ---------------------------------------------------------------------------------------------
# RSA key pairs and sealed keys

_RSA_POOL: list | None = None
_rsa_turn = 0


def new_rsa_key() -> bytes:
    """A fresh RSA-2048 private key in PKCS#8 DER (about half a second)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


def next_rsa_key() -> bytes:
    """The next of eight fixed RSA-2048 private keys (rsa_keys.json), in turn: accounts made one
    after the other get different pairs, and registering costs no key generation."""
    global _RSA_POOL, _rsa_turn
    if _RSA_POOL is None:
        import json
        import os
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "rsa_keys.json")) as f:
            _RSA_POOL = [b64d(k) for k in json.load(f)["keys"]]
    der = _RSA_POOL[_rsa_turn % len(_RSA_POOL)]
    _rsa_turn += 1
    return der


def _rsa_private(der: bytes):
    from cryptography.hazmat.primitives import serialization
    return serialization.load_der_private_key(der, password=None)


def rsa_public_der(private_der: bytes) -> bytes:
    from cryptography.hazmat.primitives import serialization
    return _rsa_private(private_der).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def _oaep(enc_type: int):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    h = {4: hashes.SHA1, 3: hashes.SHA256}[enc_type]()
    return padding.OAEP(mgf=padding.MGF1(algorithm=h), algorithm=h, label=None)


def seal(public_der: bytes, key: bytes, enc_type: int = 4) -> str:
    """`key` sealed to an RSA public key (SubjectPublicKeyInfo DER): type 4 is RSA-OAEP with
    SHA-1, type 3 with SHA-256."""
    from cryptography.hazmat.primitives import serialization
    pub = serialization.load_der_public_key(public_der)
    return f"{enc_type}.{b64e(pub.encrypt(key, _oaep(enc_type)))}"


def unseal(private_der: bytes, s: str) -> bytes:
    """Opens a key sealed with `seal`; raises DecryptError."""
    head, dot, body = s.partition(".")
    if not dot or head not in ("3", "4"):
        raise DecryptError(f"unsupported sealed key: {s[:20]!r}")
    try:
        return _rsa_private(private_der).decrypt(b64d(body), _oaep(int(head)))
    except ValueError as e:
        raise DecryptError(f"rsa: {e}") from None


def account_rsa_key(account_user_key: bytes, private_key: str) -> bytes:
    """The PKCS#8 DER of a profile's "privateKey", decrypted under the user key."""
    return dec(account_user_key, private_key)


# ---------------------------------------------------------------------------------------------
# Organizations
#
# An organization has its own 64-byte key, which the server never sees in the clear: each
# member's record holds it sealed to that member's public key. Collection names are encrypted
# under the organization key. Member types and statuses are the servers' numbers.

MEMBER_OWNER, MEMBER_ADMIN, MEMBER_USER, MEMBER_MANAGER = 0, 1, 2, 3
STATUS_INVITED, STATUS_ACCEPTED, STATUS_CONFIRMED = 0, 1, 2


@dataclass
class Organization:
    name: str
    key: bytes = field(default_factory=lambda: new_key())
    id: str = field(default_factory=new_id)
    collections: list = field(default_factory=list)
    members: list = field(default_factory=list)
    ciphers: list = field(default_factory=list)

    def add_collection(self, name: str, id: str | None = None) -> str:
        c = {"id": id or new_id(), "name": enc(self.key, name), "externalId": None}
        self.collections.append(c)
        return c["id"]

    def add_member(self, account: Account, *, type: int = MEMBER_USER, access_all: bool = False,
                   collections: dict | Iterable = (), status: int = STATUS_CONFIRMED,
                   enc_type: int = 4, sealed_key: str | None = None) -> dict:
        """Makes `account` a member. `collections` maps collection ids to their flags
        ({"readOnly", "hidePasswords", "manage"}, each False when left out), or lists ids
        with no flags set. `sealed_key` replaces the organization key sealed to the account
        (e.g. a corrupt one)."""
        if not isinstance(collections, dict):
            collections = {c: {} for c in collections}
        m = {"id": new_id(), "userId": account.id, "email": account.email, "type": type,
             "status": status, "accessAll": access_all,
             "key": sealed_key if sealed_key is not None else
             seal(rsa_public_der(account.rsa_key), self.key, enc_type),
             "collections": [{"id": cid, "readOnly": bool(f.get("readOnly")),
                              "hidePasswords": bool(f.get("hidePasswords")),
                              "manage": bool(f.get("manage"))} for cid, f in collections.items()]}
        self.members.append(m)
        return m

    def record(self) -> dict:
        """The organization as the server's data file holds it."""
        return {"id": self.id, "name": self.name, "collections": self.collections,
                "members": self.members, "ciphers": self.ciphers}


# ---------------------------------------------------------------------------------------------
# Items
#
# The builders return items in the shape the server stores and sends them in the sync answer
# (camelCase members); the server fills in whatever is left out (dates, permissions, ...).
# Every string is encrypted under the user key, or under a fresh item key when `item_key` is
# set (True draws one; bytes give it), whose encrypted form goes into "key". An organization's
# item is built the same way with the organization's key in place of the user key, its id as
# `organization_id` and its `collection_ids`.

FIELD_TEXT, FIELD_HIDDEN, FIELD_BOOLEAN, FIELD_LINKED = 0, 1, 2, 3
TYPE_LOGIN, TYPE_NOTE, TYPE_CARD, TYPE_IDENTITY, TYPE_SSHKEY = 1, 2, 3, 4, 5


def _keys(user_key: bytes, item_key: bool | bytes | None) -> tuple[bytes, str | None]:
    if not item_key:
        return user_key, None
    k = new_key() if item_key is True else item_key
    return k, enc(user_key, k)


def _fields(k: bytes, fields: Iterable) -> list | None:
    out = []
    for f in fields:
        if isinstance(f, dict):
            name, value, ftype = f.get("name"), f.get("value"), f.get("type", FIELD_HIDDEN)
        else:
            name, value = f[0], f[1]
            ftype = f[2] if len(f) > 2 else FIELD_HIDDEN
        out.append({"type": ftype, "name": opt_enc(k, name), "value": opt_enc(k, value),
                    "linkedId": None})
    return out or None


def _base(user_key: bytes, ctype: int, name: str | None, notes: str | None, fields: Iterable,
          folder_id: str | None, item_key, deleted: bool | str, favorite: bool, reprompt: int,
          id: str | None, organization_id: str | None,
          collection_ids: Sequence[str] | None = None) -> tuple[dict, bytes]:
    k, ek = _keys(user_key, item_key)
    t = now_iso()
    item = {
        "id": id or new_id(),
        "organizationId": organization_id,
        "folderId": folder_id,
        "type": ctype,
        "name": opt_enc(k, name),
        "notes": opt_enc(k, notes),
        "fields": _fields(k, fields),
        "login": None, "secureNote": None, "card": None, "identity": None, "sshKey": None,
        "favorite": favorite,
        "reprompt": reprompt,
        "key": ek,
        "passwordHistory": None,
        "revisionDate": t,
        "creationDate": t,
        "deletedDate": (deleted if isinstance(deleted, str) else t) if deleted else None,
    }
    if collection_ids is not None:
        item["collectionIds"] = list(collection_ids)
    return item, k


def login_item(user_key: bytes, name: str, *, username: str | None = None,
               password: str | None = None, uris: Sequence[str] = (), totp: str | None = None,
               notes: str | None = None, fields: Iterable = (), folder_id: str | None = None,
               password_history: Sequence[str] = (), fido2: bool = False,
               item_key: bool | bytes | None = None, deleted: bool | str = False,
               favorite: bool = False, reprompt: int = 0, id: str | None = None,
               organization_id: str | None = None,
               collection_ids: Sequence[str] | None = None) -> dict:
    item, k = _base(user_key, TYPE_LOGIN, name, notes, fields, folder_id, item_key, deleted,
                    favorite, reprompt, id, organization_id, collection_ids)
    t = item["revisionDate"]
    creds = None
    if fido2:
        creds = [{
            "credentialId": enc(k, new_id()), "keyType": enc(k, "public-key"),
            "keyAlgorithm": enc(k, "ECDSA"), "keyCurve": enc(k, "P-256"),
            "keyValue": enc(k, b64e(secrets.token_bytes(138))), "rpId": enc(k, "example.com"),
            "rpName": enc(k, "Example"), "userHandle": enc(k, b64e(secrets.token_bytes(16))),
            "userName": enc(k, username or "user"), "userDisplayName": enc(k, username or "User"),
            "counter": enc(k, "0"), "discoverable": enc(k, "true"), "creationDate": t,
        }]
    item["login"] = {
        "uris": [{"uri": opt_enc(k, u), "uriChecksum": enc(k, b64e(hashlib.sha256(u.encode()).digest())),
                  "match": None} for u in uris] or None,
        "username": opt_enc(k, username),
        "password": opt_enc(k, password),
        "totp": opt_enc(k, totp),
        "passwordRevisionDate": t if password_history else None,
        "autofillOnPageLoad": None,
        "fido2Credentials": creds,
    }
    if password_history:
        item["passwordHistory"] = [{"password": enc(k, p), "lastUsedDate": t} for p in password_history]
    return item


def note_item(user_key: bytes, name: str, *, notes: str | None = None, fields: Iterable = (),
              folder_id: str | None = None, item_key: bool | bytes | None = None,
              deleted: bool | str = False, favorite: bool = False, reprompt: int = 0,
              id: str | None = None, organization_id: str | None = None,
              collection_ids: Sequence[str] | None = None) -> dict:
    item, _ = _base(user_key, TYPE_NOTE, name, notes, fields, folder_id, item_key, deleted,
                    favorite, reprompt, id, organization_id, collection_ids)
    item["secureNote"] = {"type": 0}
    return item


def card_item(user_key: bytes, name: str, *, cardholder: str = "Alice Example",
              brand: str = "Visa", number: str = "4111111111111111", exp_month: str = "12",
              exp_year: str = "2030", code: str = "123", notes: str | None = None,
              fields: Iterable = (), folder_id: str | None = None,
              item_key: bool | bytes | None = None, deleted: bool | str = False,
              id: str | None = None) -> dict:
    item, k = _base(user_key, TYPE_CARD, name, notes, fields, folder_id, item_key, deleted,
                    False, 0, id, None)
    item["card"] = {"cardholderName": enc(k, cardholder), "brand": enc(k, brand),
                    "number": enc(k, number), "expMonth": enc(k, exp_month),
                    "expYear": enc(k, exp_year), "code": enc(k, code)}
    return item


IDENTITY_MEMBERS = ("title", "firstName", "middleName", "lastName", "address1", "address2",
                    "address3", "city", "state", "postalCode", "country", "company", "email",
                    "phone", "ssn", "username", "passportNumber", "licenseNumber")


def identity_item(user_key: bytes, name: str, *, values: dict | None = None,
                  notes: str | None = None, fields: Iterable = (), folder_id: str | None = None,
                  item_key: bool | bytes | None = None, deleted: bool | str = False,
                  id: str | None = None) -> dict:
    item, k = _base(user_key, TYPE_IDENTITY, name, notes, fields, folder_id, item_key, deleted,
                    False, 0, id, None)
    v = {"title": "Ms", "firstName": "Alice", "lastName": "Example", "email": "alice@example.com",
         "city": "Springfield", "country": "US"}
    v.update(values or {})
    item["identity"] = {m: opt_enc(k, v.get(m)) for m in IDENTITY_MEMBERS}
    return item


SSH_PRIVATE_KEY = ("-----BEGIN OPENSSH PRIVATE KEY-----\n"
                   "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                   "-----END OPENSSH PRIVATE KEY-----\n")
SSH_PUBLIC_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHx0ZXN0a2V5 deploy@example"
SSH_FINGERPRINT = "SHA256:n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg"


def ssh_item(user_key: bytes, name: str, *, private_key: str = SSH_PRIVATE_KEY,
             public_key: str = SSH_PUBLIC_KEY, fingerprint: str = SSH_FINGERPRINT,
             notes: str | None = None, fields: Iterable = (), folder_id: str | None = None,
             item_key: bool | bytes | None = None, deleted: bool | str = False,
             id: str | None = None, organization_id: str | None = None,
             collection_ids: Sequence[str] | None = None) -> dict:
    item, k = _base(user_key, TYPE_SSHKEY, name, notes, fields, folder_id, item_key, deleted,
                    False, 0, id, organization_id, collection_ids)
    item["sshKey"] = {"privateKey": enc(k, private_key), "publicKey": enc(k, public_key),
                      "keyFingerprint": enc(k, fingerprint)}
    return item


def foreign_item(name: str = "foreign", **kw) -> dict:
    """A login item encrypted under a key the account does not know, e.g. another user's."""
    return login_item(new_key(), name, **kw)


def foreign_item_key_item(user_key: bytes, name: str = "foreign-key", **kw) -> dict:
    """An item whose strings are under an item key that is itself under a foreign key."""
    item = login_item(user_key, name, item_key=True, **kw)
    item["key"] = enc(new_key(), new_key())
    return item


def folder(user_key: bytes, name: str, id: str | None = None) -> dict:
    return {"id": id or new_id(), "name": enc(user_key, name), "revisionDate": now_iso()}


# ---------------------------------------------------------------------------------------------
# Attachments


def new_attachment_id() -> str:
    """An attachment id as Vaultwarden makes them: 20 lower-case hex digits."""
    return secrets.token_hex(10)


def enc_file(key64: bytes, data: bytes, iv: bytes | None = None) -> bytes:
    """An attachment file of `data` under `key64`: 2, IV, tag over IV and ciphertext, ciphertext."""
    if len(key64) != 64:
        raise ValueError("symmetric key must be 64 bytes")
    iv = secrets.token_bytes(16) if iv is None else iv
    n = 16 - len(data) % 16
    e = _aes(key64[:32], iv).encryptor()
    ct = e.update(data + bytes([n]) * n) + e.finalize()
    return b"\x02" + iv + hmac.new(key64[32:], iv + ct, hashlib.sha256).digest() + ct


def dec_file(key64: bytes, blob: bytes) -> bytes:
    """Verifies and decrypts an attachment file; raises DecryptError."""
    if len(blob) < 65 or blob[0] != 2 or (len(blob) - 49) % 16:
        raise DecryptError("not an attachment file")
    iv, tag, ct = blob[1:17], blob[17:49], blob[49:]
    if not hmac.compare_digest(hmac.new(key64[32:], iv + ct, hashlib.sha256).digest(), tag):
        raise DecryptError("mac mismatch")
    d = _aes(key64[:32], iv).decryptor()
    pt = d.update(ct) + d.finalize()
    if not 1 <= pt[-1] <= 16:
        raise DecryptError("bad padding")
    return pt[:-pt[-1]]


def attachment(item_key: bytes, file_name: str, data: bytes, *, own_key: bool | bytes = True,
               id: str | None = None) -> tuple[dict, bytes]:
    """An attachment of an item whose strings are under `item_key` (its item key, or the user
    or organization key): the record as the servers store it ("id", "fileName", "key", "size"
    of the file) and the file. With `own_key` (True draws one; bytes give it) the file is under
    a key of its own, encrypted under `item_key`; without, under `item_key` itself."""
    if own_key:
        k = new_key() if own_key is True else own_key
        ek = enc(item_key, k)
    else:
        k, ek = item_key, None
    blob = enc_file(k, data)
    return {"id": id or new_attachment_id(), "fileName": enc(item_key, file_name), "key": ek,
            "size": str(len(blob))}, blob


# ---------------------------------------------------------------------------------------------
# Reading back


def _ci(d: dict, name: str):
    """Member `name` of a server object, matched exactly or else without regard to case."""
    if name in d:
        return d[name]
    low = name.lower()
    for k, v in d.items():
        if k.lower() == low:
            return v
    return None


def item_key_for(user_key: bytes, item: dict) -> bytes:
    ek = _ci(item, "key")
    return dec(user_key, ek) if ek else user_key


def decrypt_item(user_key: bytes, item: dict) -> dict:
    """The plaintext of a stored or synced item; raises DecryptError when it does not decrypt.

    The result keeps the item's clear members ("id", "type", "folderId", "deletedDate",
    "favorite", "reprompt", "organizationId") and adds "hasItemKey"; encrypted members come
    back as text, and the type block as a dict of decrypted texts."""
    k = item_key_for(user_key, item)
    out = {m: _ci(item, m) for m in ("id", "type", "folderId", "organizationId", "deletedDate",
                                     "favorite", "reprompt", "revisionDate")}
    out["hasItemKey"] = bool(_ci(item, "key"))
    out["name"] = dec_str(k, _ci(item, "name"))
    out["notes"] = dec_str(k, _ci(item, "notes"))
    fields = _ci(item, "fields")
    out["fields"] = None if fields is None else [
        {"type": _ci(f, "type"), "name": dec_str(k, _ci(f, "name")),
         "value": dec_str(k, _ci(f, "value"))} for f in fields]
    login = _ci(item, "login")
    if login is None:
        out["login"] = None
    else:
        uris = _ci(login, "uris")
        out["login"] = {
            "username": dec_str(k, _ci(login, "username")),
            "password": dec_str(k, _ci(login, "password")),
            "totp": dec_str(k, _ci(login, "totp")),
            "uris": None if uris is None else [dec_str(k, _ci(u, "uri")) for u in uris],
        }
    for block in ("card", "identity"):
        b = _ci(item, block)
        out[block] = None if b is None else {m: dec_str(k, v) for m, v in b.items()}
    out["secureNote"] = _ci(item, "secureNote")
    hist = _ci(item, "passwordHistory")
    out["passwordHistory"] = None if hist is None else [dec_str(k, _ci(h, "password")) for h in hist]
    return out


def fields_dict(plain: dict) -> dict:
    """name -> value of a decrypted item's custom fields (the first of a name wins)."""
    d: dict = {}
    for f in plain.get("fields") or ():
        d.setdefault(f["name"], f["value"])
    return d

