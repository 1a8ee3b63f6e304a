#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kovra's benchmark: list/get/env on large vaults against a plain sync download, and sign-in
against the reference key-derivation tools.

    /usr/bin/python3 bench/run.py --kovra build/kovra [--sizes 1000,10000,50000] [--runs 20]
                                  [--quick]

For each vault size it generates (or reuses, from bench/out/) a realistic vault, serves it on
127.0.0.1 from bench/sync_server.py with a pre-serialised sync answer, logs in once and then
times, interleaved, `kovra list`, `kovra get` of the first and of the last item, `kovra env` of
a middle item and the baseline `curl` download of the same sync answer with the same token.
It also takes each command's peak resident set size under /usr/bin/time, the instructions
that `kovra list` and `kovra get` spend per item under valgrind's callgrind (from the 1,000-
and 10,000-item vaults), and the time of `kovra login` with PBKDF2 (600,000 iterations) and
Argon2id (64 MiB, 3 passes, 4 lanes) next to `openssl kdf` and the `argon2` tool.

The result is a report, not a test: targets are shown as met or missed and nothing fails on a
number. It fails only when a command exits non-zero or prints something other than expected,
because then the timings would not mean anything. The tables go to standard output and to
bench/RESULTS.md.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import vaultcrypto as vc  # noqa: E402
import vaultgen  # noqa: E402
from sync_server import BenchServer  # noqa: E402

OUT_ROOT = os.path.join(HERE, "out")
RESULTS = os.path.join(HERE, "RESULTS.md")
TIME = "/usr/bin/time"
MIB = 1024 * 1024

# Targets. The per-item instruction count comes from `kovra list` on the 1,000- and
# 10,000-item vaults; the others are read at 10,000 items.
TARGET_LIST_RATIO = 3.0
TARGET_GET_RATIO = 2.5
TARGET_INSTR_PER_ITEM = 45_000
TARGET_KDF_RATIO = 1.1
RSS_FACTOR, RSS_SLACK = 3, 16 * MIB

SIGNIN_PASSWORD = "correct horse battery staple"
PBKDF2_ITERATIONS = 600_000
LIGHT_ITERATIONS = 5000  # the fewest kovra accepts
LIGHT_LOGIN = f"kovra login (PBKDF2, {LIGHT_ITERATIONS:,} iterations)"
ARGON2_MEMORY_MIB, ARGON2_PASSES, ARGON2_LANES = 64, 3, 4


class BenchError(RuntimeError):
    pass


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Running commands


