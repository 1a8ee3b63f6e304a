# SPDX-License-Identifier: MIT
"""The read commands, `list`, `get`, `env` and `folders`, byte for byte against a vault
built with the fixture crypto: item keys, duplicates, the trash, items and members that do
not decrypt, odd URI entries and member names in another letter case."""

from __future__ import annotations

import json
import os
import subprocess

import pytest

import harness
import vaultcrypto as vc
from conftest import EMAIL, ITERATIONS, PASSWORD, Kovra

SYNC = "/api/sync?excludeDomains=true"
WEB_ID = "0b6f3a8e-7d42-4c1e-9a55-1f2e3d4c5b6a"
PASCAL_ID = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716"
NOTE_ID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"

# The values of the item "shell": what a shell that sources `kovra env shell` must read back.
SHELL_VALUES = {
    "API_KEY": "it's",
    "MULTI": "line1\nline2",
    "INJECT": "$(touch pwned) `touch pwned` \\ ; \"dq\" '",
    "_ok9": "",
    "URI": "https://one.example/?a=1&b='2'",
    "USERNAME": "o'brien",
    "PASSWORD": "p'a\"ss",
}


def pascal_item(k: bytes) -> str:
    """A login item whose member names are in PascalCase, as some servers send them, with one
    field and the password under a foreign key, and URI entries of every odd kind."""
    other = vc.new_key()
    return json.dumps({
        "Id": PASCAL_ID, "Type": 1, "Name": vc.enc(k, "Pascal"), "Notes": vc.enc(k, "n"),
        "Fields": [{"Type": 0, "Name": vc.enc(k, "kept"), "Value": vc.enc(k, "v")},
                   {"Type": 1, "Name": vc.enc(k, "dropped"), "Value": vc.enc(other, "x")}],
        "Login": {"Username": vc.enc(k, "pascal-user"), "Password": vc.enc(other, "lost"),
                  # Only "uri" in exactly this case names the URI of an entry.
                  "Uris": [{"uri": None}, "bare string", {"Uri": vc.enc(k, "https://case.example")},
                           {"uri": 7}, {"uri": vc.enc(k, "https://ok.example")}]},
        "DeletedDate": None,
    })


@pytest.fixture(scope="module")
def shelf(kovra_bin, tmp_path_factory):
    """A vault of every kind of item, in this server order, and kovra logged in to it. The
    tests that use it only read, so the module shares one server."""
    base = tmp_path_factory.mktemp("shelf")
    (base / "vault").mkdir()
    vault = harness.VaultServer(str(base / "vault" / "data.json"),
                                [vc.register(EMAIL, PASSWORD, iterations=ITERATIONS)]).start()
    try:
        fill_shelf(vault)
        kovra = Kovra(kovra_bin, vault, base / "kovra")
        kovra.login()
        yield kovra
    finally:
        vault.stop()


def fill_shelf(vault) -> None:
    k = vault.account.user_key
    work = vault.add_folder("Work")
    note = vc.note_item(k, "note", id=NOTE_ID, fields=[("lost", "x")])
    note["fields"][0]["value"] = vc.enc(vc.new_key(), "x")  # its only field does not decrypt
    bad_notes = vc.login_item(k, "bad-notes", password="bad")
    bad_notes["notes"] = vc.enc(vc.new_key(), "x")  # notes that fail fail the whole item

    def raw(name, **members):
        return json.dumps({"id": vc.new_id(), "type": 1, "name": vc.enc(k, name), **members})
    vault.add_items([
        vc.note_item(k, "dup", notes="in the trash", deleted=True),
        vc.login_item(k, "web", id=WEB_ID, item_key=True, folder_id=work, username="octocat",
                      password="hunter2", notes="line one\nline two",
                      uris=["https://example.com/login", "https://two.example",
                            "https://three.example"],
                      fields=[("API_KEY", "k-1", 1), ("note", "<&> \"q\" é\ttab", 0)]),
        vc.foreign_item("foreign"),
        vc.login_item(k, "shadow", username="login-user", password="login-pw",
                      notes="login-notes",
                      fields=[("password", "field-pw"), ("username", "field-user"),
                              ("notes", "field-notes")]),
        vc.login_item(k, "dup", password="first"),
        vc.foreign_item_key_item(k),
        note,
        vc.login_item(k, "dup", password="second"),
        json.dumps({"id": "bad-kind", "type": "1", "name": vc.enc(k, "bad-kind")}),
        vc.note_item(k, "Ärger"),
        vc.login_item(k, "shell", username=SHELL_VALUES["USERNAME"],
                      password=SHELL_VALUES["PASSWORD"],
                      uris=[SHELL_VALUES["URI"], "https://two.example", "https://three.example"],
                      fields=[("API_KEY", SHELL_VALUES["API_KEY"]),
                              ("MULTI", SHELL_VALUES["MULTI"]), ("bad-name", "x"), ("1ST", "y"),
                              ("", "empty name"), ("INJECT", SHELL_VALUES["INJECT"]),
                              ("naïve", "z"), ("_ok9", "")]),
        pascal_item(k),
        bad_notes,
        vc.login_item(k, "bad-notes", password="good"),
        # A member of the wrong kind anywhere makes the item unreadable.
        raw("kinds", login="oops"),
        raw("kinds", fields=[{"type": "1"}]),
        raw("kinds", deletedDate=5),
        vc.login_item(k, "kinds", password="ok"),
        # A member name in exactly the record's case wins over one that differs in case.
        json.dumps({"id": vc.new_id(), "type": 2, "Name": vc.enc(k, "wrong-case"),
                    "name": vc.enc(k, "exact")}),
        vc.note_item(k, "old", deleted=True),
    ])


