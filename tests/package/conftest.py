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


@pytest.fixture
def fake_kovra(tmp_path):
    """A directory holding a `kovra` that answers `list` with NAMES (or, with FAKE_KOVRA_FAIL
    set, fails as a signed-out kovra does), writes noise on standard error, and logs each run."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "runs.log"
    script = bindir / "kovra"
    names = "".join(f"printf '%s\\n' '{n}'\n" for n in NAMES)
    script.write_text(
        "#!/bin/sh\n"
        f"echo \"$*\" >> '{log}'\n"
        "echo 'kovra: this must never reach the terminal' >&2\n"
        "[ -n \"$FAKE_KOVRA_FAIL\" ] && exit 1\n"
        "[ \"$1\" = list ] || exit 1\n"
        f"{names}")
    script.chmod(0o755)

    class Fake:
        path = bindir
        runs = log
        work = tmp_path

        def env(self, fail=False):
            env = {
                "PATH": f"{bindir}:/usr/bin:/bin",
                "HOME": str(tmp_path),
                "LC_ALL": "C.UTF-8",
                "TERM": "dumb",
            }
            if fail:
                env["FAKE_KOVRA_FAIL"] = "1"
            return env

        def run_log(self):
            return log.read_text().splitlines() if log.exists() else []

    return Fake()
