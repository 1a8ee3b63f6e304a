#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The benchmark's vault server: the test server's sign-in, with a sync answer built once.

The local test server (tests/server/vault_server.py) builds its sync answer afresh for every
request, which for a 50,000-item vault costs more than the client being measured. Here each
account's answer to GET /api/sync?excludeDomains=true is serialised once at start and then
written from memory with its Content-Length over a keep-alive HTTP/1.1 connection, so serving
costs the same for every client, kovra and the curl baseline alike. Every other request
(prelogin, the password and refresh grants) goes to the test server's own handlers.

    sync_server.py --vault DIR [--vault DIR ...] [--port N]

Each DIR holds account.json and ciphers.json as bench/vaultgen.py writes them. The server
binds 127.0.0.1 only; the first line on standard output is "listening 127.0.0.1:PORT".
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "server"))
import harness  # noqa: E402
import vault_server as vs  # noqa: E402

HOST = "127.0.0.1"
SYNC_QUERY = "excludeDomains=true"
# Long enough that no token expires during a run of the benchmark.
TOKEN_LIFETIME = 7 * 24 * 3600


class BenchHandler(vs.Handler):
    bodies: dict = {}   # account e-mail key -> the serialised sync answer
    # Without this, a small answer written as headers and then body waits for the client's
    # delayed acknowledgement, which would add tens of milliseconds to every sign-in request.
    disable_nagle_algorithm = True

    def handle_one(self):
        try:
            body = self.read_body()
        except ValueError:
            self.send(vs.Response(400))
            return
        parts = urlsplit(self.path)
        app = self.app
        if self.command == "GET" and parts.path == "/api/sync" and parts.query == SYNC_QUERY:
            try:
                with app.lock:
                    acct = app.authorize(self.headers)
                resp = vs.Response(200, self.bodies[acct.email_key],
                                   "application/json; charset=utf-8")
            except vs.ApiError:
                resp = vs.Response(401, headers=[("WWW-Authenticate",
                                                  'Bearer error="invalid_token"')])
        else:
            resp = app.route(self.command, parts.path, parts.query, self.headers, body)
        self.send(resp)


def load_account(directory: str) -> dict:
    with open(os.path.join(directory, "account.json"), encoding="utf-8") as f:
        rec = json.load(f)
    with open(os.path.join(directory, "ciphers.json"), encoding="utf-8") as f:
        rec["ciphersText"] = f.read()
    return rec


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="vault server with pre-serialised sync answers")
    p.add_argument("--vault", action="append", required=True, help="vault directory")
    p.add_argument("--port", type=int, default=0, help="port, 0 for a free one")
    a = p.parse_args(argv)

    clock = vs.Clock()
    with tempfile.TemporaryDirectory(prefix="kovra-bench-server-") as tmp:
        # The store is never written: sign-in changes nothing that it saves.
        store = vs.Store(os.path.join(tmp, "data.json"), clock)
        store.load({"accounts": [load_account(d) for d in a.vault]})
        server = vs.Server((HOST, a.port), BenchHandler)
        port = server.server_address[1]
        app = vs.App(store, "", f"http://{HOST}:{port}")
        app.knobs["access_token_lifetime"] = TOKEN_LIFETIME
        BenchHandler.app = app
        BenchHandler.bodies = {acct.email_key: app.sync(acct, SYNC_QUERY).body
                               for acct in store.accounts}
        for acct in store.accounts:
            acct.ciphers_text = None   # the serialised answers are all that is needed now
        vs.serve(server)
    return 0


class BenchServer:
    """Runs this server as a child process for the benchmark driver."""

    def __init__(self, vault_dirs, log_path: str):
        self.vault_dirs, self.log_path = list(vault_dirs), log_path
        self.proc: subprocess.Popen | None = None
        self.port = 0

    def start(self, timeout: float = 300.0) -> "BenchServer":
        cmd = ["/usr/bin/python3", os.path.abspath(__file__)]
        for d in self.vault_dirs:
            cmd += ["--vault", d]
        self._log = open(self.log_path, "ab")
        try:
            self.proc, self.port = harness.spawn_server(cmd, self._log, timeout, "benchmark server")
        except RuntimeError:
            self._log.close()
            raise
        return self

    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}"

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