LIVE = ["web", "shadow", "dup", "note", "dup", "Ärger", "shell", "Pascal", "bad-notes", "kinds",
        "exact"]


@pytest.mark.parametrize("pattern, names", [
    (None, LIVE),
    ("", LIVE),
    ("äR", ["Ärger"]),
    ("DUP", ["dup", "dup"]),
    ("WE", ["web"]),
    ("old", []),        # only in the trash
    ("foreign", []),    # does not decrypt
    ("case", []),
    ("zzz", []),
])
def test_list(shelf, pattern, names):
    args = ("list",) if pattern is None else ("list", pattern)
    want = "".join(n + "\n" for n in names).encode()
    assert shelf(*args) == (0, want, b"")


WEB_JSON = """{
  "id": "%s",
  "name": "web",
  "notes": "line one\\nline two",
  "type": 1,
  "fields": [
    {
      "type": 1,
      "name": "API_KEY",
      "value": "k-1"
    },
    {
      "type": 0,
      "name": "note",
      "value": "\\u003c\\u0026\\u003e \\"q\\" é\\ttab"
    }
  ],
  "login": {
    "username": "octocat",
    "password": "hunter2"
  },
  "folderId": "",
  "uris": [
    "https://example.com/login",
    "https://two.example",
    "https://three.example"
  ]
}
""" % WEB_ID

PASCAL_JSON = """{
  "id": "%s",
  "name": "Pascal",
  "notes": "n",
  "type": 1,
  "fields": [
    {
      "type": 0,
      "name": "kept",
      "value": "v"
    }
  ],
  "login": {
    "username": "pascal-user",
    "password": ""
  },
  "folderId": "",
  "uris": [
    "https://ok.example"
  ]
}
""" % PASCAL_ID

NOTE_JSON = """{
  "id": "%s",
  "name": "note",
  "notes": "",
  "type": 2,
  "fields": null,
  "login": {
    "username": "",
    "password": ""
  },
  "folderId": "",
  "uris": null
}
""" % NOTE_ID


@pytest.mark.parametrize("name, text", [("web", WEB_JSON), ("Pascal", PASCAL_JSON),
                                        ("note", NOTE_JSON)])
def test_get_prints_the_item_as_indented_json(shelf, name, text):
    assert shelf("get", name) == (0, text.encode(), b"")
    assert shelf("get", name, "--field=") == (0, text.encode(), b"")


def test_get_field_spellings(shelf):
    for args in (("web", "--field", "password"), ("web", "-field", "password"), ("web", "--field=password"),
                 ("--field", "password", "web"), ("web", "--field", "notes", "-field", "password")):
        assert shelf("get", *args) == (0, b"hunter2\n", b""), args


def test_get_refuses_what_it_cannot_read(shelf):
    shelf.server.clear_log()
    rc, out, err = shelf("get", "web", "--field")
    assert (rc, out) == (2, b"") and err.startswith(b"flag needs an argument: -field\nUsage of get:\n")
    too_many = b"kovra: too many arguments: get <name> [--field KEY]\n"
    assert shelf("get", "web", "password") == (1, b"", too_many)
    assert shelf.server.log() == []


