#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kovra's benchmark: list/get/env on large vaults against a plain sync download, over plain
HTTP and over HTTPS with a gzip-compressed answer, and sign-in against the reference
key-derivation tools.

    /usr/bin/python3 bench/run.py --kovra build/kovra [--sizes 1000,10000,50000] [--runs 20]
                                  [--transports http,https] [--quick]

For each vault size it generates (or reuses, from bench/out/) a realistic vault, a third of it
shared through two organizations, and serves it on 127.0.0.1 from bench/sync_server.py with a
pre-serialised sync answer whose members are in Vaultwarden's sorted order. For each transport
(plain HTTP; HTTPS with a self-signed certificate made for the run and the answer sent
gzip-compressed) it logs in once and then times, interleaved, `kovra list`, `kovra get` of the
first and of the last item, `kovra env` of a middle item and the baseline `curl` download of
the same sync answer with the same token (over HTTPS `curl --compressed` with the same
certificate file). It also takes each command's peak resident set size under /usr/bin/time,
the instructions that `kovra list`, `kovra get` and curl spend per item under valgrind's
callgrind (from the 1,000- and 10,000-item vaults), and the time of `kovra login` with PBKDF2
(600,000 iterations) and Argon2id (64 MiB, 3 passes, 4 lanes) next to `openssl kdf` and the
`argon2` tool.

The result is a report, not a test: targets are shown as met or missed and nothing fails on a
number. It fails only when a command exits non-zero or prints something other than expected,
because then the timings would not mean anything. The tables go to standard output and to
bench/RESULTS.md, the picture of the times to bench/results.png.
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
import harness  # noqa: E402
import vaultcrypto as vc  # noqa: E402
import vaultgen  # noqa: E402
from sync_server import GZIP_LEVEL, BenchServer  # noqa: E402

OUT_ROOT = os.path.join(HERE, "out")
RESULTS = os.path.join(HERE, "RESULTS.md")
PICTURE = os.path.join(HERE, "results.png")
TIME = "/usr/bin/time"
MIB = 1024 * 1024

# Targets, the same over both transports. Wall time is the command's median over the curl
# baseline's median on the same vault and transport, at every size measured.
TARGET_RATIO = 2.0               # `list`, `get` of the last item, `env` of a middle item
TARGET_GET_FIRST_RATIO = 1.6     # `get` of the first item
TARGET_RSS, RSS_SIZE = 32 * MIB, 50_000   # peak RSS of every read command at 50,000 items
# Instructions per item of `kovra list` (1,000 to 10,000 items) on main before the streaming
# reader, the figure that must not grow. Over HTTPS the part of it that curl spends as well
# (TLS, inflating) is taken off first.
TARGET_INSTR_PER_ITEM = 28_011
TARGET_KDF_RATIO = 1.1
# The link model (--link): `get` of the last item with a warm sync cache over the revision-date
# request alone, and after a change over the compressed sync plus the one round trip the
# revision-date request adds; peak RSS with the cache at 50,000 items.
TARGET_WARM_RATIO = 1.3
TARGET_CHANGED_RATIO = 1.2
WARM, CHANGED, UNCACHED = "get last, warm cache", "get last after a change", "get last without cache"
CURL_REVISION, CURL_SYNC = "curl revision date", "curl --compressed sync"
RATIO_COMMANDS = ("list", "get last", "env middle")
BASELINE = "curl baseline"


class Transport:
    def __init__(self, key: str, title: str, tls: bool, gzip: bool):
        self.key, self.title, self.tls, self.gzip = key, title, tls, gzip


TRANSPORTS = {"http": Transport("http", "plain HTTP", False, False),
              "https": Transport("https", "HTTPS with gzip", True, True)}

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


def curl_fetch(cmd: list, env: dict, what: str) -> tuple[int, str, str]:
    """Runs a curl command ending in its URL once, with -w; returns (bytes on the wire, HTTP
    version, Content-Encoding)."""
    fmt = "%{http_code} %{size_download} %{http_version} %header{content-encoding}"
    p = run_checked(cmd[:-1] + ["-w", fmt, cmd[-1]], env, what)
    words = p.stdout.decode().split()
    if len(words) < 3 or words[0] != "200":
        raise BenchError(f"{what} got {p.stdout[:100]!r} for the sync answer, not HTTP 200")
    return int(words[1]), words[2], words[3] if len(words) > 3 else ""


