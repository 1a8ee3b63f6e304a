# SPDX-License-Identifier: MIT
"""Starting, steering and reading the local vault server from Python.

`VaultServer` runs tests/server/vault_server.py as a child process on a free port and wraps
its admin interface (/__test__/...) and plain HTTP requests to it; the end-to-end fixtures,
the benchmark and the demo's seeding all go through it. Run as a program it writes a data
file with one account:

    harness.py seed --out FILE --email E --password P [--iterations N] [--demo]
"""

from __future__ import annotations

import argparse
import datetime as dt
import ipaddress
import json
import os
import select
import ssl
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vaultcrypto as vc  # noqa: E402

SERVER_SCRIPT = os.path.join(HERE, "vault_server.py")
PYTHON = "/usr/bin/python3"


@dataclass
class Answer:
    status: int
    headers: dict  # lower-cased names
    body: bytes

    def json(self):
        return json.loads(self.body)

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")


def write_data(path: str, accounts, organizations=()) -> None:
    """A data file holding `accounts` (vaultcrypto.Account or record dicts) and
    `organizations` (vaultcrypto.Organization or record dicts)."""
    recs = [a.record() if isinstance(a, vc.Account) else a for a in accounts]
    data = {"version": 1, "accounts": recs}
    if organizations:
        data["organizations"] = [o.record() if isinstance(o, vc.Organization) else o
                                 for o in organizations]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f)


def make_tls_cert(directory: str) -> tuple[str, str]:
    """A self-signed certificate for 127.0.0.1 and localhost; returns (cert, key) paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = dt.datetime.now(dt.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - dt.timedelta(minutes=5))
            .not_valid_after(now + dt.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def spawn_server(cmd: list, log, timeout: float, what: str) -> tuple[subprocess.Popen, int]:
    """Starts a server script that announces "listening HOST:PORT" on its standard output
    (vault_server.serve does) and returns the process and its port; its standard error goes
    to the open file `log`."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline().decode() if ready else ""
    if not line.startswith("listening "):
        stop_server(proc, 5)
        raise RuntimeError(f"{what} did not start: {line!r}; see {log.name}")
    return proc, int(line.rsplit(":", 1)[1])


def stop_server(proc: subprocess.Popen, grace: float) -> None:
    """Asks the server to end, kills it after `grace` seconds, and reaps it."""
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


