# SPDX-License-Identifier: MIT
"""What the checks of the installed files share: the paths of the build, the command words of
the usage text and of the manual page, and a stand-in `kovra` for the completion scripts."""

import os
import pathlib
import re
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KOVRA_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("KOVRA_BUILD_DIR", SOURCE_DIR / "build"))
KOVRA_BIN = pathlib.Path(os.environ.get("KOVRA_BIN", BUILD_DIR / "kovra"))
MANUAL = BUILD_DIR / "kovra.1"


def usage_words():
    """The command words of the usage text that `kovra` alone prints: the first word of each
    synopsis line (and the other spellings a line gives, as in "version, --version")."""
    run = subprocess.run([str(KOVRA_BIN)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 1 and run.stdout == "", "kovra without arguments prints only the usage"
    words = []
    for line in run.stderr.splitlines()[1:]:
        assert line.startswith("  "), f"usage line without its indentation: {line!r}"
        synopsis = re.split(r"\s{2,}", line.strip())[0]
        words += re.findall(r"^([^\s,\[<]+)", synopsis)
        words += re.findall(r",\s*([^\s,\[<]+)", synopsis)
    assert words, "no command words in the usage text"
    return words


def render_manual():
    """The manual page as a reader sees it (no bold or underline), and groff's complaints."""
    run = subprocess.run(
        ["groff", "-ww", "-man", "-Tutf8", "-P-cbu", str(MANUAL)],
        capture_output=True, text=True, timeout=60, env={**os.environ, "LC_ALL": "C.UTF-8"})
    return run


def manual_sections():
    """The rendered page by section heading."""
    sections, current = {}, None
    for line in render_manual().stdout.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            current = line
            sections[current] = []
        elif current:
            sections[current].append(line)
    return sections


def manual_commands():
    """The command words the manual page documents: the first words of the entries under
    COMMANDS (an entry is a line at the section's indentation followed by indented text)."""
    lines = [l for l in manual_sections()["COMMANDS"] if l.strip()]
    words = []
    for here, after in zip(lines, lines[1:]):
        indent = len(here) - len(here.lstrip())
        if len(after) - len(after.lstrip()) <= indent:
            continue
        term = here.strip()
        words.append(re.match(r"^([^\s,]+)", term).group(1))
        words += re.findall(r",\s*([^\s,\[]+)", term.split(" [")[0])
    return words


NAMES = ["github-token", "gitlab deploy", "db$(touch PWNED)", "notes for CI"]
TRASH = ["old token", "gitlab deploy"]
FOLDERS = ["Work", "Home stuff", "x$(touch PWNED)"]
# What `kovra get github-token` prints: custom fields, the login block, another block (as a
# card's), attachments; one field name holds an escape no one types, and is not offered.
ITEM_JSON = r"""{
  "id": "4d3c",
  "name": "github-token",
  "notes": "\"name\": \"not a field\"",
  "type": 3,
  "fields": [
    {
      "type": 1,
      "name": "API key",
      "value": "    \"fileName\": \"nope\""
    },
    {
      "type": 0,
      "name": "a\u003cb$(touch PWNED)",
      "value": "v"
    },
    {
      "type": 0,
      "name": "bell\u0007",
      "value": "v"
    },
    {
      "type": 0,
      "name": "password",
      "value": "shadows the login's"
    }
  ],
  "login": {
    "username": "",
    "password": ""
  },
  "card": {
    "cardholderName": "A",
    "number": "4111"
  },
  "folderId": "",
  "uris": null,
  "attachments": [
    {
      "fileName": "tls.key",
      "size": 100
    },
    {
      "fileName": "notes \"2\".txt",
      "size": 7
    }
  ]
}
"""
FIELD_KEYS = ["password", "username", "notes", "totp", "uri", "API key", "a<b$(touch PWNED)",
              "cardholderName", "number"]
ATTACHMENTS = ["tls.key", 'notes "2".txt']


@pytest.fixture
def fake_kovra(tmp_path):
    """A directory holding a `kovra` that answers `list` with NAMES, `list --trash` with TRASH,
    `get -- github-token` with ITEM_JSON and `folders` with FOLDERS (or, with FAKE_KOVRA_FAIL
    set, fails as a signed-out kovra does; with FAKE_KOVRA_HANG, waits for good and logs
    "killed" when it is stopped), writes noise on standard error, and logs each run."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "runs.log"
    script = bindir / "kovra"
    def lines(texts):
        return "".join(f"printf '%s\\n' '{t}'\n" for t in texts)
    item = tmp_path / "item.json"
    item.write_text(ITEM_JSON)
    folders = [f"{i:08x}-folder {name}" for i, name in enumerate(FOLDERS)]
    script.write_text(
        "#!/bin/sh\n"
        f"echo \"$*\" >> '{log}'\n"
        "echo 'kovra: this must never reach the terminal' >&2\n"
        "[ -n \"$FAKE_KOVRA_FAIL\" ] && exit 1\n"
        f"[ -n \"$FAKE_KOVRA_HANG\" ] && trap 'echo killed >> \"{log}\"; exit 1' TERM && "
        "while :; do sleep 0.1; done\n"
        "case \"$*\" in\n"
        f"  list) {lines(NAMES)} ;;\n"
        f"  'list --trash') {lines(TRASH)} ;;\n"
        f"  'get -- github-token') cat '{item}' ;;\n"
        f"  folders) {lines(folders)} ;;\n"
        "  *) exit 1 ;;\n"
        "esac\n")
    script.chmod(0o755)

    class Fake:
        path = bindir
        runs = log
        work = tmp_path

        def env(self, fail=False, hang=False):
            env = {
                "PATH": f"{bindir}:/usr/bin:/bin",
                "HOME": str(tmp_path),
                "LC_ALL": "C.UTF-8",
                "TERM": "dumb",
            }
            if fail:
                env["FAKE_KOVRA_FAIL"] = "1"
            if hang:
                env["FAKE_KOVRA_HANG"] = "1"
            return env

        def run_log(self):
            return log.read_text().splitlines() if log.exists() else []

    return Fake()