def check_outputs(kovra: str, env: dict, meta: dict) -> bool:
    """Runs every measured command once and checks what it prints. A build that does not
    read organization items yet lists exactly the personal ones; returns whether it read the
    organization items."""
    p = run_checked([kovra, "list"], env, "kovra list")
    names = p.stdout.decode("utf-8").splitlines()
    want = meta["live_names"]
    personal = meta["personal_live_names"]
    org_read = names == want
    if not org_read and (names != personal or len(personal) == len(want)):
        if len(names) != len(want):
            raise BenchError(f"kovra list printed {len(names)} lines, the vault has "
                             f"{len(want)} live decryptable items ({len(personal)} personal)")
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
    return org_read


def bench_size(size: int, tr: Transport, args, env0: dict, tools: dict) -> dict:
    vdir = vaultgen.ensure(size, OUT_ROOT, args.jobs, log, not args.no_org_share)
    meta = vaultgen.load_meta(vdir)
    res = {"size": size, "transport": tr.key, "counts": meta["counts"],
           "orgs": meta.get("orgs", [])}
    tag = f"[{size:,}, {tr.title}]"
    work = tempfile.mkdtemp(prefix=f"kovra-bench-{size}-{tr.key}-")
    server = BenchServer([vdir], os.path.join(work, "server.log"),
                         sorted_members=args.member_order == "sorted",
                         tls=args.tls if tr.tls else None, gzip=tr.gzip)
    try:
        log(f"{tag} starting the server ...")
        server.start()
        env = dict(env0, VLT_STATE_DIR=os.path.join(work, "state"), VLT_SERVER=server.url,
                   VLT_EMAIL=meta["email"], VLT_PASSWORD=meta["password"])
        curl = ["curl", "-s", "-o", "/dev/null"]
        if tr.tls:
            # kovra takes the certificate file from SSL_CERT_FILE, curl from --cacert.
            env["SSL_CERT_FILE"] = args.tls[0]
            curl += ["--cacert", args.tls[0]]
        login(args.kovra, env, "kovra login")
        with open(os.path.join(work, "state", "state.json"), encoding="utf-8") as f:
            token = json.load(f)["access_token"]
        # The baseline needs no session; only kovra reads the state directory.
        sync_url = server.url + "/api/sync?excludeDomains=true"
        curl += ["-H", f"Authorization: Bearer {token}", sync_url]
        # The answer as it is, and (over HTTPS) as `curl --compressed` asks for it.
        res["body_bytes"], _, enc = curl_fetch(curl, env, "curl")
        if enc:
            raise BenchError(f"the server sent a {enc} answer to a request without "
                             "Accept-Encoding")
        if tr.gzip:
            curl.insert(2, "--compressed")
            res["wire_bytes"], _, enc = curl_fetch(curl, env, "curl --compressed")
            if enc != "gzip":
                raise BenchError("curl --compressed did not get a gzip-encoded answer")
        else:
            res["wire_bytes"] = res["body_bytes"]

        log(f"{tag} checking outputs ...")
        res["org_read"] = check_outputs(args.kovra, env, meta)

        commands = [
            ("list", [args.kovra, "list"]),
            ("get first", [args.kovra, "get", meta["first"]["name"]]),
            ("get last", [args.kovra, "get", meta["last"]["name"]]),
            ("env middle", [args.kovra, "env", meta["middle"]["name"]]),
            (BASELINE, curl),
        ]
        samples = {name: [] for name, _ in commands}
        log(f"{tag} {args.runs} interleaved runs of {len(commands)} commands ...")
        for _ in range(args.runs):
            for name, cmd in commands:
                samples[name].append(timed(cmd, env, name))
        res["times"] = {name: summary(s) for name, s in samples.items()}

        if tools.get("time"):
            log(f"{tag} peak RSS ...")
            res["rss"] = {name: peak_rss(cmd, env, name) for name, cmd in commands}
        if tools.get("valgrind") and size in (1000, 10000):
            log(f"{tag} instructions under callgrind ...")
            res["instr"] = {name: instructions(cmd, env, name) for name, cmd in
                            (commands[0], commands[1], commands[-1])}
    finally:
        server.stop()
        try:
            res["connections"] = server.connections()
        except OSError:
            res["connections"] = []
        shutil.rmtree(work, ignore_errors=True)
    return res


