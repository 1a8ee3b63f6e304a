#!/usr/bin/env bash
# Installs the Debian packages kovra needs to build and test (or, with "bench", to benchmark).
# As root it runs apt-get; otherwise it prints the apt-get line to run and fails.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config
  libcurl4-openssl-dev libssl-dev libargon2-dev libboost-json1.81-dev libutf8proc-dev libkeyutils-dev
  libgtest-dev libgmock-dev clang-format clang-tidy
  python3 python3-pytest python3-pytest-xdist python3-cryptography python3-argon2 curl
  scdoc groff-base man-db dpkg-dev file lintian bash-completion zsh fish
  clang libclang-rt-14-dev)
if [ "${1:-}" = bench ]; then
  # python3-munkres answers python3-fonttools' "python3-scipy | python3-munkres" (a
  # dependency of python3-matplotlib): left to itself apt may take scipy, whose build tools
  # want the Boost 1.74 headers, which conflict with Boost 1.81's.
  packages+=(valgrind time argon2 openssl python3-matplotlib python3-munkres)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
