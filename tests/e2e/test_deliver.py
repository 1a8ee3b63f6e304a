# SPDX-License-Identifier: MIT
"""Delivering single values: references (`kovra://ITEM/FIELD`) in `get`, `inject` of a
template, `run --env-file` and `run --mask`, and the git credential helper."""

from __future__ import annotations

import base64
import http.server
import json
import os
import signal
import stat
import subprocess
import threading

import pytest

import vaultcrypto as vc

PY = "/usr/bin/python3"
SYNC = "/api/sync?excludeDomains=true"
DB_PW = "db-pass-5ecret"
SLASH_PW = "slash-item-pw"


@pytest.fixture
def items(vault):
    k = vault.account.user_key
    vault.add_items([
        vc.login_item(k, "db", username="app", password=DB_PW, uris=["https://db.example.com/x", "https://two"],
                      fields=[("PORT", "5432", 0), ("API_TOKEN", "tok-123456789")], notes="line1\nline2"),
        vc.login_item(k, "db/prod", username="prod", password=SLASH_PW),
        vc.note_item(k, "100% }", fields=[("odd/key", "odd-value-1")]),
    ])


def sync_count(runner) -> int:
    return sum(1 for e in runner.server.log() if e["path"] == SYNC)


# --- references and get ---

@pytest.mark.parametrize("ref,want", [
    ("kovra://db/password", DB_PW + "\n"),
    ("kovra://db/uri", "https://db.example.com/x\n"),
    ("kovra://db/PORT", "5432\n"),
    ("kovra://db/notes", "line1\nline2"),
    ("kovra://db%2Fprod/username", "prod\n"),
    ("kovra://100%25%20%7D/odd%2Fkey", "odd-value-1\n"),
])
def test_get_takes_a_reference(logged_in, items, ref, want):
    rc, out, err = logged_in("get", ref)
    assert (rc, out.decode()) == (0, want), err


@pytest.mark.parametrize("args,message", [
    (("get", "kovra://db"), "kovra: bad reference: no field\n"),
    (("get", "kovra://db/pass/word"), "kovra: bad reference: the field holds a character that must be percent-encoded\n"),
    (("get", "kovra://db/%zz"), 'kovra: bad reference: "%" not followed by two hexadecimal digits\n'),
    (("get", "kovra:///password"), "kovra: bad reference: no item\n"),
    (("get", "kovra://nope/password"), "kovra: item not found: nope\n"),
    (("get", "kovra://db/nope"), "kovra: field not found: nope\n"),
    (("get", "kovra://db/password", "--field", "username"),
     "kovra: get takes a reference or --field/--attachment, not both\n"),
])
def test_bad_references(logged_in, items, args, message):
    rc, out, err = logged_in(*args)
    assert (rc, out, err.decode()) == (1, b"", message)


def test_uri_field_of_get(logged_in, items):
    assert logged_in("get", "db", "--field", "uri")[1] == b"https://db.example.com/x\n"
    rc, _, err = logged_in("get", "db/prod", "--field", "uri")
    assert (rc, err) == (1, b"kovra: field not found: uri\n")


# --- inject ---

def test_inject_personal_and_organization_items(org_vault, logged_in, tmp_path):
    template = (b"# \xff not UTF-8 {{ copied }} {{kovra:/ no}}\n"
                b"personal={{ kovra://personal-mail/password }}\n"
                b"team={{kovra://team-db/password}} user={{\tkovra://team-db/username\t}}\n"
                b"family={{ kovra://family-wifi/password }}{{{ kovra://team-api/API_KEY }}}\n")
    rc, out, err = logged_in("inject", input=template)
    assert rc == 0, err
    assert out == (b"# \xff not UTF-8 {{ copied }} {{kovra:/ no}}\n"
                   b"personal=mail-pw\n"
                   b"team=team-db-pw user=dbadmin\n"
                   b"family=wifi-pw{team-api-key}\n")
    assert sync_count(logged_in) == 1
    # From a file to a file, the same bytes.
    (tmp_path / "t").write_bytes(template)
    rc, _, err = logged_in("inject", "-i", str(tmp_path / "t"), "-o", str(tmp_path / "out"))
    assert rc == 0, err
    assert (tmp_path / "out").read_bytes() == out


def test_inject_without_references_needs_no_session(kovra):
    assert kovra("inject", input=b"plain {{ text }}\n") == (0, b"plain {{ text }}\n", b"")