# ---------------------------------------------------------------------------------------------
# The link model


def bench_link(size: int, args, env0: dict) -> dict:
    """`kovra get` of the last item with the sync cache, over plain HTTP through the bench
    server's link model (each answer a round trip late, its bytes at a set rate, the sync
    answer gzip-compressed), next to curl fetching the revision date and the compressed sync
    over the same link."""
    vdir = vaultgen.ensure(size, OUT_ROOT, args.jobs, log, not args.no_org_share)
    meta = vaultgen.load_meta(vdir)
    rtt, mbit = args.link
    tag = f"[{size:,}, link {rtt:g} ms, {mbit:g} Mbit/s]"
    res = {"size": size, "rtt": rtt, "mbit": mbit}
    work = tempfile.mkdtemp(prefix=f"kovra-bench-{size}-link-")
    server = BenchServer([vdir], os.path.join(work, "server.log"),
                         sorted_members=args.member_order == "sorted", gzip=True, link=(rtt, mbit))
    try:
        log(f"{tag} starting the server ...")
        server.start()
        env = dict(env0, VLT_STATE_DIR=os.path.join(work, "state"), VLT_SERVER=server.url,
                   VLT_EMAIL=meta["email"], VLT_PASSWORD=meta["password"], VLT_CACHE="1")
        login(args.kovra, env, "kovra login")
        with open(os.path.join(work, "state", "state.json"), encoding="utf-8") as f:
            token = json.load(f)["access_token"]
        auth = ["-H", f"Authorization: Bearer {token}"]
        curl_revision = ["curl", "-s", "-o", "/dev/null"] + auth + [
            server.url + "/api/accounts/revision-date"]
        curl_sync = ["curl", "-s", "-o", "/dev/null", "--compressed"] + auth + [
            server.url + "/api/sync?excludeDomains=true"]
        res["wire_bytes"], _, enc = curl_fetch(curl_sync, env, "curl --compressed")
        if enc != "gzip":
            raise BenchError("curl --compressed did not get a gzip-encoded answer over the link")
        get_last = [args.kovra, "get", meta["last"]["name"]]
        uncached = dict(env, VLT_CACHE="0")

        log(f"{tag} checking outputs ...")
        for what, e in (("stores the cache", env), ("reads the cache", env),
                        ("without the cache", uncached)):
            item = json.loads(run_checked(get_last, e, f"kovra get ({what})").stdout)
            if item.get("name") != meta["last"]["name"]:
                raise BenchError(f"kovra get ({what}) printed {item.get('name')!r}")
        if not os.path.exists(os.path.join(work, "state", "sync.cache")):
            raise BenchError("kovra get with VLT_CACHE=1 stored no sync cache")

        samples = {n: [] for n in (WARM, CURL_REVISION, CHANGED, CURL_SYNC, UNCACHED)}
        log(f"{tag} {args.link_runs} interleaved runs of {len(samples)} commands ...")
        for _ in range(args.link_runs):
            samples[WARM].append(timed(get_last, env, WARM))
            samples[CURL_REVISION].append(timed(curl_revision, env, CURL_REVISION))
            server.change()
            samples[CHANGED].append(timed(get_last, env, CHANGED))
            samples[CURL_SYNC].append(timed(curl_sync, env, CURL_SYNC))
            samples[UNCACHED].append(timed(get_last, uncached, UNCACHED))
        res["times"] = {n: summary(v) for n, v in samples.items()}
        if os.access(TIME, os.X_OK):
            log(f"{tag} peak RSS ...")
            res["rss"] = {WARM: peak_rss(get_last, env, WARM)}
            server.change()
            res["rss"][CHANGED] = peak_rss(get_last, env, CHANGED)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return res


