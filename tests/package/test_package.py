# SPDX-License-Identifier: MIT
"""The installed files: the Debian package that CPack builds (what it holds, that its binary
runs from an unpacked root, that lintian finds nothing) and `cmake --install` under a prefix."""

import gzip
import os
import re
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

PACKAGED = {
    "usr/bin/kovra",
    "usr/share/man/man1/kovra.1.gz",
    "usr/share/bash-completion/completions/kovra",
    "usr/share/zsh/vendor-completions/_kovra",
    "usr/share/fish/vendor_completions.d/kovra.fish",
    "usr/share/doc/kovra/copyright",
    "usr/share/doc/kovra/changelog.Debian.gz",
    "usr/share/lintian/overrides/kovra",
}


def run(*args, **kwargs):
    return subprocess.run(list(map(str, args)), capture_output=True, text=True, timeout=300, **kwargs)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """The package, built into a directory of its own so `make deb` is left alone."""
    out = tmp_path_factory.mktemp("deb")
    built = run("cpack", "--config", BUILD_DIR / "CPackConfig.cmake", "-B", out)
    assert built.returncode == 0, built.stdout + built.stderr
    debs = list(out.glob("kovra_*.deb"))
    assert len(debs) == 1, f"expected one kovra_*.deb in {list(out.iterdir())}"
    return debs[0]


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    unpacked = run("dpkg-deb", "-x", deb, root)
    assert unpacked.returncode == 0, unpacked.stderr
    return root


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def test_control_fields(deb):
    field = lambda name: run("dpkg-deb", "-f", deb, name).stdout.strip()
    assert field("Package") == "kovra"
    top = (SOURCE_DIR / "packaging" / "changelog").read_text().splitlines()[0]
    assert field("Version") == re.match(r"kovra \(([^)]+)\)", top).group(1)
    assert deb.name == f"kovra_{field('Version')}_{field('Architecture')}.deb"
    # Computed from the binary's needs, so each library the program links shows up.
    depends = field("Depends")
    for library in ["libc6", "libcurl4", "libssl3", "libargon2-1", "libutf8proc2"]:
        assert re.search(rf"(^|, ){re.escape(library)} \(>= ", depends), depends


def test_contents(root):
    assert files_under(root) == PACKAGED
    for p in root.rglob("*"):
        mode = p.stat().st_mode & 0o7777
        expected = 0o755 if p.is_dir() or p.name == "kovra" and p.parent.name == "bin" else 0o644
        assert mode == expected, f"{p.relative_to(root)}: {oct(mode)}"


def test_unpacked_binary_runs(root):
    kovra = root / "usr" / "bin" / "kovra"
    top = (SOURCE_DIR / "packaging" / "changelog").read_text().splitlines()[0]
    upstream = re.match(r"kovra \(([^-)]+)", top).group(1)
    ran = run(kovra, "--version")
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    assert re.match(rf"^kovra {re.escape(upstream)}\b", lines[0]), lines
    assert lines[1].startswith("libcurl "), lines
    usage = run(kovra)
    assert usage.returncode == 1 and usage.stdout == ""
    assert usage.stderr.startswith("kovra \u2014 ")
    # A signed-out session is reported, not a crash: the libraries resolve and start.
    status = run(kovra, "status", env={**os.environ, "VLT_STATE_DIR": str(root / "no-state")})
    assert status.returncode == 0
    assert status.stdout.startswith("locked/absent: ")


def test_binary_is_stripped_and_without_search_path(root):
    kovra = root / "usr" / "bin" / "kovra"
    sections = run("readelf", "-S", "-W", kovra).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections and ".comment" not in sections
    dynamic = run("readelf", "-d", "-W", kovra).stdout
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic
    assert "BIND_NOW" in dynamic or "FLAGS_1" in dynamic and "NOW" in dynamic


def test_compressed_files_carry_no_name_or_time(root):
    for name in ["usr/share/man/man1/kovra.1.gz", "usr/share/doc/kovra/changelog.Debian.gz"]:
        data = (root / name).read_bytes()
        flags, mtime = data[3], int.from_bytes(data[4:8], "little")
        assert flags & 0x08 == 0 and mtime == 0, f"{name} records a file name or time"
        assert data[8] == 2, f"{name} is not compressed with -9"
        gzip.decompress(data)


def test_completions_load_from_the_standard_directories(root, tmp_path):
    share = root / "usr" / "share"
    # fish loads a command's completions only when the command is on PATH.
    env = {"PATH": f"{root}/usr/bin:/usr/bin:/bin", "HOME": str(tmp_path), "XDG_DATA_DIRS": str(share)}
    bash = run("bash", "--norc", "-c",
               "source /usr/share/bash-completion/bash_completion; __load_completion kovra; complete -p kovra",
               env={**env, "BASH_COMPLETION_USER_DIR": str(tmp_path)})
    assert bash.stdout.strip() == "complete -F _kovra kovra", bash.stderr
    zsh = run("zsh", "-f", "-c", f"fpath=({share}/zsh/vendor-completions $fpath); autoload -Uz _kovra; "
              "whence -w _kovra", env=env)
    assert zsh.stdout.strip() == "_kovra: function", zsh.stderr
    fish = run("fish", "-c", "complete -C 'kovra setf'", env=env)
    assert fish.stdout.startswith("setfield\t"), fish.stderr


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed (scripts/deps.sh installs it)")
def test_lintian_finds_nothing(deb):
    checked = run("lintian", "--fail-on", "error,warning", "--display-level", ">=warning", deb)
    complaints = [l for l in checked.stdout.splitlines() if re.match(r"^[EW]: ", l)]
    assert checked.returncode == 0 and complaints == [], checked.stdout + checked.stderr


@pytest.mark.parametrize("prefix,zsh_dir,licence", [
    ("/usr/local", "share/zsh/site-functions", {"share/doc/kovra/LICENSE"}),
    ("/usr", "share/zsh/vendor-completions",
     {"share/doc/kovra/copyright", "share/doc/kovra/changelog.Debian.gz", "share/lintian/overrides/kovra"}),
])
def test_cmake_install_under_a_prefix(prefix, zsh_dir, licence, tmp_path):
    installed = run("cmake", "--install", BUILD_DIR, "--prefix", prefix, "--strip",
                    env={**os.environ, "DESTDIR": str(tmp_path)})
    assert installed.returncode == 0, installed.stdout + installed.stderr
    under = tmp_path / prefix.lstrip("/")
    assert files_under(tmp_path) == {str((under / f).relative_to(tmp_path)) for f in {
        "bin/kovra",
        "share/man/man1/kovra.1.gz",
        "share/bash-completion/completions/kovra",
        f"{zsh_dir}/_kovra",
        "share/fish/vendor_completions.d/kovra.fish",
    } | licence}
    assert (under / "bin" / "kovra").stat().st_mode & 0o111
    if prefix == "/usr/local":
        assert (under / "share/doc/kovra/LICENSE").read_bytes() == (SOURCE_DIR / "LICENSE").read_bytes()


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="apt-get is not installed")
def test_apt_accepts_the_package(deb):
    # A dry run: apt resolves the computed dependencies without changing this machine;
    # --reinstall, so that it also does where kovra is already installed from its package.
    simulated = run("apt-get", "install", "--simulate", "--reinstall", "--no-install-recommends",
                    deb.resolve())
    assert simulated.returncode == 0, simulated.stdout + simulated.stderr
    assert re.search(r"^Inst kovra ", simulated.stdout, re.M), simulated.stdout
