# SPDX-License-Identifier: MIT
"""A server that lies or breaks, seen from the command line: redirects that would carry a
secret elsewhere, answers without end, key-derivation parameters too weak to protect the
password, untagged strings, plain http off the machine, URLs with credentials, and transport
faults. Each ends in one clear error line and exit 1, with nothing sent that should not be."""

from __future__ import annotations

import base64
import os
import resource
import socket
import subprocess
import time

import pytest

import vaultcrypto as vc

SYNC = "/api/sync?excludeDomains=true"
TOKEN = "/identity/connect/token"
PRELOGIN = "/api/accounts/prelogin"


def one_error_line(result) -> bytes:
    rc, out, err = result
    assert (rc, out) == (1, b""), result
    assert err.startswith(b"kovra: ") and err.endswith(b"\n") and err.count(b"\n") == 1, err
    return err


def requests(vault) -> list:
    return [(r["method"], r["path"]) for r in vault.log()]


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- Redirects ------------------------------------------------------------------------------

@pytest.mark.parametrize("path, status", [(TOKEN, 307), (TOKEN, 308), (PRELOGIN, 308), (TOKEN, 302)])
def test_request_with_a_body_is_not_redirected_to_another_origin(vault, kovra, path, status):
    # "localhost" is another origin than "127.0.0.1", though the same server: its log shows
    # whether anything was sent again.
    elsewhere = f"http://localhost:{vault.port}{path}"
    vault.rule(path, status=status, headers={"Location": elsewhere})
    err = one_error_line(kovra("login"))
    assert err.endswith(f": redirect of a request with a body to another origin refused: {elsewhere}\n"
                        .encode()), err
    assert [r["path"] for r in vault.log()].count(path) == 1
    assert all(r["headers"]["host"] == f"127.0.0.1:{vault.port}" for r in vault.log())
    assert kovra.state() is None


def test_same_origin_redirect_of_the_token_request_is_followed(vault, kovra):
    vault.rule(TOKEN, status=307, headers={"Location": vault.url + TOKEN})
    kovra.login()
    first, second = [r for r in vault.log() if r["path"] == TOKEN]
    assert first["body"] == second["body"] and "password=" in second["body"]


def test_redirect_to_another_origin_drops_the_token(vault, logged_in):
    vault.add_login("db", password="pw")
    vault.rule(SYNC, status=302, headers={"Location": f"http://localhost:{vault.port}{SYNC}"})
    # Without its token the other origin answers 401; a refresh and the repeat then succeed.
    assert logged_in("get", "db", "--field", "password") == (0, b"pw\n", b"")
    hosts = [(r["headers"]["host"].split(":")[0], "authorization" in r["headers"]) for r in vault.log()
             if r["path"] == SYNC]
    assert hosts == [("127.0.0.1", True), ("localhost", False), ("127.0.0.1", True)]


def test_no_redirect_from_https_to_http(tls_vault, vault, kovra_for):
    k = kovra_for(tls_vault)
    k.login()
    tls_vault.rule(SYNC, status=302, headers={"Location": vault.url + SYNC})
    err = one_error_line(k("list"))
    assert err == f"kovra: GET {tls_vault.url}{SYNC}: redirect from https to http refused: {vault.url}{SYNC}\n" \
        .encode()
    assert vault.log() == []


def test_redirect_loop_stops(vault, logged_in):
    vault.rule(SYNC, status=302, headers={"Location": vault.url + SYNC}, times=None)
    err = one_error_line(logged_in("list"))
    assert err == f"kovra: GET {vault.url}{SYNC}: more than 10 redirects\n".encode()
    assert len(vault.log()) == 11


# --- Answers without end --------------------------------------------------------------------

LIMIT = {"VLT_MAX_ANSWER_BYTES": str(1 << 20)}


@pytest.mark.parametrize("how", ["endless", "gzip bomb", "announced length"])
def test_answer_over_the_limit_is_refused(vault, logged_in, how):
    if how == "endless":
        vault.rule(SYNC, status=200, body="[" * 1000, endless=True)
    elif how == "gzip bomb":  # 16 MiB of zeros in about 16 KiB
        vault.rule(SYNC, status=200, body="0" * 1024, repeat=16 * 1024, gzip=True)
    else:
        vault.rule(SYNC, status=200, body="0" * 1024, repeat=1025)
    started = time.monotonic()
    err = one_error_line(logged_in("list", env=LIMIT))
    assert err == f"kovra: GET {vault.url}{SYNC}: answer larger than 1048576 bytes refused\n".encode()
    assert time.monotonic() - started < 20
    # The same answer within the limit is read whole (and then found not to be a vault).
    vault.rule(SYNC, status=200, body="0" * 1024, repeat=1024, gzip=True)
    err = one_error_line(logged_in("list", env=LIMIT))
    assert b"larger than" not in err


