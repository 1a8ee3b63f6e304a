# SPDX-License-Identifier: MIT
"""Fixtures of the end-to-end tests: a fresh local vault server per test, and kovra run
against it with its own state directory.

    def test_get(vault, logged_in):
        vault.add_login("db", username="app", password="pw")
        rc, out, err = logged_in("get", "db", "--field", "password")
        assert (rc, out) == (0, b"pw\\n")

`vault` is a tests/server/harness.py VaultServer; `kovra` and `logged_in` are Kovra runners.

Every run is checked for secrets it must not print: the account's password, keys, hash and
tokens, and its items' passwords, hidden fields and TOTP secrets may appear only on the
standard output of the commands that hand values over (`get`, `env`, `run`, `inject`,
`credential`); a run that shows one elsewhere fails its test.
"""

from __future__ import annotations

import base64
import json
import os
import stat
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))

import harness  # noqa: E402
import orgkit  # noqa: E402
import ttykit  # noqa: E402
import vaultcrypto as vc  # noqa: E402

EMAIL = "alice@example.com"
PASSWORD = "correct horse battery staple"
ITERATIONS = 5000  # low, to keep every login fast

# Variables passed on from the outer environment: sanitizer settings of a sanitizer build.
_PASS_THROUGH_PREFIXES = ("ASAN_", "UBSAN_", "LSAN_", "MSAN_")


@pytest.fixture(scope="session")
def kovra_bin() -> str:
    given = os.environ.get("KOVRA_BIN")
    path = given or os.path.join(ROOT, "build", "kovra")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        # A binary named by KOVRA_BIN (as CTest and `make e2e` name it), or any run in CI,
        # must not pass by skipping every test.
        if given or os.environ.get("CI"):
            pytest.fail(f"kovra binary not found at {path}", pytrace=False)
        pytest.skip(f"kovra binary not found at {path} (build it or set KOVRA_BIN)")
    return path


def _start(tmp_path, name: str, accounts, **kw) -> harness.VaultServer:
    d = tmp_path / name
    d.mkdir()
    return harness.VaultServer(str(d / "data.json"), accounts, **kw).start()


@pytest.fixture
def vault(tmp_path):
    """A server of its own for this test, with one PBKDF2 account (vault.account:
    alice@example.com, PASSWORD) and nothing in its vault."""
    s = _start(tmp_path, "vault", [vc.register(EMAIL, PASSWORD, iterations=ITERATIONS)])
    yield s
    s.stop()


@pytest.fixture
def org_vault(vault) -> orgkit.OrgVault:
    """`vault` with a second member and three organizations shared with its account: see
    tests/e2e/orgkit.py for every item, collection and key."""
    return orgkit.build_org_vault(vault)


@pytest.fixture
def tls_vault(tmp_path):
    """As `vault`, over HTTPS with a self-signed certificate; its path is tls_vault.ca_file."""
    cert, key = harness.make_tls_cert(str(tmp_path))
    s = _start(tmp_path, "tls_vault", [vc.register(EMAIL, PASSWORD, iterations=ITERATIONS)],
               tls=(cert, key))
    s.ca_file = cert
    yield s
    s.stop()


# Commands whose standard output is meant to show decrypted values.
_SHOWS_VALUES = {"get", "env", "run", "inject", "credential"}
# Shorter values are too likely to turn up by chance (an item name, a word of a message).
_MIN_SECRET = 8


def _key_forms(key: bytes) -> list[str]:
    return [key.hex(), key.hex().upper(), base64.b64encode(key).decode()]


def _vault_secrets(server, acct) -> dict[str, str]:
    """What must never be printed outside `get`/`env`: the account's password, keys and
    hash, and the decrypted secret values of its items, by kind (the kind is what a failure
    names; the value itself is never shown)."""
    out: dict[str, str] = {acct.password: "account password", acct.password_hash: "master password hash"}
    for kind, key in (("master key", acct.master_key), ("stretched key", acct.stretched_key),
                      ("user key", acct.user_key)):
        for form in _key_forms(key):
            out[form] = kind
    if acct.totp_secret:
        out[acct.totp_secret] = "account TOTP secret"
    try:
        items = server.items(acct, deleted=True)
    except Exception:  # a stopped or fake server: only the account's own secrets
        items = []
    shown = set()
    for p in items:
        shown.add(p.get("name") or "")
        login = p.get("login") or {}
        shown.add(login.get("username") or "")
        shown.update(login.get("uris") or ())
        for f in p.get("fields") or ():
            shown.add(f.get("name") or "")
            if f.get("type") == 1 and f.get("value"):
                out[f["value"]] = f"hidden field {f.get('name')!r} of {p.get('name')!r}"
        if login.get("password"):
            out[login["password"]] = f"password of {p.get('name')!r}"
        if login.get("totp"):
            out[login["totp"]] = f"TOTP secret of {p.get('name')!r}"
        for h in p.get("passwordHistory") or ():
            if h:
                out[h] = f"old password of {p.get('name')!r}"
    return {v: k for v, k in out.items() if len(v) >= _MIN_SECRET and v not in shown}


