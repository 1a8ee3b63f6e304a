#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows kovra at work against the local vault server: scripts/demo.sh KOVRA_BIN
#
# It starts the server on 127.0.0.1 with a throw-away data file holding one demo account and
# a few items (one with an attached file, one shared through a team), signs in with
# `kovra login`, then runs every other command one by one (references, inject, run --env-file
# --mask and git using kovra as its credential helper among them), ending with lock, unlock and
# logout, then a session whose keys are in the kernel keyring, printing each command line before
# its real output. Only a failing login stops the demo. The server,
# the data file and kovra's state directory are removed on exit.
set -uo pipefail

# Demo-only account: it exists only in this run's temporary data file. Never reuse the
# password anywhere.
DEMO_EMAIL=demo@example.com
DEMO_PASSWORD='demo-only master password'

kovra_bin=${1:?usage: scripts/demo.sh KOVRA_BIN}
if [ ! -x "$kovra_bin" ]; then
  echo "demo: $kovra_bin is not an executable" >&2
  exit 1
fi
kovra_bin=$(cd "$(dirname "$kovra_bin")" && pwd)/$(basename "$kovra_bin")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kovra-demo.XXXXXX")
server_pid=

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 "$root/tests/server/harness.py" seed --demo --out "$work/data.json" \
  --email "$DEMO_EMAIL" --password "$DEMO_PASSWORD" || exit 1
"$root/scripts/vault-server" --port 0 --data "$work/data.json" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

# The server prints "listening 127.0.0.1:PORT" once it is bound; then wait until it answers.
port=
for _ in $(seq 100); do
  line=$(head -n 1 "$work/server.out" 2>/dev/null)
  case $line in
    "listening "*) port=${line##*:}; break ;;
  esac
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
server=http://127.0.0.1:$port
answered=
if [ -n "$port" ]; then
  for _ in $(seq 50); do
    if curl -fsS --noproxy '*' -o /dev/null "$server/__test__/health" 2>/dev/null; then
      answered=1
      break
    fi
    sleep 0.1
  done
fi
if [ -z "$answered" ]; then
  echo "demo: the vault server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "vault server at $server (account $DEMO_EMAIL, demo only)"
echo

export VLT_STATE_DIR=$work/state VLT_SERVER=$server VLT_EMAIL=$DEMO_EMAIL VLT_PASSWORD=$DEMO_PASSWORD
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset VLT_TOTP_SECRET

# Prints the command line, runs it, and reports a non-zero exit status without stopping.
run() {
  printf '$ kovra'
  printf ' %q' "$@"
  printf '\n'
  "$kovra_bin" "$@"
  local rc=$?
  [ "$rc" -eq 0 ] || echo "(exit status $rc)"
  echo
  return "$rc"
}

run login || exit 1
run status
run list
run list git
run get github
run get github --field password
run get github --field totp
run get github --attachment recovery-codes.txt
run get app-env --field DB_PASSWORD
run env app-env
run run app-env -- printenv DB_USER DB_URL

# Delivering single values: a reference, a template, an env file with masked output, git.
run get kovra://app-env/DB_USER
cat >"$work/app.conf.tpl" <<'TEMPLATE'
[database]
user = {{ kovra://app-env/DB_USER }}
password = {{kovra://app-env/DB_PASSWORD}}
# {{ left as it is }}
TEMPLATE
echo "\$ cat app.conf.tpl"
cat "$work/app.conf.tpl"
echo
run inject -i "$work/app.conf.tpl" -o "$work/app.conf"
echo "\$ ls -l app.conf; cat app.conf"
ls -l "$work/app.conf" | cut -d' ' -f1
cat "$work/app.conf"
echo
cat >"$work/deploy.env" <<'ENVFILE'
# references come from the vault, other values are passed as written
export DB_PASSWORD=kovra://app-env/DB_PASSWORD
MODE="demo"
ENVFILE
echo "\$ cat deploy.env"
cat "$work/deploy.env"
echo
run run --env-file "$work/deploy.env" --mask -- sh -c 'echo "mode $MODE, password $DB_PASSWORD"'
echo "\$ printf 'protocol=https\\nhost=github.com\\n\\n' | git -c credential.helper='!kovra credential' credential fill"
printf 'protocol=https\nhost=github.com\n\n' |
  GIT_CONFIG_NOSYSTEM=1 HOME=$work git -c credential.helper="!$kovra_bin credential" credential fill
echo
run folders
run list --folder Work
run get visa
run get visa --field number
run get deploy-key --field publicKey
run get team-db --field password
run setfield team-db password new-team-pass
run get team-db --field password
run set demo-secret API_TOKEN=abc123 REGION=eu
run get demo-secret
run setfield github password new-demo-pass
run get github --field password
run convert app-env
run get app-env
run rm --trash demo-secret
run list --trash
run restore demo-secret
run rm demo-secret
run list
run lock
run status
run list
run unlock
run status
run get github --field password
run logout
run status

# The same account on a workstation: the keys in the kernel keyring, gone after five idle
# minutes, a lock or a reboot, and never in the state file.
echo "# with VLT_KEY_STORE=keyring VLT_LOCK_TIMEOUT=300"
echo
export VLT_KEY_STORE=keyring VLT_LOCK_TIMEOUT=300
run login || exit 1
echo '$ grep -o '"'"'"user_sym_key":[^,]*,"key_store":[^,]*'"'"' "$VLT_STATE_DIR/state.json"'
grep -o '"user_sym_key":[^,]*,"key_store":[^,]*' "$VLT_STATE_DIR/state.json"
echo
run list
run status -v
run lock
run status -v
run list
run unlock
run list git
run logout
unset VLT_KEY_STORE VLT_LOCK_TIMEOUT
run version
exit 0
