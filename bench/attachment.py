#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Peak memory of `kovra get NAME --attachment FILE` on a large attachment.

    /usr/bin/python3 bench/attachment.py --kovra build/kovra [--mib 50]

Serves one item with one attachment of --mib MiB of random bytes (made with the fixture crypto
of tests/server/) from the local vault server, logs in, then takes the peak resident set size
under /usr/bin/time -v of `kovra get` printing the item (no download) and of `kovra get
--attachment` writing the file, and checks that the bytes written are the file's. The target:
the download costs at most the file's size plus 16 MiB over the command that does not fetch it
(the file is held in memory once and decrypted where it lies). A report, not a test: nothing
fails on a number, only on a wrong output.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import secrets
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import harness  # noqa: E402
import vaultcrypto as vc  # noqa: E402

TIME = "/usr/bin/time"
MIB = 1024 * 1024
SLACK = 16 * MIB
RUNS = 3


def peak_rss(cmd: list, env: dict, stdout) -> int:
    p = subprocess.run([TIME, "-v"] + cmd, env=env, stdout=stdout, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=300)
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd[1:])} exited {p.returncode}: {p.stderr.decode(errors='replace')[-2000:]}")
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    if not m:
        sys.exit(f"no peak RSS in the output of {TIME} -v")
    return int(m.group(1)) * 1024


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kovra", default=os.path.join(ROOT, "build", "kovra"))
    ap.add_argument("--mib", type=int, default=50, help="size of the attachment in MiB")
    a = ap.parse_args()
    kovra = os.path.abspath(a.kovra)
    data = secrets.token_bytes(a.mib * MIB)
    with tempfile.TemporaryDirectory(prefix="kovra-bench-attachment-") as work:
        acct = vc.register("bench@example.com", "bench password", iterations=5000)
        with harness.VaultServer(os.path.join(work, "data.json"), [acct]) as vault:
            cid = vault.add_item(vc.login_item(acct.user_key, "big", item_key=True))
            vault.add_attachment(cid, "data.bin", data)
            stored = len(vault.attachment_file(cid, vault.raw_item(cid)["attachments"][0]["id"]))
            env = {"PATH": "/usr/bin:/bin", "HOME": work, "VLT_STATE_DIR": os.path.join(work, "state"),
                   "VLT_SERVER": vault.url, "VLT_EMAIL": acct.email, "VLT_PASSWORD": acct.password,
                   "no_proxy": "127.0.0.1,localhost"}
            subprocess.run([kovra, "login"], env=env, check=True, timeout=60)
            out_path = os.path.join(work, "out.bin")
            listing, download = [], []
            for _ in range(RUNS):
                listing.append(peak_rss([kovra, "get", "big"], env, subprocess.DEVNULL))
                with open(out_path, "wb") as out:
                    download.append(peak_rss([kovra, "get", "big", "--attachment", "data.bin"], env, out))
                with open(out_path, "rb") as f:
                    if hashlib.sha256(f.read()).digest() != hashlib.sha256(data).digest():
                        sys.exit("kovra wrote other bytes than the attachment's")
    base, peak = min(listing), min(download)
    extra = peak - base
    print(f"attachment: {a.mib} MiB of content, {stored / MIB:.2f} MiB stored (encrypted)")
    print(f"peak RSS, kovra get big (no download):     {base / MIB:7.1f} MiB")
    print(f"peak RSS, kovra get big --attachment ...:  {peak / MIB:7.1f} MiB")
    print(f"cost of the download:                      {extra / MIB:7.1f} MiB = file + {(extra - stored) / MIB:.1f} MiB")
    print(f"target: file + 16 MiB = {(stored + SLACK) / MIB:.1f} MiB: {'met' if extra <= stored + SLACK else 'missed'}")
    print(f"(least of {RUNS} runs each; the whole process: {peak / MIB:.1f} MiB = file + {(peak - stored) / MIB:.1f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