@pytest.mark.parametrize("template,message", [
    (b"a\nb={{ kovra://nope/password }}\n", "kovra: standard input line 2: kovra://nope/password: item not found: nope\n"),
    (b"\n\n{{ kovra://db/password }} {{ kovra://db/nope }}", "kovra: standard input line 3: kovra://db/nope: field not found: nope\n"),
    (b"x {{ kovra://db/password\n }}", "kovra: standard input line 1: kovra://db/password: bad reference: no closing }}\n"),
    (b"{{ kovra://db }}", "kovra: standard input line 1: kovra://db: bad reference: no field\n"),
])
def test_inject_errors_name_the_line_and_write_nothing(logged_in, items, tmp_path, template, message):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    target = out_dir / "config"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    rc, out, err = logged_in("inject", "-o", str(target), input=template)
    assert (rc, out, err.decode()) == (1, b"", message)
    assert target.read_bytes() == b"old" and stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert os.listdir(out_dir) == ["config"]  # no temporary file left


@pytest.mark.parametrize("before,after", [(None, 0o600), (0o644, 0o600), (0o400, 0o400), (0o640, 0o600)])
def test_inject_output_mode(logged_in, items, tmp_path, before, after):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    target = out_dir / "out.env"
    if before is not None:
        target.write_bytes(b"old")
        os.chmod(target, before)
    rc, _, err = logged_in("inject", "-o", str(target), input=b"PW={{ kovra://db/password }}\n")
    assert rc == 0, err
    assert target.read_bytes() == f"PW={DB_PW}\n".encode()
    assert stat.S_IMODE(os.stat(target).st_mode) == after
    assert os.listdir(out_dir) == ["out.env"]


def test_inject_file_errors(logged_in, items, tmp_path):
    rc, _, err = logged_in("inject", "-i", str(tmp_path / "missing"))
    assert (rc, err.decode()) == (1, f"kovra: open {tmp_path}/missing: no such file or directory\n")
    locked = tmp_path / "locked"
    locked.mkdir()
    os.chmod(locked, 0o500)
    try:
        if os.access(locked, os.W_OK):
            pytest.skip("running as a user who may write anywhere")
        rc, _, err = logged_in("inject", "-o", str(locked / "out"), input=b"{{ kovra://db/password }}")
        assert (rc, err.decode()) == (1, f"kovra: write {locked}/out: permission denied\n")
        assert os.listdir(locked) == []
    finally:
        os.chmod(locked, 0o700)


# --- run --env-file ---

SHOW = "import json, os; print(json.dumps(dict(os.environ)))"


def run_env(runner, *args, env=None):
    rc, out, err = runner("run", *args, "--", PY, "-c", SHOW, env=env)
    assert rc == 0, err
    return json.loads(out), err


def test_env_file_values_and_references(logged_in, items, tmp_path):
    first = tmp_path / "first.env"
    first.write_bytes(
        b"# a comment\n\n"
        b"export DB_PASSWORD=kovra://db/password\n"
        b"  PLAIN = some text with blanks  \n"
        b"SINGLE='kovra://db/username'\n"
        b'DOUBLE="  quoted  "\n'
        b"HALF='open\n"
        b"PORT=kovra://db/PORT\r\n"
        b"API_TOKEN=from the file\n"
        b"PATH=/opt/bin\n"
        b"LAST=one\n")
    second = tmp_path / "second.env"
    second.write_bytes(b"LAST=two\nSLASH=kovra://db%2Fprod/password")
    env, err = run_env(logged_in, "--env-file", str(first), "--env-file", str(second), "db")
    assert err == b""
    assert env["DB_PASSWORD"] == DB_PW and env["SINGLE"] == "app" and env["PORT"] == "5432"
    assert env["PLAIN"] == "some text with blanks" and env["DOUBLE"] == "  quoted  " and env["HALF"] == "'open"
    assert env["API_TOKEN"] == "from the file"  # the file wins over the item named
    assert env["PASSWORD"] == DB_PW and env["USERNAME"] == "app"  # the item's own variables
    assert env["PATH"] == "/opt/bin"  # the user's own choice
    assert (env["LAST"], env["SLASH"]) == ("two", SLASH_PW)  # later files win
    assert sync_count(logged_in) == 1