def link_section(link_res: list) -> list:
    if not link_res:
        return []
    rtt, mbit = link_res[0]["rtt"], link_res[0]["mbit"]
    L = [f"## Link model: {rtt:g} ms round trip, {mbit:g} Mbit/s", "",
         "Plain HTTP through the bench server's link model: every answer starts a round trip "
         "after its request and its bytes leave at the link's rate; the sync answer is sent "
         "gzip-compressed. `kovra get` of the last item with `VLT_CACHE=1`: with a warm cache "
         "and an unchanged vault (the revision-date request alone), after a change (the "
         "revision date moved before each run: the revision-date request, the sync and a new "
         "cache), and without the cache (the sync alone, as before the cache), next to curl "
         "fetching the revision date and the compressed sync with the same token. Milliseconds "
         "per run, median and min–max.", ""]
    rows = []
    for r in link_res:
        t = r["times"]
        for name in (WARM, CURL_REVISION, CHANGED, CURL_SYNC, UNCACHED):
            s = t[name]
            rows.append([f"{r['size']:,}", f"`{name}`" if name.startswith("get") else name,
                         ms(s["median"]), f"{ms(s['min'])}–{ms(s['max'])}",
                         f"{mib(r['rss'][name])}" if name in r.get("rss", {}) else "–"])
    L += table(["items", "command", "median ms", "min–max ms", "peak RSS MiB"], rows)
    L += ["Compressed sync answer on the wire: " +
          ", ".join(f"{r['size']:,} items {mib(r['wire_bytes'])} MiB" for r in link_res) + ".", ""]
    return L


def link_target_rows(link_res: list) -> list:
    rows = []
    for r in link_res:
        t = r["times"]
        warm = t[WARM]["median"] / t[CURL_REVISION]["median"]
        rows.append([f"`{WARM}` at {r['size']:,} items", f"{warm:.2f} × {CURL_REVISION}",
                     f"≤ {TARGET_WARM_RATIO} ×", verdict(warm <= TARGET_WARM_RATIO)])
        base = t[CURL_SYNC]["median"] + r["rtt"]
        changed = t[CHANGED]["median"] / base
        rows.append([f"`{CHANGED}` at {r['size']:,} items",
                     f"{changed:.2f} × ({CURL_SYNC} + {r['rtt']:g} ms)",
                     f"≤ {TARGET_CHANGED_RATIO} ×", verdict(changed <= TARGET_CHANGED_RATIO)])
    big = next((r for r in link_res if r["size"] == RSS_SIZE and "rss" in r), None)
    what = f"peak RSS with the cache at {RSS_SIZE:,} items"
    if big is not None:
        worst = max((b, n) for n, b in big["rss"].items())
        rows.append([what, f"{mib(worst[0])} MiB (`{worst[1]}`)", f"≤ {TARGET_RSS // MIB} MiB",
                     verdict(worst[0] <= TARGET_RSS)])
    else:
        rows.append([what, "not measured", f"≤ {TARGET_RSS // MIB} MiB", "–"])
    return rows


# ---------------------------------------------------------------------------------------------
# Sign-in


def signin_vault(directory: str, account: vc.Account) -> None:
    """A small vault for a sign-in account: the login's one sync should cost little."""
    items = [vaultgen.vs.complete_cipher(
        vc.login_item(account.user_key, f"site-{i}", username="me", password="pw",
                      uris=["https://example.com/"]), vaultgen.vs.Clock()) for i in range(10)]
    meta = {"email": account.email, "password": account.password}
    vaultgen.write_vault(directory, account, [], vaultgen.vs.dumps(items), meta,
                         vaultgen.vs.dumps(items, sort=True))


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
        server = BenchServer(dirs, os.path.join(work, "server.log"),
                             sorted_members=args.member_order == "sorted")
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
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                                "--", ".", ":(exclude)bench/RESULTS.md",
                                ":(exclude)bench/results.png"],
                               capture_output=True, text=True).stdout.strip()
        src = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h", "--", "cmd",
                              "CMakeLists.txt", "cmake"],
                             capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "") + \
            (f"; kovra's source last changed in {src}" if src and src != head else "")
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


def by_transport(sizes_res: list) -> dict:
    """The results of each transport measured, in the order of TRANSPORTS."""
    out = {}
    for key in TRANSPORTS:
        rs = [r for r in sizes_res if r["transport"] == key]
        if rs:
            out[key] = rs
    return out


def per_item(instr: dict, name: str):
    small, large = instr.get(1000, {}).get(name), instr.get(10000, {}).get(name)
    if small is None or large is None:
        return None
    return (large - small) / 9000