def test_limit_can_only_be_lowered(vault, logged_in):
    vault.add_login("db", password="pw")
    for value in ("", "x", str(1 << 40)):
        assert logged_in("list", env={"VLT_MAX_ANSWER_BYTES": value}) == (0, b"db\n", b"")


# --- Key derivation -------------------------------------------------------------------------

@pytest.mark.parametrize("answer, named", [
    ({"kdf": 0, "kdfIterations": 1}, "pbkdf2 iterations 1 outside 5000-2000000"),
    ({"kdf": 0, "kdfIterations": 100_000_000}, "pbkdf2 iterations 100000000 outside 5000-2000000"),
    ({"kdf": 1, "kdfIterations": 1, "kdfMemory": 64, "kdfParallelism": 4}, "argon2id iterations 1 outside 2-10"),
    ({"kdf": 1, "kdfIterations": 3, "kdfMemory": 1, "kdfParallelism": 4},
     "argon2id memory (mib) 1 outside 16-1024"),
    ({"kdf": 1, "kdfIterations": 3, "kdfMemory": 4096, "kdfParallelism": 4},
     "argon2id memory (mib) 4096 outside 16-1024"),
    ({"kdf": 1, "kdfIterations": 3, "kdfMemory": 64, "kdfParallelism": 64}, "argon2id parallelism 64 outside 1-16"),
])
def test_weak_key_derivation_is_refused_before_the_password_hash_is_sent(vault, kovra, answer, named):
    vault.rule(PRELOGIN, status=200, json_body=answer)
    assert one_error_line(kovra("login")) == f"kovra: kdf refused: {named}\n".encode()
    assert requests(vault) == [("POST", PRELOGIN)]
    assert kovra.state() is None


def test_argon2id_at_the_lower_bounds_signs_in(vault, kovra_for):
    acct = vault.add_account("argon-min@example.com", "pw", kdf=vc.KDF_ARGON2ID, iterations=2, memory=16,
                             parallelism=1)
    kovra_for(vault, acct).login()


# --- Strings without a tag ------------------------------------------------------------------

def test_untagged_string_is_refused(vault, logged_in):
    key = vault.account.user_key
    iv = os.urandom(16)
    pt = b"evil-value"
    n = 16 - len(pt) % 16
    e = vc._aes(key[:32], iv).encryptor()
    untagged = "0." + base64.b64encode(iv + e.update(pt + bytes([n]) * n) + e.finalize()).decode()
    item = vc.note_item(key, "app", fields=[("SAFE", "kept"), ("TOKEN", "placeholder")])
    item["fields"][1]["value"] = untagged
    vault.add_item(item)
    rc, out, err = logged_in("env", "app")
    assert b"evil" not in out + err
    assert out == b"export SAFE='kept'\n"


# --- The token endpoint's status ------------------------------------------------------------

@pytest.mark.parametrize("status, body", [(502, "<html><h1>Bad Gateway</h1></html>"), (302, ""),
                                          (400, "<html>Bad Request</html>")])
def test_token_endpoint_status_comes_first(vault, kovra, status, body):
    vault.rule(TOKEN, status=status, body=body, content_type="text/html")
    assert one_error_line(kovra("login")) == \
        f"kovra: token: POST {TOKEN}: HTTP {status}: {body}\n".encode()


# --- Plain http off the machine -------------------------------------------------------------

@pytest.mark.parametrize("server", ["http://192.0.2.7", "http://vault.example:8080/prefix",
                                    "http://user:secret@10.1.2.3"])
def test_plain_http_to_another_host_is_refused(kovra, server):
    for args in (("login",), ("login", "-server", server)):
        err = one_error_line(kovra(*args, env={"VLT_SERVER": server}))
        assert b"VLT_ALLOW_HTTP=1" in err and b"refused" in err, err
        assert b"secret" not in err


def test_plain_http_allowed_on_request(vault, kovra):
    # Through the local server as a proxy: the request for the other host does go out.
    env = {"VLT_SERVER": "http://192.0.2.7:8080", "http_proxy": vault.url, "VLT_ALLOW_HTTP": "1"}
    err = one_error_line(kovra("login", env=env))
    assert b"HTTP 404" in err, err
    assert vault.log()[-1]["path"] == f"http://192.0.2.7:8080{PRELOGIN}"