def test_env_file_without_references_needs_no_session(kovra, tmp_path):
    f = tmp_path / "plain.env"
    f.write_bytes(b"\xffNAME=\xfe value\n")
    rc, out, err = kovra("run", "--env-file", str(f), "--", PY, "-c",
                         "import os; print(os.environb[b'\\xffNAME'].hex())")
    assert (rc, out, err) == (0, b"fe2076616c7565\n", b"")


@pytest.mark.parametrize("text,message", [
    (b"A=1\n# c\nB=kovra://db/nope\n", "{f} line 3: kovra://db/nope: field not found: nope"),
    (b"B='kovra://gone/password'\n", "{f} line 1: kovra://gone/password: item not found: gone"),
    (b"B=kovra://db\n", "{f} line 1: kovra://db: bad reference: no field"),
    (b"just words\n", "{f} line 1: not a NAME=VALUE line"),
    (b"=value\n", "{f} line 1: not a NAME=VALUE line"),
])
def test_env_file_errors_run_nothing(logged_in, items, tmp_path, text, message):
    f = tmp_path / "bad.env"
    f.write_bytes(text)
    marker = tmp_path / "ran"
    rc, out, err = logged_in("run", "--env-file", str(f), "db", "--", "/usr/bin/touch", str(marker))
    assert (rc, out, err.decode()) == (1, b"", "kovra: " + message.format(f=f) + "\n")
    assert not marker.exists()
    rc, _, err = logged_in("run", "--env-file", str(tmp_path / "none"), "--", "/usr/bin/true")
    assert (rc, err.decode()) == (1, f"kovra: open {tmp_path}/none: no such file or directory\n")


# --- masked output ---

# Writes a value in two pieces (flushing between them), on both streams, then exits 7.
SPLIT = ("import os, sys, time\n"
         "v = os.environ['DB_PASSWORD']\n"
         "for fd in (1, 2):\n"
         "    os.write(fd, b'before ' + v[:5].encode())\n"
         "    time.sleep(0.2)\n"
         "    os.write(fd, v[5:].encode() + b' ' + os.environ['PORT'].encode() + b' ' + os.environ['SHORT'].encode() + b' tok-1234\\n')\n"
         "os.write(1, v[:6].encode())\n"
         "sys.exit(7)\n")


@pytest.mark.parametrize("how", ["option", "variable"])
def test_mask_conceals_values_split_across_writes(logged_in, items, tmp_path, how):
    f = tmp_path / "e.env"
    f.write_bytes(b"DB_PASSWORD=kovra://db/password\nPORT=kovra://db/PORT\nSHORT=abc\nTOK=tok-1234\n")
    args = ["run", "--env-file", str(f)] + (["--mask"] if how == "option" else []) + ["--", PY, "-c", SPLIT]
    rc, out, err = logged_in(*args, env={"KOVRA_MASK": "1"} if how == "variable" else None)
    # 3 bytes are too few; a value written in the file is no secret.
    line = b"before <concealed by kovra> <concealed by kovra> abc tok-1234\n"
    assert (rc, out, err) == (7, line + DB_PW[:6].encode(), line)
    # Without masking the values pass as they are.
    rc, out, _ = logged_in("run", "--env-file", str(f), "--", PY, "-c", "import os; print(os.environ['DB_PASSWORD'])")
    assert (rc, out) == (0, DB_PW.encode() + b"\n")