def base_env() -> dict:
    """The environment for every measured command: no proxy may stand between a client and
    127.0.0.1, and no session variable of the caller's may leak into a run."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("VLT_")}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    return env


def run_checked(cmd: list, env: dict, what: str, *, stdout=subprocess.PIPE, input_=None,
                timeout: float = 600) -> subprocess.CompletedProcess:
    p = subprocess.run(cmd, env=env, stdout=stdout, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL if input_ is None else None, input=input_,
                       timeout=timeout)
    if p.returncode != 0:
        raise BenchError(f"{what} exited {p.returncode}: "
                         f"{p.stderr.decode('utf-8', 'replace').strip()[:2000]}")
    return p


def timed(cmd: list, env: dict, what: str, input_=None) -> float:
    """Wall time of one run in milliseconds, output discarded."""
    t0 = time.perf_counter()
    run_checked(cmd, env, what, stdout=subprocess.DEVNULL, input_=input_)
    return (time.perf_counter() - t0) * 1000.0


def peak_rss(cmd: list, env: dict, what: str, input_=None) -> int:
    """Maximum resident set size in bytes of one run, from /usr/bin/time -v."""
    p = run_checked([TIME, "-v"] + cmd, env, what, stdout=subprocess.DEVNULL, input_=input_)
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    if not m:
        raise BenchError(f"{what}: no peak RSS in the output of {TIME} -v")
    return int(m.group(1)) * 1024


def instructions(cmd: list, env: dict, what: str) -> int:
    """Instructions executed by one run under callgrind."""
    p = run_checked(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                    env, what, stdout=subprocess.DEVNULL, timeout=1800)
    m = re.search(rb"Collected\s*:\s*(\d+)", p.stderr)
    if not m:
        raise BenchError(f"{what}: no instruction count in valgrind's output")
    return int(m.group(1))


def summary(samples: list) -> dict:
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples),
            "n": len(samples)}


# ---------------------------------------------------------------------------------------------
# One vault size


def login(kovra: str, env: dict, what: str) -> None:
    run_checked([kovra, "login"], env, what)


def check_outputs(kovra: str, env: dict, meta: dict, curl_check: list) -> int:
    """Runs every measured command once and checks what it prints; returns the size of the
    sync answer in bytes as curl received it."""
    p = run_checked([kovra, "list"], env, "kovra list")
    names = p.stdout.decode("utf-8").splitlines()
    want = meta["live_names"]
    if len(names) != len(want):
        raise BenchError(f"kovra list printed {len(names)} lines, the vault has {len(want)} "
                         "live decryptable items")
    if names != want:
        bad = next(i for i, (a, b) in enumerate(zip(names, want)) if a != b)
        raise BenchError(f"kovra list line {bad + 1} is {names[bad]!r}, expected {want[bad]!r}")

    for which in ("first", "last"):
        info = meta[which]
        p = run_checked([kovra, "get", info["name"]], env, f"kovra get ({which})")
        item = json.loads(p.stdout)
        got = (item.get("name"), (item.get("login") or {}).get("username"),
               (item.get("login") or {}).get("password"), item.get("uris"))
        exp = (info["name"], info["username"], info["password"], info["uris"])
        if got != exp:
            raise BenchError(f"kovra get ({which}) printed {got!r}, expected {exp!r}")

    info = meta["middle"]
    p = run_checked([kovra, "env", info["name"]], env, "kovra env")
    exp = "".join(f"export {k}='{v}'\n" for k, v in info["fields"])
    if p.stdout.decode("utf-8") != exp:
        raise BenchError(f"kovra env printed {p.stdout[:300]!r}, expected {exp[:300]!r}")

    p = run_checked(curl_check, env, "curl")
    code, size = p.stdout.decode().split()
    if code != "200":
        raise BenchError(f"curl got HTTP {code} for the sync answer")
    return int(size)


def bench_size(size: int, args, env0: dict, tools: dict) -> dict:
    vdir = vaultgen.ensure(size, OUT_ROOT, args.jobs, log)
    meta = vaultgen.load_meta(vdir)
    res = {"size": size, "counts": meta["counts"]}
    work = tempfile.mkdtemp(prefix=f"kovra-bench-{size}-")
    server = BenchServer([vdir], os.path.join(work, "server.log"))
    try:
        log(f"[{size:,}] starting the server ...")
        server.start()
        env = dict(env0, VLT_STATE_DIR=os.path.join(work, "state"), VLT_SERVER=server.url,
                   VLT_EMAIL=meta["email"], VLT_PASSWORD=meta["password"])
        login(args.kovra, env, "kovra login")
        with open(os.path.join(work, "state", "state.json"), encoding="utf-8") as f:
            token = json.load(f)["access_token"]
        # The baseline needs no session; only kovra reads the state directory.
        sync_url = server.url + "/api/sync?excludeDomains=true"
        curl = ["curl", "-s", "-o", "/dev/null", "-H", f"Authorization: Bearer {token}", sync_url]
        curl_check = curl[:-1] + ["-w", "%{http_code} %{size_download}", sync_url]

        log(f"[{size:,}] checking outputs ...")
        res["body_bytes"] = check_outputs(args.kovra, env, meta, curl_check)

        commands = [
            ("list", [args.kovra, "list"]),
            ("get first", [args.kovra, "get", meta["first"]["name"]]),
            ("get last", [args.kovra, "get", meta["last"]["name"]]),
            ("env middle", [args.kovra, "env", meta["middle"]["name"]]),
            ("curl baseline", curl),
        ]
        samples = {name: [] for name, _ in commands}
        log(f"[{size:,}] {args.runs} interleaved runs of {len(commands)} commands ...")
        for _ in range(args.runs):
            for name, cmd in commands:
                samples[name].append(timed(cmd, env, name))
        res["times"] = {name: summary(s) for name, s in samples.items()}

        if tools.get("time"):
            log(f"[{size:,}] peak RSS ...")
            res["rss"] = {name: peak_rss(cmd, env, name) for name, cmd in commands}
        if tools.get("valgrind") and size in (1000, 10000):
            log(f"[{size:,}] instructions under callgrind ...")
            res["instr"] = {name: instructions(cmd, env, name) for name, cmd in commands[:2]}
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return res


# ---------------------------------------------------------------------------------------------
# Sign-in


def signin_vault(directory: str, account: vc.Account) -> None:
    """A small vault for a sign-in account: the login's one sync should cost little."""
    items = [vaultgen.vs.complete_cipher(
        vc.login_item(account.user_key, f"site-{i}", username="me", password="pw",
                      uris=["https://example.com/"]), vaultgen.vs.Clock()) for i in range(10)]
    meta = {"email": account.email, "password": account.password}
    vaultgen.write_vault(directory, account, [], json.dumps(items), meta)


