#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Time of `kovra inject` on a large template, next to `kovra list` of the same vault.

    /usr/bin/python3 bench/inject.py --kovra build/kovra [--size 10000] [--runs 20]
                                     [--mib 10] [--refs 10000] [--results bench/RESULTS.md]

Generates (or reuses, from bench/out/) the benchmark vault of --size items, serves it from
bench/sync_server.py as bench/run.py does (plain HTTP, Vaultwarden's sorted member order), and
writes a template of --mib MiB holding --refs references `{{ kovra://ITEM/password }}` to
items spread over the whole vault (a tenth as many items as references, so each is named ten
times), the rest lines of filler text with a `{{` now and then that is no reference. It then
times, interleaved, `kovra list` (the baseline) and `kovra inject -i TEMPLATE`, and checks
inject's output byte for byte against the template filled in by this script. The target: the
median of inject at most 1.5 x the median of list. A report, not a test: nothing fails on a
number, only on a wrong output.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import run as bench  # noqa: E402
import vaultgen  # noqa: E402
from sync_server import BenchServer  # noqa: E402

MIB = 1024 * 1024
TARGET_RATIO = 1.5
SECTION = "## Template injection"


def picked_items(meta: dict, refs: int) -> list:
    """A tenth as many items as references, spread evenly over the vault, so that the sync is
    read to its end."""
    names, count = meta["live_names"], max(1, refs // 10)
    return names[:: max(1, len(names) // count)][:count]


def make_template(passwords: dict, mib: int, refs: int) -> tuple[bytes, bytes]:
    """The template and what inject must make of it."""
    picked = list(passwords)
    target = mib * MIB
    filler_line = b"# filler text, {{ not a reference }}, \xc3\xa9 and more words to make a config file\n"
    per_ref = target // refs
    template, filled = bytearray(), bytearray()
    for i in range(refs):
        name = picked[i % len(picked)]
        ref = "kovra://" + urllib.parse.quote(name, safe="") + "/password"
        line = f"key_{i} = {{{{ {ref} }}}}\n".encode()
        value = passwords.get(name, "")
        pad = filler_line * max(0, (per_ref - len(line)) // len(filler_line))
        template += pad + line
        filled += pad + f"key_{i} = {value}\n".encode()
    tail = filler_line * max(0, (target - len(template)) // len(filler_line))
    return bytes(template + tail), bytes(filled + tail)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kovra", default=os.path.join(ROOT, "build", "kovra"))
    ap.add_argument("--size", type=int, default=10_000, help="items in the vault")
    ap.add_argument("--runs", type=int, default=20, help="interleaved runs of each command")
    ap.add_argument("--mib", type=int, default=10, help="size of the template in MiB")
    ap.add_argument("--refs", type=int, default=10_000, help="references in the template")
    ap.add_argument("--results", default=bench.RESULTS, help="the report whose section to replace")
    a = ap.parse_args()
    kovra = os.path.abspath(a.kovra)
    vdir = vaultgen.ensure(a.size, bench.OUT_ROOT, None, bench.log, True)
    meta = vaultgen.load_meta(vdir)
    with tempfile.TemporaryDirectory(prefix="kovra-bench-inject-") as work:
        server = BenchServer([vdir], os.path.join(work, "server.log"), sorted_members=True)
        server.start()
        try:
            env = dict(bench.base_env(), VLT_STATE_DIR=os.path.join(work, "state"), VLT_SERVER=server.url,
                       VLT_EMAIL=meta["email"], VLT_PASSWORD=meta["password"])
            bench.login(kovra, env, "kovra login")
            template, want = make_template(passwords_of(kovra, env, picked_items(meta, a.refs)), a.mib, a.refs)
            path = os.path.join(work, "template.conf")
            with open(path, "wb") as f:
                f.write(template)
            got = bench.run_checked([kovra, "inject", "-i", path], env, "kovra inject").stdout
            if got != want:
                sys.exit("kovra inject wrote other bytes than the filled template")
            commands = [("list", [kovra, "list"]), ("inject", [kovra, "inject", "-i", path])]
            samples = {name: [] for name, _ in commands}
            bench.log(f"{a.runs} interleaved runs of list and inject ...")
            for _ in range(a.runs):
                for name, cmd in commands:
                    samples[name].append(bench.timed(cmd, env, name))
        finally:
            server.stop()
    med = {k: statistics.median(v) for k, v in samples.items()}
    ratio = med["inject"] / med["list"]
    refs_names = len({m for m in re.findall(rb"kovra://([^/]*)/", template)})
    lines = [
        SECTION, "",
        f"`bench/inject.py --size {a.size} --runs {a.runs} --mib {a.mib} --refs {a.refs}` on "
        f"{dt.datetime.now(dt.timezone.utc):%Y-%m-%d %H:%M} UTC, kovra commit {bench.git_commit()}, "
        f"{os.cpu_count()} cores: a template of {len(template) / MIB:.1f} MiB with {a.refs:,} references "
        f"to {refs_names:,} items spread over a vault of {a.size:,} items (plain HTTP), output checked "
        "byte for byte; milliseconds per run, interleaved.", "",
        "| command | median ms | min–max ms | × list |", "|---|---|---|---|",
    ]
    for name, s in samples.items():
        lines.append(f"| `{name}` | {med[name]:.1f} | {min(s):.1f}–{max(s):.1f} | {med[name] / med['list']:.2f} |")
    lines += ["", f"Target: inject ≤ {TARGET_RATIO} × list: {'met' if ratio <= TARGET_RATIO else 'missed'} "
              f"({ratio:.2f})."]
    text = "\n".join(lines) + "\n"
    print(text)
    if a.results:
        write_section(a.results, text)
    return 0


def passwords_of(kovra: str, env: dict, names: list) -> dict:
    """The password of each item the template names, as `kovra get` prints it (an empty line
    for an item without one), so that the check compares inject with get."""
    out = {}
    for name in names:
        p = bench.run_checked([kovra, "get", name, "--field", "password"], env, "kovra get")
        out[name] = p.stdout.decode("utf-8")[:-1]
    return out


def write_section(path: str, text: str) -> None:
    """Replaces this benchmark's section of the report (or adds it at the end)."""
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        old = ""
    start = old.find(SECTION)
    if start >= 0:
        end = old.find("\n## ", start + len(SECTION))
        old = old[:start] + (old[end + 1:] if end >= 0 else "")
    with open(path, "w", encoding="utf-8") as f:
        f.write(old.rstrip("\n") + "\n\n" + text)


if __name__ == "__main__":
    sys.exit(main())