@pytest.mark.parametrize("name, field, out", [
    ("web", "username", b"octocat\n"),
    ("web", "password", b"hunter2\n"),
    ("web", "notes", b"line one\nline two"),      # no newline after the notes
    ("web", "API_KEY", b"k-1\n"),
    ("shadow", "password", b"field-pw\n"),         # a custom field beats the login data
    ("shadow", "username", b"field-user\n"),
    ("shadow", "notes", b"field-notes\n"),
    ("note", "password", b"\n"),                   # no login data: an empty line
    ("note", "username", b"\n"),
    ("note", "notes", b""),                        # no notes: nothing at all
    ("Pascal", "password", b"\n"),                 # the password did not decrypt
    ("dup", "password", b"first\n"),               # the first live item of the name
    ("bad-notes", "password", b"good\n"),          # the first one does not decrypt
    ("kinds", "password", b"ok\n"),                # the first three do not read
])
def test_get_field(shelf, name, field, out):
    assert shelf("get", name, "--field", field) == (0, out, b"")


@pytest.mark.parametrize("args, message", [
    (("get", "web", "--field", "api_key"), "field not found: api_key"),
    (("get", "web", "--field", "uris"), "field not found: uris"),
    (("get", "old"), "item not found: old"),             # only in the trash
    (("get", "foreign"), "item not found: foreign"),     # does not decrypt
    (("get", "Web"), "item not found: Web"),
    (("get", " web"), "item not found:  web"),
    (("get", "web ", "--field", "password"), "item not found: web "),
    (("get", ""), "item not found: "),
    (("env", "old"), "item not found: old"),
])
def test_lookup_failures(shelf, args, message):
    assert shelf(*args) == (1, b"", f"kovra: {message}\n".encode())


def test_env_writes_sourceable_exports(shelf, tmp_path):
    rc, out, err = shelf("env", "shell")
    assert rc == 0
    assert out.decode() == (
        "export API_KEY='it'\\''s'\n"
        "export MULTI='line1\nline2'\n"
        "export INJECT='$(touch pwned) `touch pwned` \\ ; \"dq\" '\\'''\n"
        "export _ok9=''\n"
        "export URI='https://one.example/?a=1&b='\\''2'\\'''\n"
        "export USERNAME='o'\\''brien'\n"
        "export PASSWORD='p'\\''a\"ss'\n")
    assert err.decode() == "".join(
        f'kovra: env: skipped field "{n}": not a valid shell variable name\n'
        for n in ("bad-name", "1ST", "", "naïve"))

    # A shell that sources the lines gets every value back, exported, and runs nothing else.
    d = tmp_path / "sh"
    d.mkdir()
    (d / "out").write_bytes(out)
    for shell in [s for s in ("/bin/sh", "/bin/bash") if os.path.exists(s)]:
        p = subprocess.run([shell, "-c", ". ./out && exec env -0"], cwd=d, capture_output=True,
                           env={"PATH": "/usr/bin:/bin"}, check=True)
        exported = dict(e.split("=", 1) for e in p.stdout.decode().split("\0") if "=" in e)
        assert {n: exported.get(n) for n in SHELL_VALUES} == SHELL_VALUES, shell
        assert p.stderr == b"" and os.listdir(d) == ["out"], shell


@pytest.mark.parametrize("name, out", [
    # The item's own key protects everything; only the first of three URIs is written.
    ("web", "export API_KEY='k-1'\nexport note='<&> \"q\" é\ttab'\n"
            "export URI='https://example.com/login'\nexport USERNAME='octocat'\n"
            "export PASSWORD='hunter2'\n"),
    ("note", ""),
    ("dup", "export PASSWORD='first'\n"),
    ("Pascal", "export kept='v'\nexport URI='https://ok.example'\n"
               "export USERNAME='pascal-user'\n"),
])
def test_env(shelf, name, out):
    assert shelf("env", name) == (0, out.encode(), b"")