def bench_signin(args, env0: dict, tools: dict) -> dict:
    # A derivation is the difference of two logins' medians, each a few hundred milliseconds
    # on a machine whose speed varies by a fifth from run to run: twice the runs keep that
    # difference steadier.
    runs = max(5, 2 * args.runs)
    work = tempfile.mkdtemp(prefix="kovra-bench-signin-")
    server = None
    res: dict = {"runs": runs}
    try:
        log("[sign-in] registering the accounts ...")
        pb = vc.register("signin-pbkdf2@example.com", SIGNIN_PASSWORD, iterations=PBKDF2_ITERATIONS)
        ar = vc.register("signin-argon2@example.com", SIGNIN_PASSWORD, kdf=vc.KDF_ARGON2ID,
                         iterations=ARGON2_PASSES, memory=ARGON2_MEMORY_MIB,
                         parallelism=ARGON2_LANES)
        # The same sign-in with a key derivation that costs next to nothing shows what the
        # requests and the state file add to the two above.
        light = vc.register("signin-light@example.com", SIGNIN_PASSWORD,
                            iterations=LIGHT_ITERATIONS)
        dirs = [os.path.join(work, n) for n in ("pbkdf2", "argon2", "light")]
        for d, acct in zip(dirs, (pb, ar, light)):
            signin_vault(d, acct)
        server = BenchServer(dirs, os.path.join(work, "server.log"))
        server.start()

        def kenv(acct):
            return dict(env0, VLT_STATE_DIR=os.path.join(work, "state-" + acct.email),
                        VLT_SERVER=server.url, VLT_EMAIL=acct.email, VLT_PASSWORD=acct.password)

        salt = vc.normalize_email(pb.email)
        commands = [("kovra login (PBKDF2)", [args.kovra, "login"], kenv(pb), None)]
        if tools.get("openssl"):
            openssl = ["openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                       "-kdfopt", f"pass:{SIGNIN_PASSWORD}", "-kdfopt", f"salt:{salt}",
                       "-kdfopt", f"iter:{PBKDF2_ITERATIONS}", "PBKDF2"]
            out = run_checked(openssl, env0, "openssl kdf").stdout.decode()
            if bytes.fromhex(out.strip().replace(":", "")) != pb.master_key:
                raise BenchError("openssl kdf does not derive the account's master key")
            commands.append(("openssl kdf PBKDF2", openssl, env0, None))
        commands.append(("kovra login (Argon2id)", [args.kovra, "login"], kenv(ar), None))
        if tools.get("argon2"):
            # The tool takes its salt as text; the time does not depend on the salt's bytes.
            # m is log2 of the memory in KiB: 16 gives 64 MiB.
            m_log2 = (ARGON2_MEMORY_MIB * 1024).bit_length() - 1
            tool = ["argon2", ar.email, "-id", "-t", str(ARGON2_PASSES), "-m", str(m_log2),
                    "-p", str(ARGON2_LANES), "-l", "32", "-r"]
            pw = SIGNIN_PASSWORD.encode()
            out = run_checked(tool, env0, "argon2", input_=pw).stdout.decode().strip()
            from argon2.low_level import Type, hash_secret_raw
            want = hash_secret_raw(pw, ar.email.encode(), time_cost=ARGON2_PASSES,
                                   memory_cost=ARGON2_MEMORY_MIB * 1024,
                                   parallelism=ARGON2_LANES, hash_len=32, type=Type.ID,
                                   version=19).hex()
            if out != want:
                raise BenchError("the argon2 tool does not derive with the account's parameters")
            commands.append(("argon2 tool", tool, env0, pw))

        commands.append((LIGHT_LOGIN, [args.kovra, "login"], kenv(light), None))
        for name, cmd, env, inp in commands:   # one untimed round, which also checks kovra
            run_checked(cmd, env, name, stdout=subprocess.DEVNULL, input_=inp)
        log(f"[sign-in] {runs} interleaved runs of {len(commands)} commands ...")
        samples = {c[0]: [] for c in commands}
        for _ in range(runs):
            for name, cmd, env, inp in commands:
                samples[name].append(timed(cmd, env, name, input_=inp))
        res["times"] = {name: summary(s) for name, s in samples.items()}
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return res


