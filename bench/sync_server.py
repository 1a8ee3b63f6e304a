#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The benchmark's vault server: the test server's sign-in, with a sync answer built once.

The local test server (tests/server/vault_server.py) builds its sync answer afresh for every
request, which for a 50,000-item vault costs more than the client being measured. Here each
account's answer to GET /api/sync?excludeDomains=true is serialised once at start and then
written from memory with its Content-Length over a keep-alive HTTP/1.1 connection, so serving
costs the same for every client, kovra and the curl baseline alike. Every other request
(prelogin, the password and refresh grants) goes to the test server's own handlers.

    sync_server.py --vault DIR [--vault DIR ...] [--port N] [--sorted-members]
                   [--tls-cert C --tls-key K] [--gzip] [--link-rtt MS --link-mbit RATE]

Each DIR holds account.json, ciphers.json (and ciphers-sorted.json, organizations.json) as
bench/vaultgen.py writes them. The server binds 127.0.0.1 only; the first line on standard
output is "listening 127.0.0.1:PORT".

- `--sorted-members`: every answer has the members of each object in sorted order at every
  depth, as Vaultwarden sends them, so the sync answer's `ciphers` precedes its `profile`.
- `--tls-cert`/`--tls-key`: HTTPS (ALPN offers http/1.1 only, as the test server speaks no
  other version).
- `--gzip`: the sync answer is also compressed once at start (zlib level 6, what most servers
  use) and sent with `Content-Encoding: gzip` to a request whose Accept-Encoding admits gzip;
  other requests get it as it is.
- `--link-rtt`/`--link-mbit`: a link model, as a client far from its server sees it: every
  answer starts a round trip after its request has been read, and its bytes (head and body)
  leave at that rate. GET /api/accounts/revision-date is answered as the test server answers
  it; every account's revision date starts a minute before the server does, and
  POST /__bench__/change (not delayed) moves it, as a change in the vault would, without
  changing the sync answer.