def test_mask_passes_signals_and_the_child_status(logged_in, items, tmp_path):
    child = ("import signal, sys, time\n"
             "signal.signal(signal.SIGTERM, lambda *a: (print('got', a[0], flush=True), sys.exit(3)))\n"
             "signal.signal(signal.SIGHUP, lambda *a: print('hup', flush=True))\n"
             "print('ready', flush=True)\n"
             "while True: time.sleep(0.05)\n")
    p = subprocess.Popen([logged_in.binary, "run", "--mask", "db", "--", PY, "-c", child],
                         env=logged_in._env(None), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    try:
        assert p.stdout.readline() == b"ready\n"
        p.send_signal(signal.SIGHUP)
        assert p.stdout.readline() == b"hup\n"
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
    assert (p.returncode, out, err) == (3, b"got 15\n", b"")
    # A child killed by a signal: 128 + its number, as a shell reports it.
    rc, out, err = logged_in("run", "--mask", "db", "--", PY, "-c", "import os; os.kill(os.getpid(), 9)")
    assert (rc, out, err) == (128 + 9, b"", b"")


def test_mask_commands_that_cannot_start(logged_in, items):
    assert logged_in("run", "--mask", "db", "--", "no-such-command-x") == (
        127, b"", b"kovra: run no-such-command-x: command not found\n")
    rc, _, err = logged_in("run", "--mask", "db", "--", "/etc/passwd")
    assert (rc, err) == (126, b"kovra: run /etc/passwd: permission denied\n")


def test_mask_keeps_standard_input(logged_in, items):
    rc, out, _ = logged_in("run", "--mask", "db", "--", "/bin/cat", input=b"in " + DB_PW.encode())
    assert (rc, out) == (0, b"in <concealed by kovra>")


@pytest.mark.parametrize("mask", [False, True])
def test_github_actions_add_mask_lines(logged_in, items, tmp_path, mask):
    f = tmp_path / "e.env"
    f.write_bytes(b"PLAIN=as written\nNOTES=kovra://pct/notes\nSHORT=kovra://pct/PIN\n")
    logged_in.server.add_item(vc.note_item(logged_in.account.user_key, "pct", notes="100%-sure\r\nab\nline 3",
                                           fields=[("PIN", "123")]))
    rc, out, err = logged_in("run", *(["--mask"] if mask else []), "--env-file", str(f), "db", "--", PY, "-c",
                             "print('done')", env={"GITHUB_ACTIONS": "true"})
    assert rc == 0, err
    # The item's values (its user name "app" is too short), then the file's references, a line
    # of at least 4 bytes at a time; the value written in the file is no secret.
    assert out == (b"::add-mask::5432\n::add-mask::tok-123456789\n::add-mask::https://db.example.com/x\n"
                   b"::add-mask::" + DB_PW.encode() + b"\n"
                   b"::add-mask::100%25-sure\n::add-mask::line 3\ndone\n")
    rc, out, _ = logged_in("run", "--env-file", str(f), "--", PY, "-c", "print('done')")
    assert out == b"done\n"


# --- git credential helper ---

GIT_PW = "git-pw-5ecret"


@pytest.fixture
def git_items(vault):
    k = vault.account.user_key
    vault.add_items([
        vc.note_item(k, "note with a url", fields=[("url", "https://git.example.com")]),
        vc.login_item(k, "deleted", username="old", password="old-pw", uris=["https://git.example.com"],
                      deleted=True),
        vc.login_item(k, "git", username="gituser", password=GIT_PW,
                      uris=["https://nothing.example", "HTTPS://Git.Example.com:443/org/"]),
        vc.login_item(k, "other org", username="bob", password="bob-pw-12", uris=["https://git.example.com/other"]),
        vc.login_item(k, "repo", username="r", password="repo-pw-1", uris=["https://git.example.com/team/repo"]),
        vc.login_item(k, "port", username="p", password="port-pw-1", uris=["http://git.example.com:8080/"]),
        vc.login_item(k, "broken", username="b", password="two\nlines", uris=["https://broken.example/"]),
    ])


def git(runner, *args, input: bytes):
    env = runner._env({"GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0", "GIT_ASKPASS": None})
    helper = f"!{runner.binary} credential"
    return subprocess.run(["git", "-c", f"credential.helper={helper}", *args], input=input, env=env,
                          capture_output=True, cwd=str(runner.home), timeout=60)


def test_git_uses_the_helper(logged_in, git_items):
    p = git(logged_in, "credential", "fill", input=b"protocol=https\nhost=git.example.com\npath=org/repo.git\n\n")
    assert p.returncode == 0, p.stderr
    # git drops the path of an https URL unless credential.useHttpPath is set.
    assert p.stdout == (b"protocol=https\nhost=git.example.com\n"
                        b"username=gituser\npassword=" + GIT_PW.encode() + b"\n")
    p = git(logged_in, "credential", "fill", input=b"url=http://p@git.example.com:8080/any\n\n")
    assert p.returncode == 0, p.stderr
    assert p.stdout.endswith(b"username=p\npassword=port-pw-1\n")
    # With the path, an item for another repository does not answer, and git, which may not
    # prompt here, gives up.
    p = git(logged_in, "-c", "credential.useHttpPath=true", "credential", "fill",
            input=b"url=https://git.example.com/team/repo.git\n\n")
    assert p.stdout.endswith(b"username=r\npassword=repo-pw-1\n"), p.stderr
    p = git(logged_in, "-c", "credential.useHttpPath=true", "credential", "fill",
            input=b"url=https://git.example.com/nobody/x.git\n\n")
    assert p.returncode != 0 and b"password=" not in p.stdout
    # git asks its helpers to store and erase what worked or failed; that changes nothing.
    for op in ("approve", "reject"):
        p = git(logged_in, "credential", op,
                input=b"protocol=https\nhost=git.example.com\nusername=gituser\npassword=x\n\n")
        assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"")
    assert [e["path"] for e in logged_in.server.log()] == [SYNC] * 4