@pytest.mark.parametrize("host", ["127.0.0.1", "127.9.8.7", "localhost", "[::1]"])
def test_plain_http_to_loopback_is_allowed(kovra, host):
    port = closed_port()
    err = one_error_line(kovra("login", env={"VLT_SERVER": f"http://{host}:{port}"}))
    assert b"VLT_ALLOW_HTTP" not in err and b"connect" in err.lower(), err


# --- Credentials in the server URL ----------------------------------------------------------

def test_userinfo_in_the_server_url_is_never_printed(vault, kovra):
    url = vault.url.replace("http://", "http://ops:s3cr3t-pw@")
    kovra.login(env={"VLT_SERVER": url})
    rc, out, err = kovra("status")
    assert (rc, err) == (0, b"")
    assert out.startswith(f"server=http://***@127.0.0.1:{vault.port} ".encode()), out
    rc, out, err = kovra("login", "-h", env={"VLT_SERVER": url})
    assert rc == 0 and b"http://***@127.0.0.1" in err, err
    port = closed_port()
    err = one_error_line(kovra("login", env={"VLT_SERVER": f"http://ops:s3cr3t-pw@127.0.0.1:{port}"}))
    assert f"http://***@127.0.0.1:{port}".encode() in err, err
    for text in (out, err):
        assert b"s3cr3t" not in text


# --- Transport faults -----------------------------------------------------------------------

DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("fault", ["refused", "reset mid-body", "500 html", "502 html", "truncated",
                                   "cut json", "deep nesting", "401 storm", "bad json, then reset",
                                   "bad json, then truncated"])
def test_transport_fault_gives_one_error_line(vault, logged_in, fault):
    for i in range(3):
        vault.add_login(f"item{i}", password="pw" * 200)
    env = None
    if fault == "refused":
        env = {"VLT_SERVER": f"http://127.0.0.1:{closed_port()}"}
        logged_in.state_path.write_text(logged_in.state_path.read_text().replace(vault.url, env["VLT_SERVER"]))
    elif fault == "reset mid-body":
        vault.rule(SYNC, reset=500)
    elif fault in ("500 html", "502 html"):
        vault.rule(SYNC, status=int(fault[:3]), body="<html><body>down</body></html>", content_type="text/html")
    elif fault == "truncated":
        vault.rule(SYNC, truncate=300)
    elif fault == "cut json":
        vault.rule(SYNC, status=200, body='{"profile":{"key":"2.a|b|c"},"ciphers":[{"id":"x","name":')
    elif fault.startswith("bad json"):
        # Read as it arrives, the answer is known to be bad long before the transfer fails;
        # the failed transfer is still what is reported.
        cut = {"reset": 20_000} if fault.endswith("reset") else {"truncate": 20_000}
        vault.rule(SYNC, status=200, body='{"ciphers":[}' + " " * 100_000, **cut)
    elif fault == "deep nesting":
        vault.rule(SYNC, status=200, body='{"ciphers":' + DEEP + "}")
    else:
        vault.rule("/", prefix=True, status=401, times=None)
    err = one_error_line(logged_in("list", env=env))
    if fault.endswith("html"):
        assert err == f"kovra: GET {SYNC}: HTTP {fault[:3]}: <html><body>down</body></html>\n".encode()
    if fault == "401 storm":
        # The refresh, refused too, says why.
        assert err == f"kovra: GET {SYNC}: HTTP 401: refresh: POST /identity/connect/token: HTTP 401: \n".encode()
        assert len(vault.log()) <= 5
    if fault in ("refused", "reset mid-body", "truncated") or fault.startswith("bad json"):
        assert err.startswith(b"kovra: GET http://127.0.0.1:"), err


# --- Core dumps -----------------------------------------------------------------------------

def test_running_kovra_cannot_dump_core(vault, logged_in, kovra_bin):
    vault.rule(SYNC, delay=1.5)
    env = dict(logged_in.env)
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    p = subprocess.Popen([kovra_bin, "list"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (min(4096, hard), hard)))
    try:
        deadline = time.monotonic() + 10
        while not vault.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(f"/proc/{p.pid}/limits") as f:
            core = [line for line in f if line.startswith("Max core file size")]
        # The soft limit is 0; the hard one stays, so `run` can give its child the caller's.
        want_hard = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        assert core and core[0].split()[4:6] == ["0", want_hard], core
    finally:
        p.communicate(timeout=30)
    assert p.returncode == 0