# ---------------------------------------------------------------------------------------------
# Report


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git_commit() -> str:
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        # The report of an earlier run is not part of the build being measured.
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--",
                                ".", ":(exclude)bench/RESULTS.md"],
                               capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def tool_version(cmd: list) -> str:
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        text = (p.stdout or p.stderr).strip()
        return text.splitlines()[0] if text else "unknown"
    except (OSError, subprocess.TimeoutExpired):
        return "missing"


def kdf_share(times: dict, login: str):
    """The key derivation's part of a login's median: the login less the light login."""
    if login not in times or LIGHT_LOGIN not in times:
        return None
    return max(0.0, times[login]["median"] - times[LIGHT_LOGIN]["median"])


def ms(x: float) -> str:
    return f"{x:,.1f}" if x < 1000 else f"{x:,.0f}"


def mib(b: float) -> str:
    return f"{b / MIB:,.1f}"


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


def table(head: list, rows: list) -> list:
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return out + [""]


def report(args, sizes_res: list, signin: dict | None, tools: dict) -> str:
    L = ["# kovra benchmark results", ""]
    L += [f"- Date: {dt.datetime.now(dt.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
          f"- CPU: {cpu_model()}, {os.cpu_count()} cores; Linux {platform.release()}",
          f"- kovra commit: {git_commit()}",
          f"- Runs: {args.runs} per command and vault, interleaved; sign-in "
          f"{signin['runs'] if signin else '-'} runs, interleaved",
          f"- Tools: {tools['curl_version']}; {tools['valgrind_version']}; "
          f"{tools['openssl_version']}",
          "- Vault server: bench/sync_server.py on 127.0.0.1, sync answer serialised once and "
          "served with Content-Length over keep-alive HTTP/1.1, plain HTTP",
          "- Command line: `bench/run.py " + " ".join(args.argv) + "`", ""]

    L += ["## Vaults", ""]
    rows = []
    for r in sizes_res:
        c = r["counts"]
        rows.append([f"{r['size']:,}", f"{c['live']:,}", f"{c['login']:,} / {c['note']:,} / "
                     f"{c['card']:,} / {c['identity']:,}", f"{c['trash']:,}", f"{c['foreign']:,}",
                     f"{c['item_keys']:,}", mib(r["body_bytes"]),
                     f"{r['body_bytes'] / r['size']:,.0f}"])
    L += table(["items", "live, decryptable", "login / note / card / identity", "in trash",
                "foreign key", "own item key", "sync body (MiB)", "bytes per item"], rows)

    L += ["## Wall time", "",
          "Milliseconds per run, from process start to exit, measured around the whole "
          "command; the ratio is the command's median over the curl baseline's median on the "
          "same vault.", ""]
    rows = []
    for r in sizes_res:
        base = r["times"]["curl baseline"]["median"]
        for name, s in r["times"].items():
            rows.append([f"{r['size']:,}", f"`{name}`", ms(s["median"]),
                         f"{ms(s['min'])}–{ms(s['max'])}", f"{s['median'] / base:.2f}"])
    L += table(["items", "command", "median ms", "min–max ms", "× curl"], rows)

    if any("rss" in r for r in sizes_res):
        L += ["## Peak memory", "",
              "Maximum resident set size of one run under `/usr/bin/time -v`; the target is "
              f"{RSS_FACTOR} × the sync body + {RSS_SLACK // MIB} MiB.", ""]
        rows = []
        for r in sizes_res:
            if "rss" not in r:
                continue
            limit = RSS_FACTOR * r["body_bytes"] + RSS_SLACK
            for name, b in r["rss"].items():
                is_kovra = name != "curl baseline"
                rows.append([f"{r['size']:,}", f"`{name}`", mib(b), mib(r["body_bytes"]),
                             mib(limit) if is_kovra else "–",
                             verdict(b <= limit) if is_kovra else "–"])
        L += table(["items", "command", "peak RSS (MiB)", "sync body (MiB)", "target (MiB)",
                    ""], rows)

    instr = {r["size"]: r["instr"] for r in sizes_res if "instr" in r}
    per_item = {}
    if instr:
        L += ["## Instructions", "",
              "Instructions executed under `valgrind --tool=callgrind`; per item is "
              "(I(10,000) − I(1,000)) / 9,000, so start-up, the session and the request "
              "itself cancel out.", ""]
        rows = []
        for name in next(iter(instr.values())):
            small, large = instr.get(1000, {}).get(name), instr.get(10000, {}).get(name)
            if small is not None and large is not None:
                per_item[name] = (large - small) / 9000
            rows.append([f"`{name}`", f"{small:,}" if small is not None else "–",
                         f"{large:,}" if large is not None else "–",
                         f"{per_item[name]:,.0f}" if name in per_item else "–"])
        L += table(["command", "1,000 items", "10,000 items", "per item"], rows)

    if signin:
        L += ["## Sign-in", "",
              f"`kovra login` (prelogin, key derivation, token request, one sync of a "
              f"10-item vault, two state-file writes) next to the key derivation alone in the "
              f"reference tool. PBKDF2-HMAC-SHA256 with {PBKDF2_ITERATIONS:,} iterations; "
              f"Argon2id with {ARGON2_MEMORY_MIB} MiB, {ARGON2_PASSES} passes, "
              f"{ARGON2_LANES} lanes.", ""]
        L += ["The key derivation inside `kovra login` is the login's median less the median of "
              "the same login with a derivation that costs next to nothing (the last row): "
              "what is left is the derivation, which is what the reference tool does.", ""]
        t = signin["times"]
        rows = []
        for kdf, k, ref in (("PBKDF2", "kovra login (PBKDF2)", "openssl kdf PBKDF2"),
                            ("Argon2id", "kovra login (Argon2id)", "argon2 tool")):
            if k not in t:
                continue
            r = t.get(ref)
            d = kdf_share(t, k)
            rows.append([kdf, ms(t[k]["median"]), f"{ms(t[k]['min'])}–{ms(t[k]['max'])}",
                         ms(d) if d is not None else "–",
                         f"`{ref}`" if r else "–", ms(r["median"]) if r else "–",
                         f"{ms(r['min'])}–{ms(r['max'])}" if r else "–",
                         f"{t[k]['median'] / r['median']:.2f}" if r else "–",
                         f"{d / r['median']:.2f}" if r and d is not None else "–"])
        if LIGHT_LOGIN in t:
            s = t[LIGHT_LOGIN]
            rows.append([f"PBKDF2, {LIGHT_ITERATIONS:,} iterations (requests and state "
                         "file alone)", ms(s["median"]), f"{ms(s['min'])}–{ms(s['max'])}",
                         "–", "–", "–", "–", "–", "–"])
        L += table(["KDF", "kovra login median ms", "min–max", "derivation ms", "reference",
                    "median ms", "min–max", "login / tool", "derivation / tool"], rows)

    L += ["## Targets", ""]
    rows = []
    at10k = next((r for r in sizes_res if r["size"] == 10000), None)
    if at10k:
        base = at10k["times"]["curl baseline"]["median"]
        ratio = at10k["times"]["list"]["median"] / base
        rows.append(["`list` at 10,000 items", f"{ratio:.2f} × curl",
                     f"≤ {TARGET_LIST_RATIO} × curl", verdict(ratio <= TARGET_LIST_RATIO)])
    else:
        rows.append(["`list` at 10,000 items", "not measured", f"≤ {TARGET_LIST_RATIO} × curl",
                     "–"])
    if "list" in per_item:
        v = per_item["list"]
        rows.append(["instructions per item (`list`)", f"{v:,.0f}",
                     f"≤ {TARGET_INSTR_PER_ITEM:,}",
                     verdict(v <= TARGET_INSTR_PER_ITEM)])
    else:
        rows.append(["instructions per item (`list`)", "not measured",
                     f"≤ {TARGET_INSTR_PER_ITEM:,}", "–"])
    if at10k:
        ratio = at10k["times"]["get first"]["median"] / base
        rows.append(["`get` first item at 10,000 items", f"{ratio:.2f} × curl",
                     f"≤ {TARGET_GET_RATIO} × curl", verdict(ratio <= TARGET_GET_RATIO)])
    else:
        rows.append(["`get` first item at 10,000 items", "not measured",
                     f"≤ {TARGET_GET_RATIO} × curl", "–"])
    if at10k and "rss" in at10k:
        limit = RSS_FACTOR * at10k["body_bytes"] + RSS_SLACK
        worst = max((b, n) for n, b in at10k["rss"].items() if n != "curl baseline")
        rows.append(["peak RSS at 10,000 items (largest kovra command)",
                     f"{mib(worst[0])} MiB (`{worst[1]}`)", f"≤ {mib(limit)} MiB",
                     verdict(worst[0] <= limit)])
    else:
        rows.append(["peak RSS at 10,000 items", "not measured", "3 × body + 16 MiB", "–"])
    for kdf, k, ref in (("PBKDF2", "kovra login (PBKDF2)", "openssl kdf PBKDF2"),
                        ("Argon2id", "kovra login (Argon2id)", "argon2 tool")):
        t = signin["times"] if signin else {}
        d = kdf_share(t, k) if k in t else None
        if d is not None and ref in t:
            ratio = d / t[ref]["median"]
            rows.append([f"`login` key derivation with {kdf}", f"{ratio:.2f} × `{ref}`",
                         f"≤ {TARGET_KDF_RATIO} ×", verdict(ratio <= TARGET_KDF_RATIO)])
        else:
            rows.append([f"`login` with {kdf}", "not measured", f"≤ {TARGET_KDF_RATIO} ×",
                         "–"])
    L += table(["target", "measured", "limit", ""], rows)
    return "\n".join(L)


