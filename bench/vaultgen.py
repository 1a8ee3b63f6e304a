# SPDX-License-Identifier: MIT
"""Benchmark vaults: one account and N items that look like a real vault shared with a team.

Items are built with the fixture cryptography of tests/server (real type-2 encrypted strings)
and completed with every member the servers send, about 2.4 KB of sync JSON each: logins with
user names, passwords, URIs, one-time-code secrets and password history; secure notes with
several hidden fields; a few cards and identities. Some items carry their own item key, some
sit in the trash, and a few are encrypted under a key the account does not know, so that a
client meets every path it meets on a real vault.

About a third of the items belong to two organizations (the organization share, on unless
turned off): a team whose member sees two of its collections, one of them read-only, and a
household the account owns. Their items are encrypted under the organization's key (or carry
an item key encrypted under it); the organization keys are sealed to the account's RSA key
(type 4), as `profile.organizations` sends them, and the private key is in
`profile.privateKey`.

Whether item i is a login, a note, in the trash, in which organization and so on depends on i
alone, not on the size of the vault, so the 1,000-item vault is built like the first thousand
items of the larger ones and the cost per item can be read off the difference of two sizes.

Encrypting 50,000 items in Python takes a while, so a vault is written once to
bench/out/vault-g<GENERATOR_VERSION>-n<size>[-personal]/ and reused:

- account.json: the account record as the test server holds it (without its items);
- organizations.json: the organizations' records (members and collections; their items are
  in the account's list, so that the answer keeps the generator's order);
- ciphers.json: the "ciphers" list of the sync answer, as JSON text, each item's members in
  the order the test server writes them; ciphers-sorted.json: the same with every object's
  members in sorted order, as Vaultwarden sends them;
- meta.json: the password, counts, and the names and plaintexts the benchmark checks against.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import random
import shutil
import string
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import vaultcrypto as vc  # noqa: E402
import vault_server as vs  # noqa: E402

# Bump whenever the shape or the mix of the generated items changes, so that old caches are
# not taken for new ones.
GENERATOR_VERSION = 2

EMAIL = "bench@example.com"
PASSWORD = "correct horse battery staple"
ITERATIONS = 5000   # the fewest kovra accepts: these runs measure the vault, not the key derivation

SITES = ("github.com", "gitlab.com", "aws.amazon.com", "console.cloud.google.com", "slack.com",
         "atlassian.net", "login.microsoftonline.com", "accounts.google.com", "npmjs.com",
         "hub.docker.com", "pypi.org", "stripe.com", "sentry.io", "datadoghq.com",
         "grafana.net", "cloudflare.com", "digitalocean.com", "heroku.com", "vercel.com",
         "linear.app", "notion.so", "figma.com", "zoom.us", "dropbox.com", "bank.example",
         "mail.example.org", "vpn.corp.example", "jenkins.internal", "gerrit.internal")
PROJECTS = ("payments", "billing", "search", "auth", "gateway", "reports", "ingest", "mailer",
            "scheduler", "ledger", "catalog", "profiles")
STAGES = ("dev", "staging", "prod", "ci")
ENV_KEYS = ("DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "API_KEY", "API_SECRET",
            "REDIS_URL", "SENTRY_DSN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
            "JWT_SIGNING_KEY", "SMTP_PASSWORD", "STRIPE_KEY", "OAUTH_CLIENT_SECRET")
WORDS = ("rotate", "quarterly", "owner", "team", "ticket", "access", "granted", "review",
         "expires", "contact", "backup", "codes", "recovery", "shared", "vault", "on-call",
         "runbook", "primary", "secondary", "region", "eu-west-1", "us-east-2", "legacy")
PW_CHARS = string.ascii_letters + string.digits + "!#$%&*+-./:;=?@^_~"
N_FOLDERS = 12


def _pw(rng: random.Random, lo: int = 14, hi: int = 32) -> str:
    return "".join(rng.choice(PW_CHARS) for _ in range(rng.randint(lo, hi)))


def _token(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(n))


def _sentence(rng: random.Random, words: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(words))


def _b32(rng: random.Random) -> str:
    return "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") for _ in range(32))


# The mix of items, decided by the index alone.
def _kind(i: int, size: int) -> str:
    if i == 0 or i == size - 1:
        return "login"
    if i == size // 2:
        return "note"
    if i % 331 == 17:
        return "foreign"
    roll = random.Random(f"kind:{i}").random()
    if roll < 0.68:
        return "login"
    if roll < 0.93:
        return "note"
    if roll < 0.97:
        return "card"
    return "identity"


def _special(i: int, size: int) -> bool:
    return i in (0, size // 2, size - 1)


def _deleted(i: int, size: int) -> bool:
    return not _special(i, size) and i % 47 == 5


def _item_key(i: int, size: int) -> bool:
    return not _special(i, size) and i % 29 == 3


def _org(i: int, size: int) -> int | None:
    """The index of the organization item i belongs to (in ORGS), or None for a personal item.
    The first, middle and last items stay personal: the benchmark reads them with every
    build, including one that does not read organization items."""
    if _special(i, size) or _kind(i, size) == "foreign":
        return None
    roll = random.Random(f"org:{i}").random()
    return 0 if roll < 1 / 6 else 1 if roll < 1 / 3 else None


# The organizations: name, the account's membership type, and its collections with whether
# the account may only read them. The team's items are in the collections its member sees.
ORGS = (("Platform team", vc.MEMBER_USER, (("infra", False), ("ci", True))),
        ("Household", vc.MEMBER_OWNER, (("shared", False), ("finance", False))))


def make_orgs(account: vc.Account) -> list:
    """The organizations with the account as a confirmed member, its key sealed (type 4)."""
    out = []
    for name, mtype, colls in ORGS:
        org = vc.Organization(name)
        ids = [(org.add_collection(cname), ro) for cname, ro in colls]
        full = mtype in (vc.MEMBER_OWNER, vc.MEMBER_ADMIN)
        org.add_member(account, type=mtype, collections={} if full else
                       {cid: {"readOnly": ro} for cid, ro in ids})
        out.append(org)
    return out


def _org_specs(orgs: list) -> list:
    """What the item builders need of each organization: (id, key, [(collection, readOnly)])."""
    specs = []
    for org, (_, mtype, colls) in zip(orgs, ORGS):
        full = mtype in (vc.MEMBER_OWNER, vc.MEMBER_ADMIN)
        specs.append((org.id, org.key, [(c["id"], ro and not full)
                                        for c, (_, ro) in zip(org.collections, colls)]))
    return specs


def _note_fields(rng: random.Random) -> list:
    keys = rng.sample(ENV_KEYS, rng.randint(3, 8))
    return [(k, _token(rng, rng.randint(16, 48)), vc.FIELD_HIDDEN) for k in keys]


def _build(i: int, size: int, user_key: bytes, folders: list, orgs: list) -> tuple[dict, dict]:
    """Item i and what the benchmark needs to know about it."""
    rng = random.Random(f"item:{i}")
    kind = _kind(i, size)
    folder = rng.choice(folders) if rng.random() < 0.6 else None
    common = {"folder_id": folder, "item_key": _item_key(i, size),
              "deleted": _deleted(i, size)}
    info = {"kind": kind, "live": not common["deleted"] and kind != "foreign", "org": None}
    shared = {}
    o = _org(i, size) if orgs else None
    if o is not None:
        # The organization's key takes the place of the user key; the member sees the item
        # in one of its collections.
        oid, user_key, colls = orgs[o]
        cid, read_only = random.Random(f"collection:{i}").choice(colls)
        shared = {"organizationId": oid, "collectionIds": [cid], "organizationUseTotp": True}
        if read_only:
            # As the servers show an item in the member's read-only collections only.
            shared.update(edit=False, permissions={"delete": False, "restore": False})
        info["org"] = o
    if kind in ("login", "foreign"):
        site = rng.choice(SITES)
        name = f"{site} ({rng.choice(PROJECTS)}) #{i:05d}"
        user = f"{rng.choice(('alice', 'bob', 'ops', 'deploy', 'ci-bot'))}.{i}@example.com"
        password = _pw(rng)
        uris = [f"https://{site}/login"] + [f"https://{rng.choice(PROJECTS)}.{site}/"
                                            for _ in range(rng.randint(0, 2))]
        fields = [("recovery-email", f"sec.{i}@example.net", vc.FIELD_TEXT)] \
            if rng.random() < 0.3 else []
        if rng.random() < 0.25:
            fields.append(("PIN", str(rng.randint(1000, 999999)), vc.FIELD_HIDDEN))
        kw = dict(username=user, password=password, uris=uris,
                  totp=f"otpauth://totp/{site}:{user}?secret={_b32(rng)}&issuer={site}"
                  if rng.random() < 0.35 else None,
                  notes=_sentence(rng, rng.randint(6, 30)) if rng.random() < 0.4 else None,
                  fields=fields, password_history=[_pw(rng) for _ in range(rng.randint(0, 4))],
                  favorite=rng.random() < 0.05, **common)
        if kind == "foreign":
            del kw["item_key"]
            item = vc.foreign_item_key_item(user_key, name, **kw) if i % 2 else \
                vc.foreign_item(name, **kw)
        else:
            item = vc.login_item(user_key, name, **kw)
        info.update(name=name, username=user, password=password, uris=uris,
                    fields=[(f[0], f[1]) for f in fields])
    elif kind == "note":
        name = f"env/{rng.choice(PROJECTS)}/{rng.choice(STAGES)}-{i:05d}"
        fields = _note_fields(rng)
        notes = "\n".join(_sentence(rng, rng.randint(5, 12)) for _ in range(rng.randint(2, 6)))
        item = vc.note_item(user_key, name, notes=notes, fields=fields, **common)
        info.update(name=name, fields=[(f[0], f[1]) for f in fields])
    elif kind == "card":
        name = f"card {rng.choice(('Visa', 'Mastercard', 'Amex'))} {i:05d}"
        item = vc.card_item(user_key, name, number="4" + "".join(rng.choice(string.digits)
                                                                  for _ in range(15)),
                            code=str(rng.randint(100, 999)), notes=_sentence(rng, 8), **common)
        info.update(name=name, fields=[])
    else:
        name = f"identity {rng.choice(('home', 'work', 'travel'))} {i:05d}"
        item = vc.identity_item(user_key, name, values={"phone": f"+1 555 {i:07d}",
                                                        "address1": f"{i} Main Street"},
                                fields=[("passport-renewal", "2031-04-01", vc.FIELD_TEXT)],
                                **common)
        info.update(name=name, fields=[("passport-renewal", "2031-04-01")])
    item.update(shared)
    return vs.complete_cipher(item, vs.Clock()), info


def _chunk(job: tuple) -> tuple[list, list, list]:
    start, stop, size, user_key, folders, orgs = job
    texts, sorted_texts, infos = [], [], []
    for i in range(start, stop):
        item, info = _build(i, size, user_key, folders, orgs)
        texts.append(vs.dumps(item))
        sorted_texts.append(vs.dumps(item, sort=True))
        infos.append(info)
    return texts, sorted_texts, infos


def cache_dir(out_root: str, size: int, org_share: bool = True) -> str:
    tail = "" if org_share else "-personal"
    return os.path.join(out_root, f"vault-g{GENERATOR_VERSION}-n{size}{tail}")


def write_vault(directory: str, account: vc.Account, folders: list, ciphers_text: str,
                meta: dict, sorted_text: str | None = None, orgs: list = ()) -> None:
    """Writes a vault in the layout above, through a temporary directory renamed into place,
    so an interrupted run leaves no half-written cache behind."""
    tmp = directory + f".tmp{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    rec = account.record()
    rec["folders"] = folders
    rec.pop("ciphers", None)
    with open(os.path.join(tmp, "account.json"), "w", encoding="utf-8") as f:
        json.dump(rec, f)
    with open(os.path.join(tmp, "ciphers.json"), "w", encoding="utf-8") as f:
        f.write(ciphers_text)
    with open(os.path.join(tmp, "ciphers-sorted.json"), "w", encoding="utf-8") as f:
        f.write(ciphers_text if sorted_text is None else sorted_text)
    with open(os.path.join(tmp, "organizations.json"), "w", encoding="utf-8") as f:
        json.dump([o.record() for o in orgs], f)
    with open(os.path.join(tmp, "meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f)
    shutil.rmtree(directory, ignore_errors=True)
    os.replace(tmp, directory)


def generate(size: int, directory: str, jobs: int | None = None, log=print,
             org_share: bool = True) -> None:
    account = vc.register(EMAIL, PASSWORD, iterations=ITERATIONS)
    folders = [vc.folder(account.user_key, f"{p}", id=None) for p in PROJECTS[:N_FOLDERS]]
    folder_ids = [f["id"] for f in folders]
    orgs = make_orgs(account) if org_share else []
    specs = _org_specs(orgs)
    jobs = jobs or os.cpu_count() or 1
    step = max(200, -(-size // (jobs * 4)))
    work = [(s, min(s + step, size), size, account.user_key, folder_ids, specs)
            for s in range(0, size, step)]
    texts, sorted_texts, infos = [], [], []
    if len(work) > 1 and jobs > 1:
        with multiprocessing.get_context("fork").Pool(min(jobs, len(work))) as pool:
            for t, st, inf in pool.imap(_chunk, work):
                texts += t
                sorted_texts += st
                infos += inf
    else:
        for w in work:
            t, st, inf = _chunk(w)
            texts += t
            sorted_texts += st
            infos += inf
    ciphers_text = "[" + ",".join(texts) + "]"
    live = [n for n, inf in enumerate(infos) if inf["live"]]
    meta = {
        "generator": GENERATOR_VERSION, "size": size, "email": EMAIL, "password": PASSWORD,
        "iterations": ITERATIONS,
        "live_names": [infos[n]["name"] for n in live],
        # What a client that leaves organization items out lists.
        "personal_live_names": [infos[n]["name"] for n in live if infos[n]["org"] is None],
        "orgs": [{"name": name, "items": sum(inf["org"] == k for inf in infos),
                  "live": sum(infos[n]["org"] == k for n in live)}
                 for k, (name, _, _) in enumerate(ORGS[:len(orgs)])],
        "counts": {
            "items": size, "live": len(live),
            "trash": sum(_deleted(i, size) for i in range(size)),
            "foreign": sum(inf["kind"] == "foreign" for inf in infos),
            "item_keys": sum(_item_key(i, size) and infos[i]["kind"] != "foreign"
                             for i in range(size)),
            "org": sum(inf["org"] is not None for inf in infos),
            "org_live": sum(infos[n]["org"] is not None for n in live),
            **{k: sum(inf["kind"] == k for inf in infos)
               for k in ("login", "note", "card", "identity")},
        },
        "ciphers_bytes": len(ciphers_text.encode("utf-8")),
        "first": infos[0], "middle": infos[size // 2], "last": infos[size - 1],
    }
    write_vault(directory, account, folders, ciphers_text, meta,
                "[" + ",".join(sorted_texts) + "]", orgs)


def ensure(size: int, out_root: str, jobs: int | None = None, log=print,
           org_share: bool = True) -> str:
    """The cached vault of `size` items, generated first when missing."""
    d = cache_dir(out_root, size, org_share)
    if not os.path.exists(os.path.join(d, "meta.json")):
        log(f"generating a vault of {size:,} items in {d} ...")
        generate(size, d, jobs, log, org_share)
    return d


def load_meta(directory: str) -> dict:
    with open(os.path.join(directory, "meta.json"), encoding="utf-8") as f:
        return json.load(f)


if __name__ == "__main__":
    import argparse
    p = argparse.ArgumentParser(description="generate (or find) a cached benchmark vault")
    p.add_argument("size", type=int)
    p.add_argument("--out", default=os.path.join(HERE, "out"))
    p.add_argument("--no-org-share", action="store_true", help="personal items only")
    a = p.parse_args()
    print(ensure(a.size, a.out, org_share=not a.no_org_share))