On standard error the server writes one line for each new kind of connection it serves the
sync answer on: "connection <client> <TLS version> <cipher> <HTTP version> alpn=<protocol>
encoding=<gzip|identity> accept=<the request's Accept-Encoding, without spaces>", so the
benchmark can show that kovra and curl were served alike.
"""

from __future__ import annotations

import argparse
import gzip
import io
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "server"))
import harness  # noqa: E402
import vault_server as vs  # noqa: E402

HOST = "127.0.0.1"
SYNC_QUERY = "excludeDomains=true"
# Long enough that no token expires during a run of the benchmark.
TOKEN_LIFETIME = 7 * 24 * 3600
GZIP_LEVEL = 6
CHANGE_PATH = "/__bench__/change"
# The link model writes an answer in pieces of this size, each when the rate allows it.
LINK_PIECE = 16 * 1024


def accepts_gzip(value: str | None) -> bool:
    """Whether an Accept-Encoding value admits gzip: a "gzip" (or "x-gzip") coding, else "*",
    with a q-value above zero (RFC 9110, 12.5.3)."""
    q_gzip = q_any = None
    for part in (value or "").split(","):
        coding, *params = [p.strip() for p in part.split(";")]
        q = 1.0
        for prm in params:
            name, _, v = prm.partition("=")
            if name.strip().lower() == "q":
                try:
                    q = float(v)
                except ValueError:
                    q = 0.0
        coding = coding.lower()
        if coding in ("gzip", "x-gzip"):
            q_gzip = q if q_gzip is None else max(q_gzip, q)
        elif coding == "*":
            q_any = q
    q = q_gzip if q_gzip is not None else q_any
    return q is not None and q > 0


class BenchHandler(vs.Handler):
    bodies: dict = {}      # account e-mail key -> the serialised sync answer
    gz_bodies: dict = {}   # the same, gzip-compressed (with --gzip)
    seen: set = set()      # kinds of connection reported on standard error
    link_rtt = 0.0         # seconds before each answer (--link-rtt)
    link_rate = 0.0        # bytes per second of each answer (--link-mbit); 0: no link model
    # Without this, a small answer written as headers and then body waits for the client's
    # delayed acknowledgement, which would add tens of milliseconds to every sign-in request.
    disable_nagle_algorithm = True

    def report_connection(self, encoding: str) -> None:
        conn = self.connection
        client = (self.headers.get("User-Agent") or "-").split()[0].split("/")[0]
        if isinstance(conn, ssl.SSLSocket):
            tls = f"{conn.version()} {conn.cipher()[0]}"
            alpn = conn.selected_alpn_protocol() or "none"
        else:
            tls, alpn = "plain -", "none"
        accept = "".join((self.headers.get("Accept-Encoding") or "-").split())
        line = (f"connection {client} {tls} {self.request_version} alpn={alpn} "
                f"encoding={encoding} accept={accept}")
        if line not in self.seen:
            self.seen.add(line)
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def handle_one(self):
        try:
            body = self.read_body()
        except ValueError:
            self.send(vs.Response(400))
            return
        parts = urlsplit(self.path)
        app = self.app
        if self.command == "POST" and parts.path == CHANGE_PATH:
            if self.client_address[0] not in vs.LOCAL_ADDRESSES:
                resp = vs.Response(404)
            else:
                with app.lock:
                    for holder in app.store.accounts + app.store.orgs:
                        holder.revision += 1
                resp = vs.json_response(200, {"ok": True})
            vs.Handler.send(self, resp)
            return
        if self.command == "GET" and parts.path == "/api/sync" and parts.query == SYNC_QUERY:
            try:
                with app.lock:
                    acct = app.authorize(self.headers)
                gz = self.gz_bodies.get(acct.email_key)
                if gz is not None and accepts_gzip(self.headers.get("Accept-Encoding")):
                    resp = vs.Response(200, gz, "application/json; charset=utf-8",
                                       [("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")])
                else:
                    resp = vs.Response(200, self.bodies[acct.email_key],
                                       "application/json; charset=utf-8")
                self.report_connection("gzip" if resp.headers else "identity")
            except vs.ApiError:
                resp = vs.Response(401, headers=[("WWW-Authenticate",
                                                  'Bearer error="invalid_token"')])
        else:
            resp = app.route(self.command, parts.path, parts.query, self.headers, body)
        self.send(resp)

    def send(self, resp, truncate=None, reset=False):
        if not self.link_rate:
            super().send(resp, truncate, reset)
            return
        # The head and body are made into bytes here and written at the link's rate, a round
        # trip after the request arrived.
        time.sleep(self.link_rtt)
        out = self.wfile
        buf = io.BytesIO()
        self.wfile = buf
        try:
            super().send(resp, truncate, reset)
        finally:
            self.wfile = out
        data = buf.getvalue()
        start = time.monotonic()
        for i in range(0, len(data), LINK_PIECE):
            piece = data[i:i + LINK_PIECE]
            out.write(piece)
            lag = start + (i + len(piece)) / self.link_rate - time.monotonic()
            if lag > 0:
                time.sleep(lag)
        out.flush()


def load_vault(directory: str, sorted_members: bool) -> tuple[dict, list]:
    """The account record (with its sync "ciphers" text) and the organizations of a vault."""
    with open(os.path.join(directory, "account.json"), encoding="utf-8") as f:
        rec = json.load(f)
    name = "ciphers-sorted.json" if sorted_members else "ciphers.json"
    if not os.path.exists(os.path.join(directory, name)):
        name = "ciphers.json"
    with open(os.path.join(directory, name), encoding="utf-8") as f:
        rec["ciphersText"] = f.read()
    orgs = []
    if os.path.exists(os.path.join(directory, "organizations.json")):
        with open(os.path.join(directory, "organizations.json"), encoding="utf-8") as f:
            orgs = json.load(f)
    return rec, orgs


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="vault server with pre-serialised sync answers")
    p.add_argument("--vault", action="append", required=True, help="vault directory")
    p.add_argument("--port", type=int, default=0, help="port, 0 for a free one")
    p.add_argument("--sorted-members", action="store_true",
                   help="members of every object in sorted order, as Vaultwarden sends them")
    p.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--gzip", action="store_true",
                   help="send the sync answer gzip-compressed to clients that accept it")
    p.add_argument("--link-rtt", type=float, default=0.0,
                   help="link model: milliseconds between a request and its answer")
    p.add_argument("--link-mbit", type=float, default=0.0,
                   help="link model: megabits per second of every answer (0: none)")
    a = p.parse_args(argv)
    if bool(a.tls_cert) != bool(a.tls_key):
        p.error("--tls-cert and --tls-key go together")

    clock = vs.Clock()
    with tempfile.TemporaryDirectory(prefix="kovra-bench-server-") as tmp:
        # The store is never written: sign-in changes nothing that it saves.
        store = vs.Store(os.path.join(tmp, "data.json"), clock)
        accounts, orgs = [], []
        for d in a.vault:
            rec, o = load_vault(d, a.sorted_members)
            accounts.append(rec)
            orgs += o
        store.load({"accounts": accounts, "organizations": orgs})
        server = vs.Server((HOST, a.port), BenchHandler)
        if a.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(a.tls_cert, a.tls_key)
            ctx.set_alpn_protocols(["http/1.1"])
            server.tls = ctx
        port = server.server_address[1]
        app = vs.App(store, "", f"{'https' if a.tls_cert else 'http'}://{HOST}:{port}")
        app.knobs["access_token_lifetime"] = TOKEN_LIFETIME
        app.knobs["sort_members"] = a.sorted_members
        BenchHandler.app = app
        BenchHandler.bodies = {acct.email_key: app.sync(acct, SYNC_QUERY).body
                               for acct in store.accounts}
        if a.gzip:
            BenchHandler.gz_bodies = {k: gzip.compress(b, GZIP_LEVEL)
                                      for k, b in BenchHandler.bodies.items()}
        for acct in store.accounts:
            acct.ciphers_text = None   # the serialised answers are all that is needed now
        for holder in store.accounts + store.orgs:
            holder.revision = vs.now_ms() - 60_000   # unchanged for a minute
        BenchHandler.link_rtt = a.link_rtt / 1000.0
        BenchHandler.link_rate = a.link_mbit * 1e6 / 8
        vs.serve(server)
    return 0


class BenchServer:
    """Runs this server as a child process for the benchmark driver."""

    def __init__(self, vault_dirs, log_path: str, *, sorted_members: bool = False,
                 tls: tuple[str, str] | None = None, gzip: bool = False,
                 link: tuple[float, float] | None = None):
        self.vault_dirs, self.log_path = list(vault_dirs), log_path
        self.sorted_members, self.tls, self.gzip = sorted_members, tls, gzip
        self.link = link   # (round trip in ms, megabits per second)
        self.proc: subprocess.Popen | None = None
        self.port = 0

    def start(self, timeout: float = 300.0) -> "BenchServer":
        cmd = ["/usr/bin/python3", os.path.abspath(__file__)]
        for d in self.vault_dirs:
            cmd += ["--vault", d]
        if self.sorted_members:
            cmd.append("--sorted-members")
        if self.tls:
            cmd += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        if self.gzip:
            cmd.append("--gzip")
        if self.link:
            cmd += ["--link-rtt", str(self.link[0]), "--link-mbit", str(self.link[1])]
        self._log = open(self.log_path, "ab")
        try:
            self.proc, self.port = harness.spawn_server(cmd, self._log, timeout, "benchmark server")
        except RuntimeError:
            self._log.close()
            raise
        return self

    @property
    def url(self) -> str:
        return f"{'https' if self.tls else 'http'}://{HOST}:{self.port}"

    def change(self) -> None:
        """Moves every account's revision date, as a change in the vault would."""
        req = urllib.request.Request(self.url + CHANGE_PATH, data=b"", method="POST")
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30) as r:
            r.read()

    def connections(self) -> list:
        """The kinds of connection the sync answer was served on, as the server reported them:
        (client, TLS version, cipher, HTTP version, ALPN, encoding, Accept-Encoding)."""
        out = []
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                w = line.split()
                if len(w) == 8 and w[0] == "connection":
                    out.append(tuple(w[1:5]) + tuple(x.split("=", 1)[1] for x in w[5:]))
        return out

    def stop(self) -> None:
        if self.proc is None:
            return
        harness.stop_server(self.proc, 10)
        self._log.close()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    sys.exit(main())
