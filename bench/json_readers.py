#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The sync answer's reader against readers built on Boost.JSON's basic_parser.

For each vault size, serves the benchmark's vault (bench/sync_server.py), saves the sync answer
as curl downloads it and runs build/kovra_json_bench on it: kovra's item stream, basic_parser
with a handler that keeps only each item's name (the least any reader on it must do), and
basic_parser building each item as a Boost.JSON tree of its own (which the item code could read),
all fed the same pieces. Prints the medians and the ratios to kovra's stream.

    cmake --build build -t kovra_json_bench
    /usr/bin/python3 bench/json_readers.py --kovra build/kovra --bench build/kovra_json_bench
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "server"))

import vaultgen  # noqa: E402
from sync_server import BenchServer  # noqa: E402


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kovra", required=True, help="the kovra binary, to sign in")
    p.add_argument("--bench", required=True, help="the kovra_json_bench binary")
    p.add_argument("--sizes", default="1000,10000,50000")
    p.add_argument("--runs", type=int, default=31)
    a = p.parse_args(argv)
    for size in (int(s) for s in a.sizes.split(",")):
        vdir = vaultgen.ensure(size, os.path.join(HERE, "out"), None, print, True)
        meta = vaultgen.load_meta(vdir)
        with tempfile.TemporaryDirectory(prefix="kovra-json-bench-") as work:
            server = BenchServer([vdir], os.path.join(work, "server.log"), sorted_members=True)
            server.start()
            try:
                env = dict(os.environ, VLT_STATE_DIR=os.path.join(work, "state"),
                           VLT_SERVER=server.url, VLT_EMAIL=meta["email"],
                           VLT_PASSWORD=meta["password"])
                subprocess.run([a.kovra, "login"], env=env, check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                with open(os.path.join(work, "state", "state.json"), encoding="utf-8") as f:
                    token = json.load(f)["access_token"]
                body = os.path.join(work, "sync.json")
                subprocess.run(["curl", "-sf", "-o", body, "-H", f"Authorization: Bearer {token}",
                                server.url + "/api/sync?excludeDomains=true"], check=True)
            finally:
                server.stop()
            out = subprocess.run([a.bench, body, str(a.runs)], check=True, capture_output=True,
                                 text=True).stdout.strip()
            print(f"{size:>6,} items: {out}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