class VaultServer:
    """One server process and the accounts registered on it.

    Items and folders are added through the admin interface, so they can be added while the
    server runs (after kovra has logged in, say). Account arguments default to the first
    account given or added."""

    def __init__(self, data_path: str, accounts=(), *, tls: tuple[str, str] | None = None,
                 prefix: str = "", stderr_path: str | None = None, organizations=(),
                 sort_members: bool = False):
        self.data_path, self.tls, self.prefix = data_path, tls, prefix
        self.sort_members = sort_members
        self.stderr_path = stderr_path or data_path + ".stderr"
        self.accounts: list[vc.Account] = list(accounts)
        self.organizations: list[vc.Organization] = list(organizations)
        self.proc: subprocess.Popen | None = None
        self.port = 0
        if self.accounts or not os.path.exists(data_path):
            write_data(data_path, self.accounts, self.organizations)
        self._ssl = ssl.create_default_context(cafile=tls[0]) if tls else None
        # No proxy from the environment may stand between the tests and 127.0.0.1.
        handlers = [urllib.request.ProxyHandler({})]
        if self._ssl:
            handlers.append(urllib.request.HTTPSHandler(context=self._ssl))
        self._opener = urllib.request.build_opener(*handlers)

    @property
    def account(self) -> vc.Account:
        """The first account: the one every helper uses when no account is given."""
        return self.accounts[0]

    # -- process ------------------------------------------------------------------------------

    def start(self, timeout: float = 10.0) -> "VaultServer":
        cmd = [PYTHON, SERVER_SCRIPT, "--port", "0", "--data", self.data_path]
        if self.tls:
            cmd += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        if self.prefix:
            cmd += ["--prefix", self.prefix]
        if self.sort_members:
            cmd += ["--sort-members"]
        self._stderr = open(self.stderr_path, "ab")
        try:
            self.proc, self.port = spawn_server(cmd, self._stderr, timeout, "vault server")
        except RuntimeError:
            self._stderr.close()
            raise
        return self

    def stop(self) -> None:
        if self.proc is not None:
            stop_server(self.proc, 5)
            self._stderr.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def origin(self) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        """The base URL a client is given (with the path prefix, if any)."""
        return self.origin + self.prefix

    # -- plain HTTP ---------------------------------------------------------------------------

    def request(self, method: str, path: str, *, json_body=None, form: dict | None = None,
                data: bytes | None = None, token: str | None = None,
                headers: dict | None = None, timeout: float = 10.0) -> Answer:
        """One request to `path` under the base URL; any status comes back as an Answer."""
        h = dict(headers or {})
        if json_body is not None:
            data = json.dumps(json_body).encode()
            h.setdefault("Content-Type", "application/json")
        elif form is not None:
            data = urllib.parse.urlencode(form).encode()
            h.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if token is not None:
            h["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=h)
        try:
            with self._opener.open(req, timeout=timeout) as r:
                return Answer(r.status, {k.lower(): v for k, v in r.headers.items()}, r.read())
        except urllib.error.HTTPError as e:
            body = e.read()
            return Answer(e.code, {k.lower(): v for k, v in e.headers.items()}, body)

    def admin(self, method: str, path: str, body=None):
        req = urllib.request.Request(self.origin + "/__test__" + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with self._opener.open(req, timeout=30) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"admin {method} {path}: {e.code} {e.read()!r}") from None

    # -- accounts, folders, items -------------------------------------------------------------

    def _acct(self, account: vc.Account | None) -> vc.Account:
        return account or self.accounts[0]

    def add_account(self, email: str, password: str, **kw) -> vc.Account:
        """Registers an account (keyword arguments as vaultcrypto.register)."""
        a = vc.register(email, password, **kw)
        self.admin("POST", "/accounts", {"account": a.record()})
        self.accounts.append(a)
        return a

    def add_folder(self, name: str, account: vc.Account | None = None, id: str | None = None) -> str:
        a = self._acct(account)
        return self.admin("POST", "/folders",
                          {"email": a.email, "folders": [vc.folder(a.user_key, name, id)]})["ids"][0]

    def add_items(self, items, account: vc.Account | None = None, replace: bool = False) -> list:
        """Adds items: dicts are completed by the server, strings are kept as verbatim JSON."""
        a = self._acct(account)
        return self.admin("POST", "/ciphers", {"email": a.email, "items": list(items),
                                               "replace": replace})["ids"]

    def add_item(self, item, account: vc.Account | None = None) -> str | None:
        return self.add_items([item], account)[0]

    def add_login(self, name: str, account: vc.Account | None = None, **kw) -> str:
        """A login item under the account's user key (keywords as vaultcrypto.login_item)."""
        a = self._acct(account)
        return self.add_item(vc.login_item(a.user_key, name, **kw), a)

    def add_note(self, name: str, account: vc.Account | None = None, **kw) -> str:
        a = self._acct(account)
        return self.add_item(vc.note_item(a.user_key, name, **kw), a)

    # -- organizations ------------------------------------------------------------------------

    def add_organization(self, org: vc.Organization) -> vc.Organization:
        """Adds (or replaces, by id) an organization with its collections, members and items
        as `org` holds them now; later changes to `org` need another call."""
        self.admin("POST", "/organizations", {"organization": org.record()})
        self.organizations = [o for o in self.organizations if o.id != org.id] + [org]
        return org

    def add_org_items(self, org: vc.Organization, items, replace: bool = False) -> list:
        """Adds items to an organization (dicts completed, strings verbatim); build them with
        the organization's key, e.g. vc.login_item(org.key, ..., organization_id=org.id,
        collection_ids=[...])."""
        return self.admin("POST", "/ciphers", {"organizationId": org.id, "items": list(items),
                                               "replace": replace})["ids"]

    def org_raw_items(self, org: vc.Organization) -> list:
        """The organization's stored items as the server holds them."""
        for o in self.data().get("organizations") or ():
            if o["id"] == org.id:
                return o["ciphers"]
        raise KeyError(org.id)

    def org_items(self, org: vc.Organization) -> list:
        """The organization's stored items that decrypt under its key, decrypted."""
        out = []
        for c in self.org_raw_items(org):
            if "__raw__" in c:
                continue
            try:
                out.append(vc.decrypt_item(org.key, c))
            except (vc.DecryptError, ValueError):
                continue
        return out

    def member_view(self, account: vc.Account | None = None) -> list:
        """What a member reads, with the fixture crypto alone: the account's sync answer, its
        private key decrypted under its user key, each organization key unsealed with it, and
        every item decrypted under its organization's key (or the user key). Items that do not
        decrypt are left out; each result carries "organizationId" and "collectionIds"."""
        a = self._acct(account)
        sync = self.request("GET", "/api/sync?excludeDomains=true",
                            token=self.login(a)["access_token"]).json()
        keys = {}
        rsa = vc.account_rsa_key(a.user_key, sync["profile"]["privateKey"])
        for o in sync["profile"]["organizations"]:
            try:
                keys[o["id"]] = vc.unseal(rsa, o["key"])
            except vc.DecryptError:
                pass
        out = []
        for c in sync["ciphers"]:
            org = c.get("organizationId")
            key = a.user_key if org is None else keys.get(org)
            if key is None:
                continue
            try:
                p = vc.decrypt_item(key, c)
            except (vc.DecryptError, ValueError):
                continue
            p["collectionIds"] = c.get("collectionIds")
            out.append(p)
        return out

    def add_attachment(self, item_id: str, file_name: str, data: bytes, *, own_key: bool | bytes = True,
                       organization: vc.Organization | None = None,
                       account: vc.Account | None = None, size: str | None = None,
                       alter=None) -> str:
        """Attaches a file to a stored item (the account's, or the organization's), encrypted
        with the fixture crypto under the item's key: with a key of its own (`own_key`), or
        under the item's key itself. `alter` changes the file as stored (bytes -> bytes);
        `size` replaces the size the server lists. Returns the attachment's id."""
        if organization is not None:
            raw = next(c for c in self.org_raw_items(organization) if c.get("id") == item_id)
            base = organization.key
        else:
            raw = self.raw_item(item_id, account)
            base = self._acct(account).user_key
        rec, blob = vc.attachment(vc.item_key_for(base, raw), file_name, data, own_key=own_key)
        if alter is not None:
            blob = alter(blob)
        if size is not None:
            rec["size"] = size
        else:
            del rec["size"]
        body = {"cipherId": item_id, "attachment": rec, "file": vc.b64e(blob)}
        if organization is not None:
            body["organizationId"] = organization.id
        else:
            body["email"] = self._acct(account).email
        return self.admin("POST", "/attachments", body)["id"]

    def attachment_file(self, item_id: str, attachment_id: str) -> bytes:
        """The file of an attachment as the server stores it."""
        with open(os.path.join(self.data_path + ".attachments", item_id, attachment_id), "rb") as f:
            return f.read()

    def set_ciphers_text(self, text: str | None, account: vc.Account | None = None) -> None:
        """Makes the sync answer's "ciphers" member exactly `text` (None restores the list)."""
        self.admin("PUT", "/ciphers-text", {"email": self._acct(account).email, "text": text})

    def data(self) -> dict:
        return self.admin("GET", "/data")

    def _account_data(self, account: vc.Account | None) -> dict:
        key = self._acct(account).email.strip().lower()
        for a in self.data()["accounts"]:
            if a["email"].strip().lower() == key:
                return a
        raise KeyError(key)

    def raw_items(self, account: vc.Account | None = None) -> list:
        """The stored items as the server holds them (verbatim ones as {"__raw__": text})."""
        return self._account_data(account)["ciphers"]

    def folders(self, account: vc.Account | None = None) -> list:
        """The folders, names decrypted: [{"id", "name"}]."""
        a = self._acct(account)
        return [{"id": f["id"], "name": vc.dec_str(a.user_key, f["name"])}
                for f in self._account_data(a)["folders"]]

    def items(self, account: vc.Account | None = None, *, deleted: bool = False) -> list:
        """The stored items that decrypt under the account's keys, decrypted
        (vaultcrypto.decrypt_item), in server order; items in the trash only with `deleted`."""
        a = self._acct(account)
        out = []
        for c in self.raw_items(a):
            if "__raw__" in c:
                continue
            try:
                p = vc.decrypt_item(a.user_key, c)
            except (vc.DecryptError, ValueError):
                continue
            if deleted or p["deletedDate"] is None:
                out.append(p)
        return out

    def item(self, name: str, account: vc.Account | None = None) -> dict | None:
        """The first live item whose decrypted name is `name`, or None."""
        return next((p for p in self.items(account) if p["name"] == name), None)

    def raw_item(self, id: str, account: vc.Account | None = None) -> dict | None:
        return next((c for c in self.raw_items(account) if c.get("id") == id), None)

    # -- knobs --------------------------------------------------------------------------------

    def rule(self, path: str, *, status: int | None = None, body: str | None = None,
             json_body=None, method: str | None = None, times: int | None = 1,
             drop: bool = False, truncate: int | None = None, delay: float | None = None,
             headers: dict | None = None, content_type: str | None = None,
             prefix: bool = False, repeat: int | None = None, gzip: bool = False,
             endless: bool = False, reset: int | None = None) -> None:
        """Bends the answers to `path` (the request path as sent; with "?" the query counts):
        a forced status and body (`repeat` times over), a dropped connection, a body cut after
        `truncate` bytes or reset after `reset` bytes, a gzip-encoded body, an endless one, a
        delay before answering. `times` None means every matching request."""
        r = {"path": path, "method": method, "times": times, "prefix": prefix}
        for k, v in (("status", status), ("body", body), ("json", json_body), ("drop", drop),
                     ("truncate", truncate), ("delay", delay), ("headers", headers),
                     ("content_type", content_type), ("repeat", repeat), ("gzip", gzip),
                     ("endless", endless), ("reset", reset)):
            if v not in (None, False):
                r[k] = v
        self.admin("POST", "/rules", r)

    def clear_rules(self) -> None:
        self.admin("DELETE", "/rules")

    def knobs(self, **kw) -> dict:
        return self.admin("POST", "/knobs", kw)

    def set_revision(self, ms: int, account: vc.Account | None = None) -> None:
        """The account's revision date, in milliseconds since the epoch."""
        self.admin("POST", "/revision", {"email": self._acct(account).email, "ms": ms})

    def age_revisions(self, seconds: float) -> None:
        """Every revision date moved `seconds` into the past: the vault has not changed since."""
        self.admin("POST", "/revision", {"age": seconds})

    def expire_tokens(self, refresh: bool = False) -> None:
        self.admin("POST", "/expire-tokens", {"refresh": refresh})

    def log(self, method: str | None = None, path: str | None = None) -> list:
        """Requests received (admin ones excepted), oldest first, optionally filtered by
        method and by path without its query. Each: seq, method, path, headers (lower-cased
        names), header_list, body (text), body_b64, client."""
        out = self.admin("GET", "/log")["requests"]
        return [r for r in out
                if (method is None or r["method"] == method)
                and (path is None or r["path"].split("?")[0] == path)]

    def clear_log(self) -> None:
        self.admin("DELETE", "/log")

    def reset(self) -> None:
        """Knobs, rules, log and tokens cleared; data back to what the file held at start."""
        self.admin("POST", "/reset")

    # -- sign-in without kovra ----------------------------------------------------------------

    def login_form(self, account: vc.Account | None = None, **extra) -> dict:
        a = self._acct(account)
        form = {"grant_type": "password", "username": a.email, "password": a.password_hash,
                "scope": "api offline_access", "client_id": "cli",
                "deviceIdentifier": "6c8a7f37-0000-4000-8000-000000000001",
                "deviceName": "tests", "deviceType": "9"}
        form.update(extra)
        return form

    def api_key_form(self, account: vc.Account | None = None, **extra) -> dict:
        """The client_credentials grant of the account's personal API key."""
        a = self._acct(account)
        form = {"grant_type": "client_credentials", "scope": "api", "client_id": a.client_id,
                "client_secret": a.api_key,
                "deviceIdentifier": "6c8a7f37-0000-4000-8000-000000000001",
                "deviceName": "tests", "deviceType": "9"}
        form.update(extra)
        return form

    def mail(self, kind: str | None = None) -> list:
        """What the server has "e-mailed", oldest first: {"to", "kind" ("new-device" or
        "two-factor"), "code"}."""
        return [m for m in self.admin("GET", "/mail")["mail"] if kind is None or m["kind"] == kind]

    def last_code(self, kind: str) -> str:
        sent = self.mail(kind)
        if not sent:
            raise RuntimeError(f"no {kind} code was sent")
        return sent[-1]["code"]

    def forget_devices(self) -> None:
        """Every device counts as new again for the new-device check."""
        self.admin("DELETE", "/devices")

    def login(self, account: vc.Account | None = None) -> dict:
        """Tokens for an account through the password grant (with its TOTP code if any)."""
        a = self._acct(account)
        extra = {}
        if a.totp_secret:
            extra = {"twoFactorProvider": "0", "twoFactorToken": vc.totp(a.totp_secret),
                     "twoFactor": "0", "twoFactorRemember": "0"}
        ans = self.request("POST", "/identity/connect/token", form=self.login_form(a, **extra))
        if ans.status != 200:
            raise RuntimeError(f"login: {ans.status} {ans.text}")
        return ans.json()


def demo_items(account: vc.Account) -> tuple[list, list]:
    """A few folders and items of every kind, for the demo: (folders, items)."""
    k = account.user_key
    work = vc.folder(k, "Work")
    folders = [work, vc.folder(k, "Personal")]
    items = [
        vc.login_item(k, "github", username="octocat", password="hunter2-demo",
                      uris=["https://github.com/login"], totp="JBSWY3DPEHPK3PXP",
                      folder_id=work["id"], password_history=["old-demo-pass"]),
        vc.note_item(k, "app-env", fields=[("DB_USER", "app"), ("DB_PASSWORD", "s3cret-demo"),
                                           ("DB_URL", "postgres://db.example.com/app"),
                                           ("LOG_LEVEL", "debug", 0)], folder_id=work["id"]),
        vc.login_item(k, "mail", username="demo@example.com", password="mail-demo-pass",
                      uris=["https://mail.example.com"], item_key=True),
        vc.card_item(k, "visa", folder_id=work["id"]),
        vc.identity_item(k, "me"),
        vc.ssh_item(k, "deploy-key", fields=[("DEPLOY_HOST", "ci.example.com")]),
        vc.note_item(k, "old-note", notes="in the trash", deleted=True),
    ]
    return folders, items


def demo_attachment(account: vc.Account, item: dict, file_name: str, data: bytes) -> bytes:
    """Attaches a file to a demo item as the server stores it (the record in the item's
    "attachments"); returns the encrypted file, which goes under <data file>.attachments/."""
    rec, blob = vc.attachment(vc.item_key_for(account.user_key, item), file_name, data)
    rec.update({"sizeName": f"{len(blob):.2f} bytes", "object": "attachment"})
    item["attachments"] = list(item.get("attachments") or []) + [rec]
    return blob


def demo_organization(account: vc.Account) -> vc.Organization:
    """A team the demo account belongs to, with one collection and a shared login."""
    team = vc.Organization("Demo team")
    eng = team.add_collection("eng")
    team.add_member(account, collections=[eng])
    team.ciphers.append(vc.login_item(team.key, "team-db", username="dbadmin", password="team-db-demo",
                                      uris=["https://db.example.com"], organization_id=team.id,
                                      collection_ids=[eng]))
    return team


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="vault server fixtures")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("seed", help="write a data file with one account")
    s.add_argument("--out", required=True)
    s.add_argument("--email", required=True)
    s.add_argument("--password", required=True)
    s.add_argument("--iterations", type=int, default=5000)
    s.add_argument("--demo", action="store_true", help="add demo folders and items, and a team sharing one")
    a = p.parse_args(argv)
    acct = vc.register(a.email, a.password, iterations=a.iterations)
    rec = acct.record()
    orgs = []
    if a.demo:
        rec["folders"], rec["ciphers"] = demo_items(acct)
        github = rec["ciphers"][0]
        blob = demo_attachment(acct, github, "recovery-codes.txt", b"4f2a-91c3\n7d0e-b5a8\n")
        files = os.path.join(a.out + ".attachments", github["id"])
        os.makedirs(files, exist_ok=True)
        with open(os.path.join(files, github["attachments"][-1]["id"]), "wb") as f:
            f.write(blob)
        orgs = [demo_organization(acct).record()]
    write_data(a.out, [rec], orgs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