def connections_text(sizes_res: list) -> str:
    """What the server saw of kovra's and curl's connections for the sync answer over HTTPS,
    e.g. "kovra and curl: TLSv1.3 TLS_AES_256_GCM_SHA384, HTTP/1.1 (ALPN http/1.1), gzip";
    then what each asked for in Accept-Encoding."""
    seen: dict = {}
    accept: dict = {}
    for r in sizes_res:
        if r["transport"] != "https":
            continue
        for client, version, cipher, http, alpn, enc, acc in r.get("connections", []):
            if acc == "-":
                continue   # curl's check of the answer as it is
            seen.setdefault(f"{version} {cipher}, {http} (ALPN {alpn}), {enc}", set()).add(client)
            accept.setdefault(client, set()).add(acc)
    if not seen:
        return "not recorded"
    return "; ".join(f"{' and '.join(sorted(c))}: {k}" for k, c in seen.items()) + \
        "; Accept-Encoding asked for: " + \
        ", ".join(f"{c} `{' / '.join(sorted(a))}`" for c, a in sorted(accept.items()))


def header(args, sizes_res: list, signin: dict | None, tools: dict) -> list:
    L = ["# kovra benchmark results", ""]
    L += [f"- Date: {dt.datetime.now(dt.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
          f"- CPU: {cpu_model()}, {os.cpu_count()} cores; Linux {platform.release()}",
          f"- kovra commit: {git_commit()}",
          f"- Runs: {args.runs} per command, vault and transport, interleaved; sign-in "
          f"{signin['runs'] if signin else '-'} runs, interleaved",
          f"- Tools: {tools['curl_version']}; {tools['valgrind_version']}; "
          f"{tools['openssl_version']}",
          "- Vault server: bench/sync_server.py on 127.0.0.1, the sync answer serialised once at "
          "start and served with Content-Length over keep-alive HTTP/1.1"
          + ("; the members of every object in sorted order, as Vaultwarden sends them "
             "(`ciphers` before `profile`)" if args.member_order == "sorted" else
             "; members in the test server's order (`profile` first)"),
          ]
    if "https" in args.transports:
        L += ["- HTTPS with gzip: a self-signed certificate made for the run (bench/out/tls/), "
              "given to kovra by `SSL_CERT_FILE` and to curl by `--cacert`; the answer "
              f"compressed once at start (gzip level {GZIP_LEVEL}) and sent with "
              "`Content-Encoding: gzip` to requests whose Accept-Encoding admits it; as the "
              f"server saw the connections, {connections_text(sizes_res)}"]
    read = {r["org_read"] for r in sizes_res}
    if not args.no_org_share:
        if read == {True}:
            L += ["- Organization items: read by kovra (listed, found and printed like the rest)"]
        elif read == {False}:
            L += ["- Organization items: **left out by this build of kovra** (it does not read "
                  "them yet): `list` prints the personal items only, and the figures are of a "
                  "client that downloads the organization items and skips them"]
        else:
            L += ["- Organization items: read in some runs and left out in others"]
    L += ["- Command line: `bench/run.py " + " ".join(args.argv) + "`", ""]
    return L


def vault_table(sizes_res: list) -> list:
    rows, seen = [], set()
    https = {r["size"]: r for r in sizes_res if r["transport"] == "https"}
    org_names = []
    for r in sizes_res:
        if r["size"] in seen:
            continue
        seen.add(r["size"])
        c = r["counts"]
        org_names = [o["name"] for o in r["orgs"]] or org_names
        orgs = " / ".join(f"{o['live']:,}" for o in r["orgs"])
        gz = https.get(r["size"])
        rows.append([f"{r['size']:,}", f"{c['live']:,}",
                     f"{c['live'] - c.get('org_live', 0):,} / {orgs}" if orgs else f"{c['live']:,}",
                     f"{c['login']:,} / {c['note']:,} / {c['card']:,} / {c['identity']:,}",
                     f"{c['trash']:,}", f"{c['foreign']:,}", f"{c['item_keys']:,}",
                     mib(r["body_bytes"]), mib(gz["wire_bytes"]) if gz else "–",
                     f"{r['body_bytes'] / r['size']:,.0f}"])
    owners = "personal / " + " / ".join(org_names) if org_names else "personal"
    return table(["items", "live, decryptable", f"of which {owners}",
                  "login / note / card / identity", "in trash", "foreign key", "own item key",
                  "sync body (MiB)", "gzip (MiB)", "bytes per item"], rows)