# ---------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description="benchmark kovra against a local vault server")
    p.add_argument("--kovra", required=True, help="path of the kovra binary")
    p.add_argument("--sizes", help="comma-separated vault sizes (default 1000,10000,50000)")
    p.add_argument("--runs", type=int, help="interleaved runs per command (default 20)")
    p.add_argument("--quick", action="store_true",
                   help="for development: sizes 1000,10000 and 5 runs unless given")
    p.add_argument("--jobs", type=int, default=None,
                   help="processes for generating vaults (default: one per core)")
    p.add_argument("--results", default=RESULTS, help="where to write the markdown report")
    a = p.parse_args(argv)
    a.argv = list(argv)
    sizes = a.sizes or ("1000,10000" if a.quick else "1000,10000,50000")
    a.sizes = [int(s) for s in sizes.split(",") if s.strip()]
    if any(s < 3 for s in a.sizes):
        p.error("every vault size must be at least 3")
    a.runs = a.runs or (5 if a.quick else 20)
    if a.runs < 1:
        p.error("--runs must be at least 1")
    a.kovra = os.path.abspath(a.kovra)
    if not os.access(a.kovra, os.X_OK):
        p.error(f"{a.kovra} is not an executable file")
    return a


def find_tools() -> dict:
    tools = {"curl": shutil.which("curl"), "time": os.access(TIME, os.X_OK),
             "valgrind": shutil.which("valgrind"), "openssl": shutil.which("openssl"),
             "argon2": shutil.which("argon2")}
    if not tools["curl"]:
        raise BenchError("curl is needed for the baseline (scripts/deps.sh bench installs it)")
    for name in ("time", "valgrind", "openssl", "argon2"):
        if not tools[name]:
            log(f"note: {name} is missing, its part of the report is left out "
                "(scripts/deps.sh bench installs it)")
    tools["curl_version"] = " ".join(tool_version(["curl", "--version"]).split()[:2])
    tools["valgrind_version"] = (tool_version(["valgrind", "--version"])
                                 if tools["valgrind"] else "valgrind missing")
    tools["openssl_version"] = (" ".join(tool_version(["openssl", "version"]).split()[:2])
                                if tools["openssl"] else "openssl missing")
    return tools


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    # A SIGTERM unwinds like Ctrl-C, so that every server started here is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        tools = find_tools()
        env0 = base_env()
        sizes_res = [bench_size(size, args, env0, tools) for size in args.sizes]
        signin = bench_signin(args, env0, tools)
    except BenchError as e:
        log(f"bench: {e}")
        return 1
    except KeyboardInterrupt:
        log("bench: interrupted")
        return 130
    text = report(args, sizes_res, signin, tools)
    print(text)
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(text)
    log(f"written to {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