def _check_not_printed(args, secrets: dict[str, str], stdout: bytes, stderr: bytes) -> None:
    outputs = [("standard error", stderr)]
    if not (args and args[0] in _SHOWS_VALUES):
        outputs.append(("standard output", stdout))
    for where, data in outputs:
        for value, kind in secrets.items():
            if value.encode() in data:
                pytest.fail(f"kovra {args[0] if args else ''}: {where} shows the {kind}", pytrace=False)


class Kovra:
    """Runs the kovra binary against one server with a state directory of its own.

    The environment is built from scratch (nothing of the caller's VLT_*, proxy or HOME
    settings leaks in): PATH, HOME and VLT_STATE_DIR in the test's temporary directory,
    VLT_SERVER, and the account's VLT_EMAIL, VLT_PASSWORD and, when it has one,
    VLT_TOTP_SECRET. `env` adds to it; a value of None removes a variable. Each run is
    started in a session of its own, without a controlling terminal, as in CI; `tty` runs
    it with a pseudo-terminal instead."""

    def __init__(self, binary: str, server: harness.VaultServer, base, account=None):
        self.binary, self.server = binary, server
        self.home = base / "home"
        self.state_dir = base / "state"
        self.home.mkdir(parents=True, exist_ok=True)
        acct = account or server.account
        self.account = acct
        self.env = {k: v for k, v in os.environ.items() if k.startswith(_PASS_THROUGH_PREFIXES)}
        self.env.update({
            "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(self.home),
            "VLT_STATE_DIR": str(self.state_dir), "VLT_SERVER": server.url,
            "VLT_EMAIL": acct.email, "VLT_PASSWORD": acct.password,
        })
        if acct.totp_secret:
            self.env["VLT_TOTP_SECRET"] = acct.totp_secret
        if server.tls:
            self.env["SSL_CERT_FILE"] = server.tls[0]

    def _env(self, env: dict | None) -> dict:
        e = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return e

    def __call__(self, *args: str, env: dict | None = None, input: bytes | str | None = None,
                 timeout: float = 60) -> tuple[int, bytes, bytes]:
        e = self._env(env)
        if isinstance(input, str):
            input = input.encode()
        secrets = _vault_secrets(self.server, self.account)
        try:
            p = subprocess.run([self.binary, *args], env=e, input=input, capture_output=True,
                               timeout=timeout, cwd=str(self.home), start_new_session=True)
        except subprocess.TimeoutExpired:
            pytest.fail(f"kovra {' '.join(args)} did not finish within {timeout} s")
        # Only a plain file is read: a test may have put a FIFO or a symlink in its place.
        try:
            plain = stat.S_ISREG(os.lstat(self.state_path).st_mode)
            state = json.loads(self.state_path.read_bytes()) if plain else None
        except (OSError, ValueError):
            state = None
        if not isinstance(state, dict):
            state = None
        for member in ("access_token", "refresh_token"):
            token = (state or {}).get(member)
            if isinstance(token, str) and len(token) >= _MIN_SECRET:
                secrets[token] = member.replace("_", " ")
        _check_not_printed(args, secrets, p.stdout, p.stderr)
        return p.returncode, p.stdout, p.stderr

    def tty(self, *args: str, env: dict | None = None) -> ttykit.TtySession:
        """Starts kovra with a pseudo-terminal as its controlling terminal (see ttykit)."""
        return ttykit.TtySession([self.binary, *args], self._env(env), str(self.home))

    @property
    def state_path(self):
        return self.state_dir / "state.json"

    def state(self) -> dict | None:
        """The state file, parsed, or None when there is none."""
        try:
            return json.loads(self.state_path.read_text())
        except FileNotFoundError:
            return None

    def login(self, *args: str, env: dict | None = None) -> None:
        rc, out, err = self("login", *args, env=env)
        if rc != 0:
            pytest.fail(f"kovra login failed ({rc}): {err.decode(errors='replace')}")


@pytest.fixture
def kovra_for(kovra_bin, tmp_path):
    """Makes a Kovra runner for another server or account: kovra_for(server, account=None),
    each with a state directory of its own."""
    count = [0]

    def make(server: harness.VaultServer, account=None) -> Kovra:
        count[0] += 1
        return Kovra(kovra_bin, server, tmp_path / f"kovra{count[0]}", account)
    return make


@pytest.fixture
def kovra(kovra_for, vault) -> Kovra:
    """kovra(*args, env=None, input=None) -> (returncode, stdout bytes, stderr bytes),
    pointed at `vault` and its first account, not logged in."""
    return kovra_for(vault)


@pytest.fixture
def logged_in(kovra) -> Kovra:
    """The `kovra` runner after a successful `kovra login`; the request log is cleared, so a
    test sees only the requests of its own commands."""
    kovra.login()
    kovra.server.clear_log()
    return kovra