def wall_table(results: list) -> list:
    rows = []
    for r in results:
        base = r["times"][BASELINE]["median"]
        for name, s in r["times"].items():
            rows.append([f"{r['size']:,}", f"`{name}`", ms(s["median"]),
                         f"{ms(s['min'])}–{ms(s['max'])}", f"{s['median'] / base:.2f}"])
    return table(["items", "command", "median ms", "min–max ms", "× curl"], rows)


def target_rows(results: list, tr: Transport, instr: dict) -> list:
    rows = []
    by_size = {r["size"]: r for r in results}
    for name, limit in [(n, TARGET_RATIO) for n in RATIO_COMMANDS] + \
            [("get first", TARGET_GET_FIRST_RATIO)]:
        for size in sorted(set(by_size) | {1000, 10000, 50000}):
            r = by_size.get(size)
            what = f"`{name}` at {size:,} items"
            if r is None:
                rows.append([what, "not measured", f"≤ {limit} × curl", "–"])
                continue
            ratio = r["times"][name]["median"] / r["times"][BASELINE]["median"]
            rows.append([what, f"{ratio:.2f} × curl", f"≤ {limit} × curl",
                         verdict(ratio <= limit)])
    r = by_size.get(RSS_SIZE)
    what = f"peak RSS at {RSS_SIZE:,} items (largest read command)"
    if r is not None and "rss" in r:
        worst = max((b, n) for n, b in r["rss"].items() if n != BASELINE)
        rows.append([what, f"{mib(worst[0])} MiB (`{worst[1]}`)",
                     f"≤ {TARGET_RSS // MIB} MiB", verdict(worst[0] <= TARGET_RSS)])
    else:
        rows.append([what, "not measured", f"≤ {TARGET_RSS // MIB} MiB", "–"])
    v, base = per_item(instr, "list"), per_item(instr, BASELINE)
    if tr.tls:
        what = "instructions per item (`list`) beyond curl's"
        v = v - base if v is not None and base is not None else None
    else:
        what = "instructions per item (`list`)"
    rows.append([what, f"{v:,.0f}" if v is not None else "not measured",
                 f"≤ {TARGET_INSTR_PER_ITEM:,}",
                 verdict(v <= TARGET_INSTR_PER_ITEM) if v is not None else "–"])
    return rows


def kdf_rows(signin: dict | None) -> list:
    rows = []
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
    return rows