@pytest.mark.parametrize("question,answer", [
    (b"protocol=https\nhost=git.example.com\n", b"username=gituser\npassword=" + GIT_PW.encode() + b"\n"),
    (b"protocol=https\nhost=git.example.com\npath=other/x\n", b"username=bob\npassword=bob-pw-12\n"),
    (b"protocol=https\nhost=git.example.com\nusername=bob\n", b"username=bob\npassword=bob-pw-12\n"),
    (b"protocol=https\nhost=git.example.com\npath=org2/x\n", b""),  # "org" is not its first segment
    (b"protocol=https\nhost=git.example.com\npath=team/repo.git\n", b"username=r\npassword=repo-pw-1\n"),
    (b"protocol=https\nhost=git.example.com\nusername=nobody\n", b""),
    (b"protocol=http\nhost=git.example.com\n", b""),  # another scheme, another port
    (b"protocol=http\nhost=git.example.com:8080\n", b"username=p\npassword=port-pw-1\n"),
    (b"host=git.example.com\n", b""),
    (b"protocol=https\r\nhost=git.example.com\r\n\r\nprotocol=http\n",
     b"username=gituser\npassword=" + GIT_PW.encode() + b"\n"),  # what follows the blank line is not read
])
def test_helper_answers(logged_in, git_items, question, answer):
    assert logged_in("credential", "get", input=question) == (0, answer, b"")


def test_helper_refuses_what_git_cannot_carry(logged_in, git_items):
    rc, out, err = logged_in("credential", "get", input=b"protocol=https\nhost=broken.example\n")
    assert (rc, out) == (0, b"")
    assert err == (b'kovra: credential: item "broken": its user name or password holds a newline or NUL, '
                   b"which git cannot take\n")
    long_line = b"protocol=https\nhost=" + b"h" * (64 << 10) + b"\n\n"
    rc, out, err = logged_in("credential", "get", input=long_line)
    assert (rc, out, err) == (1, b"", b"kovra: credential: a line from git is longer than 64 KiB\n")
    assert logged_in.server.log() == [] or all(e["path"] == SYNC for e in logged_in.server.log())


def test_store_and_erase_need_no_session(kovra):
    for op in ("store", "erase", "unknown"):
        assert kovra("credential", op, input=b"protocol=https\nhost=x\npassword=y\n\n") == (0, b"", b"")


class _Refs(http.server.BaseHTTPRequestHandler):
    """A repository over git's plain ("dumb") HTTP that asks for Basic authentication."""
    expected = ""
    seen: list = []

    def do_GET(self):  # noqa: N802 (the name http.server calls)
        auth = self.headers.get("Authorization")
        type(self).seen.append((self.path, auth is not None))
        if auth != "Basic " + base64.b64encode(self.expected.encode()).decode():
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="repo"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"0123456789abcdef0123456789abcdef01234567\trefs/heads/main\n" \
            if self.path.startswith("/team/app.git/info/refs") else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_git_ls_remote_authenticates_with_the_helper(logged_in, vault):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Refs)
    _Refs.expected, _Refs.seen = "gituser:" + GIT_PW, []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}"
        vault.add_item(vc.login_item(vault.account.user_key, "repo", username="gituser", password=GIT_PW,
                                     uris=[base + "/team"]))
        p = git(logged_in, "ls-remote", base + "/team/app.git", input=b"")
    finally:
        server.shutdown()
        server.server_close()
    assert p.returncode == 0, p.stderr
    assert p.stdout == b"0123456789abcdef0123456789abcdef01234567\trefs/heads/main\n"
    assert (_Refs.seen[0][1], _Refs.seen[-1][1]) == (False, True)  # asked, then answered