def test_folders(vault, logged_in):
    assert logged_in("folders") == (0, b"", b"")
    work = vault.add_folder("Work")
    odd = vault.add_folder("Ärger & <Co>\n")
    # Names that do not decrypt are printed as the server sent them.
    foreign = vc.enc(vc.new_key(), "theirs")
    vault.admin("POST", "/folders", {"folders": [{"id": "f3", "name": foreign}, {"id": "f4", "name": "plain"}]})
    assert logged_in("folders") == \
        (0, f"{work} Work\n{odd} Ärger & <Co>\n\nf3 {foreign}\nf4 plain\n".encode(), b"")


def test_list_by_folder_name(vault, logged_in):
    k = vault.account.user_key
    work = vault.add_folder("Work")
    other = vault.add_folder("Work")  # a second folder of the same name
    home = vault.add_folder("home")
    vault.add_folder("empty")
    vault.add_login("a", folder_id=work)
    vault.add_note("b")
    vault.add_note("c", folder_id=home)
    vault.add_note("d", folder_id=other)
    vault.add_item(vc.card_item(k, "e", folder_id=work))
    vault.add_note("gone", folder_id=work, deleted=True)
    for folder, names in (("Work", b"a\nd\ne\n"), ("home", b"c\n"), ("", b"b\n"), ("empty", b"")):
        assert logged_in("list", "--folder", folder) == (0, names, b""), folder
    assert logged_in("list", "-folder=Work", "e") == (0, b"e\n", b"")
    assert logged_in("list", "a", "--folder", "Work") == (0, b"a\n", b"")
    # Names only, and exactly: an id or a name in another case is no folder's name.
    for folder in (work, "work", "nowhere"):
        assert logged_in("list", "--folder", folder) == (1, b"", f"kovra: folder not found: {folder}\n".encode())


# An answer that is no JSON record fails every command, folders too; one whose items cannot
# be read still shows its folders (None: folders fails as the others do).
@pytest.mark.parametrize("body, folders", [
    ("<html>not json</html>", None),
    ("[1, 2]", None),
    ('{"folders":[{"id":"f1","name":"2.a|b|c"},{"id":7}],"ciphers":{"a":1}}', b"f1 2.a|b|c\n"),
], ids=["not json", "not a record", "ciphers not a list"])
def test_unreadable_sync_answer(vault, logged_in, body, folders):
    vault.add_login("db", password="pw")
    vault.rule(SYNC, status=200, body=body, content_type="application/json", times=None)
    errors = set()
    for args in (("list",), ("get", "db"), ("env", "db")) + ((("folders",),) if folders is None else ()):
        rc, out, err = logged_in(*args)
        assert (rc, out) == (1, b""), args
        assert err.startswith(b"kovra: ") and err.count(b"\n") == 1 and err.endswith(b"\n")
        errors.add(err)
    assert len(errors) == 1, errors  # the reader's error, the same for every command
    if folders is not None:
        assert logged_in("folders") == (0, folders, b"")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [("list",), ("get", "web", "--field", "password"), ("status",)])
def test_a_result_that_cannot_be_written_is_a_failure(shelf, args):
    """A script must not go on with an empty secret because the disk was full."""
    with open("/dev/full", "wb") as full:
        p = subprocess.run([shelf.binary, *args], env=shelf.env, cwd=shelf.home, stdout=full,
                           stderr=subprocess.PIPE, timeout=60)
    assert (p.returncode, p.stderr) == (1, b"kovra: write standard output: no space left on device\n")


@pytest.mark.parametrize("state, message", [
    (None, "open {path}: no such file or directory"),
    ('{"version":2}', "state version mismatch; re-login"),
    ('{"version":1,"server":"http://127.0.0.1:9","user_sym_key":"abc"}', None),
], ids=["absent", "version", "odd hex"])
def test_read_commands_without_a_usable_session(kovra, state, message):
    if state is not None:
        kovra.state_dir.mkdir()
        kovra.state_path.write_text(state)
        kovra.state_path.chmod(0o600)
    line = message and message.format(path=kovra.state_path)
    status = f"locked/absent: {line}\n" if line else \
        "server=http://127.0.0.1:9 email= unlocked=true\n"  # status decodes no key
    assert kovra("status") == (0, status.encode(), b"")
    for args in (("list",), ("get", "x"), ("env", "x"), ("folders",)):
        rc, out, err = kovra(*args)
        assert (rc, out) == (1, b""), args
        if line:
            assert err == f"kovra: {line}\n".encode()
        else:  # the hex decoder's own words
            assert err.startswith(b"kovra: ") and err.count(b"\n") == 1, err
    assert kovra.server.log() == []
