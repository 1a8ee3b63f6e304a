# SPDX-License-Identifier: MIT
"""The manual page: it renders without a warning and documents every command word of the
usage text and every environment variable the program reads."""

import gzip
import os
import re
import subprocess

from conftest import MANUAL, SOURCE_DIR, manual_commands, manual_sections, render_manual, usage_words


def test_groff_renders_without_warnings():
    run = render_manual()
    assert run.returncode == 0
    assert run.stderr == ""
    assert "COMMANDS" in run.stdout


def test_man_renders_the_installed_form_without_warnings():
    page = MANUAL.with_name("kovra.1.gz")
    assert gzip.decompress(page.read_bytes()) == MANUAL.read_bytes()
    run = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80", "MANPAGER": "cat", "PAGER": "cat"})
    assert run.returncode == 0
    assert run.stderr == ""
    assert "kovra" in run.stdout


def test_every_usage_command_has_an_entry():
    documented = manual_commands()
    missing = [w for w in usage_words() if w not in documented]
    assert missing == [], f"commands in the usage text without an entry under COMMANDS: {missing}"


def test_sections_a_reader_looks_for():
    sections = manual_sections()
    for name in ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "OUTPUT FORMATS", "ENVIRONMENT",
                 "FILES", "EXIT STATUS", "EXAMPLES"]:
        assert name in sections, f"no {name} section"


def test_every_environment_variable_read_is_documented():
    # Whatever reads a variable names it in a string literal next to "env" (getenv, envOr, ...);
    # kovra's own variables are also named in tables, as literals of their own.
    read = set()
    for source in (SOURCE_DIR / "cmd" / "kovra").glob("*.cpp"):
        text = source.read_text()
        read |= set(re.findall(r'\b\w*[eE]nv\w*\(\s*"([A-Z][A-Z0-9_]*)"', text))
        read |= set(re.findall(r'"(VLT_[A-Z0-9_]+)"', text))
    assert {"VLT_SERVER", "VLT_STATE_DIR"} <= read, "the scan no longer finds the variables"
    documented = "\n".join(manual_sections()["ENVIRONMENT"])
    missing = sorted(v for v in read if not re.search(rf"^\s+(.*, )?{v}\b", documented, re.M))
    assert missing == [], f"variables read by kovra missing from ENVIRONMENT: {missing}"