def report(args, sizes_res: list, signin: dict | None, tools: dict,
           picture: str | None = None, link_res: list = ()) -> str:
    L = header(args, sizes_res, signin, tools)
    groups = by_transport(sizes_res)

    L += ["## Vaults", ""]
    L += vault_table(sizes_res)

    for key, results in groups.items():
        L += [f"## Wall time: {TRANSPORTS[key].title}", "",
              "Milliseconds per run, from process start to exit, measured around the whole "
              "command; the ratio is the command's median over the curl baseline's median on the "
              "same vault" + (" (`curl --compressed` over the same TLS settings)."
                              if TRANSPORTS[key].tls else "."), ""]
        L += wall_table(results)

    if any("rss" in r for r in sizes_res):
        L += ["## Peak memory", "",
              "Maximum resident set size of one run under `/usr/bin/time -v`, in MiB; the target "
              f"is at most {TARGET_RSS // MIB} MiB for every read command at {RSS_SIZE:,} items.",
              ""]
        keys = list(groups)
        rss = {(r["size"], r["transport"]): r.get("rss", {}) for r in sizes_res}
        rows = []
        for size in args.sizes:
            names = next((list(rss[(size, k)]) for k in keys if rss.get((size, k))), [])
            for name in names:
                rows.append([f"{size:,}", f"`{name}`"] +
                            [mib(rss[(size, k)][name]) if name in rss.get((size, k), {}) else "–"
                             for k in keys])
        L += table(["items", "command"] + [TRANSPORTS[k].title for k in keys], rows)

    instr = {k: {r["size"]: r["instr"] for r in rs if "instr" in r} for k, rs in groups.items()}
    if any(instr.values()):
        L += ["## Instructions", "",
              "Instructions executed under `valgrind --tool=callgrind`; per item is "
              "(I(10,000) − I(1,000)) / 9,000, so start-up, the session and the request "
              "itself cancel out. Over HTTPS curl's own per-item figure (decrypting and "
              "inflating the answer) is the part kovra cannot save; the target is on the rest.",
              ""]
        rows = []
        for key, by_size in instr.items():
            names = next(iter(by_size.values()), {})
            for name in names:
                small, large = by_size.get(1000, {}).get(name), by_size.get(10000, {}).get(name)
                v = per_item(by_size, name)
                rows.append([f"`{name}`", TRANSPORTS[key].title,
                             f"{small:,}" if small is not None else "–",
                             f"{large:,}" if large is not None else "–",
                             f"{v:,.0f}" if v is not None else "–"])
        L += table(["command", "transport", "1,000 items", "10,000 items", "per item"], rows)

    if signin:
        L += ["## Sign-in", "",
              f"`kovra login` (prelogin, key derivation, token request, one sync of a "
              f"10-item vault, two state-file writes) over plain HTTP next to the key derivation "
              f"alone in the reference tool. PBKDF2-HMAC-SHA256 with {PBKDF2_ITERATIONS:,} "
              f"iterations; Argon2id with {ARGON2_MEMORY_MIB} MiB, {ARGON2_PASSES} passes, "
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

    L += link_section(list(link_res))

    for key, results in groups.items():
        tr = TRANSPORTS[key]
        L += [f"## Targets: {tr.title}", ""]
        rows = target_rows(results, tr, instr.get(key, {}))
        if key == "http":
            rows += kdf_rows(signin)
        L += table(["target", "measured", "limit", ""], rows)
    if "http" not in groups:
        L += ["## Targets: sign-in", ""] + table(["target", "measured", "limit", ""],
                                                 kdf_rows(signin))
    if link_res:
        L += ["## Targets: the sync cache over the link model", ""]
        L += table(["target", "measured", "limit", ""], link_target_rows(list(link_res)))
    if picture:
        L += ["## Picture", "", f"![Milliseconds against vault size]({picture})", ""]
    return "\n".join(L)


def draw(args, sizes_res: list, path: str) -> bool:
    """Milliseconds against vault size, one line per command and one for curl, log axes, one
    panel per transport; returns False when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator
    except ImportError:
        log("note: python3-matplotlib is missing, no picture (scripts/deps.sh bench installs it)")
        return False
    groups = by_transport(sizes_res)
    fig, axes = plt.subplots(1, len(groups), figsize=(6.2 * len(groups), 4.6), squeeze=False,
                             sharey=True)
    for ax, (key, results) in zip(axes[0], groups.items()):
        results = sorted(results, key=lambda r: r["size"])
        xs = [r["size"] for r in results]
        for name in results[0]["times"]:
            ys = [r["times"][name]["median"] for r in results]
            style = dict(color="black", linewidth=2.2) if name == BASELINE else {}
            ax.plot(xs, ys, marker="o", label=name if name != BASELINE else "curl (baseline)",
                    **style)
        base = [TARGET_RATIO * r["times"][BASELINE]["median"] for r in results]
        ax.plot(xs, base, linestyle="--", color="grey", linewidth=1,
                label=f"{TARGET_RATIO:g} × curl (target)")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(xs)
        ax.set_xticklabels([f"{x:,}" for x in xs])
        ax.xaxis.set_minor_locator(NullLocator())
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1, 2, 5)))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.set_title(TRANSPORTS[key].title)
        ax.set_xlabel("items in the vault")
        ax.grid(True, which="major", alpha=0.3)
    axes[0][0].set_ylabel("milliseconds (median of the runs)")
    axes[0][0].legend(loc="upper left", fontsize="small")
    fig.suptitle(f"kovra against curl, {git_commit().split(';')[0]}, "
                 f"{dt.datetime.now(dt.timezone.utc).strftime('%Y-%m-%d')}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ---------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description="benchmark kovra against a local vault server")
    p.add_argument("--kovra", required=True, help="path of the kovra binary")
    p.add_argument("--sizes", help="comma-separated vault sizes (default 1000,10000,50000)")
    p.add_argument("--runs", type=int, help="interleaved runs per command (default 20)")
    p.add_argument("--transports", default="http,https",
                   help="comma-separated, of http (plain) and https (TLS and gzip); default both")
    p.add_argument("--member-order", choices=("sorted", "server"), default="sorted",
                   help="sorted: every object's members sorted, as Vaultwarden sends them "
                   "(default); server: the test server's order, profile first")
    p.add_argument("--no-org-share", action="store_true",
                   help="vaults of personal items only, no organizations")
    p.add_argument("--quick", action="store_true",
                   help="for development: sizes 1000,10000 and 5 runs unless given")
    p.add_argument("--link", default="30,50",
                   help="the link model of the sync cache's runs: round trip in ms and Mbit/s "
                   "(default 30,50); none to leave them out")
    p.add_argument("--link-runs", type=int, help="interleaved runs over the link (default 5)")
    p.add_argument("--link-only", action="store_true",
                   help="only the sync cache's runs over the link model")
    p.add_argument("--jobs", type=int, default=None,
                   help="processes for generating vaults (default: one per core)")
    p.add_argument("--results", default=RESULTS, help="where to write the markdown report")
    p.add_argument("--picture", default=PICTURE, help="where to draw the times (PNG)")
    a = p.parse_args(argv)
    a.argv = list(argv)
    sizes = a.sizes or ("1000,10000" if a.quick else "1000,10000,50000")
    a.sizes = [int(s) for s in sizes.split(",") if s.strip()]
    if any(s < 3 for s in a.sizes):
        p.error("every vault size must be at least 3")
    a.transports = [t.strip() for t in a.transports.split(",") if t.strip()]
    if not a.transports or any(t not in TRANSPORTS for t in a.transports):
        p.error("--transports takes http, https or both")
    if a.runs is not None and a.runs < 1:
        p.error("--runs must be at least 1")
    a.runs = a.runs or (5 if a.quick else 20)
    if a.link == "none":
        a.link = None
    else:
        try:
            rtt, mbit = (float(x) for x in a.link.split(","))
        except ValueError:
            p.error("--link takes a round trip in ms and a rate in Mbit/s, such as 30,50")
        if rtt < 0 or mbit <= 0:
            p.error("--link needs a round trip of at least 0 ms and a rate above 0")
        a.link = (rtt, mbit)
    if a.link_only and not a.link:
        p.error("--link-only needs a link model")
    a.link_runs = a.link_runs or (3 if a.quick else 5)
    a.kovra = os.path.abspath(a.kovra)
    if not os.access(a.kovra, os.X_OK):
        p.error(f"{a.kovra} is not an executable file")
    a.tls = None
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


def make_tls(args) -> None:
    """A fresh self-signed certificate for 127.0.0.1 in bench/out/tls/, for the HTTPS runs."""
    if "https" not in args.transports:
        return
    d = os.path.join(OUT_ROOT, "tls")
    os.makedirs(d, exist_ok=True)
    args.tls = harness.make_tls_cert(d)


# Sections measured by hand (each says how), which a new report keeps as they are.
KEPT_MARK = "<!-- measured by hand: bench/run.py keeps what follows -->"


def kept_sections(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except OSError:
        return ""
    at = old.find(KEPT_MARK)
    return "" if at < 0 else "\n" + old[at:]


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    # A SIGTERM unwinds like Ctrl-C, so that every server started here is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t0 = time.monotonic()
    try:
        tools = find_tools()
        env0 = base_env()
        make_tls(args)
        sizes_res = [] if args.link_only else [
            bench_size(size, TRANSPORTS[key], args, env0, tools)
            for size in args.sizes for key in args.transports]
        link_res = [bench_link(size, args, env0) for size in args.sizes] if args.link else []
        signin = None if args.link_only else bench_signin(args, env0, tools)
    except BenchError as e:
        log(f"bench: {e}")
        return 1
    except KeyboardInterrupt:
        log("bench: interrupted")
        return 130
    drawn = bool(sizes_res) and draw(args, sizes_res, args.picture)
    text = report(args, sizes_res, signin, tools,
                  os.path.relpath(args.picture, os.path.dirname(os.path.abspath(args.results)))
                  if drawn else None, link_res)
    print(text)
    text += kept_sections(args.results)
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(text)
    log(f"written to {args.results}" + (f" and {args.picture}" if drawn else "") +
        f" in {time.monotonic() - t0:,.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
