#!/usr/bin/env bash
# `make run`'s wrapper on the real program: the ready line passes through
# unchanged, the panel links carry the port and the token of that line for
# every token the program takes (a new one, upper case, mixed case), and the
# program's exit code is the wrapper's.
set -uo pipefail
script="$1"
binary="$2"
work=$(mktemp -d)
service=""
cleanup() {
  exec 3>&- 2>/dev/null
  [[ -n "$service" ]] && kill "$service" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failures=0

fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}

# A case: its name, then the token flags (none for a new token).
run_case() {
  local name="$1"
  shift
  local dir="$work/$name"
  mkdir -p "$dir"
  mkfifo "$dir/stdin"
  bash "$script" "$binary" --data-dir "$dir/data" --port-base 0 --sims demo \
    --exit-on-stdin-close "$@" <"$dir/stdin" >"$dir/out" 2>"$dir/err" &
  service=$!
  # Held open until the links are read: closing it stops the program.
  exec 3>"$dir/stdin"
  # The limit only ends a failed case: a loaded machine may start slowly.
  local waited=0
  until grep -q '^Panel socket: ' "$dir/err" 2>/dev/null; do
    if ((waited >= 1200)) || ! kill -0 "$service" 2>/dev/null; then
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  exec 3>&-
  wait "$service"
  local rc=$?
  service=""

  local ready port token
  ready=$(grep '^VANTREL_READY ' "$dir/out")
  port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1][14:])["port"])' "$ready" 2>/dev/null)
  token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1][14:])["token"])' "$ready" 2>/dev/null)
  if [[ -z "$port" || -z "$token" ]]; then
    fail "$name: no ready line on standard output: $(cat "$dir/out" "$dir/err")"
    return
  fi
  local page="Panel page:   http://127.0.0.1:${port}/?t=${token}"
  local socket="Panel socket: ws://127.0.0.1:${port}/ws?t=${token}  (Ctrl-C stops the service)"
  local ok=1
  if ! grep -qxF "$page" "$dir/err"; then
    fail "$name: expected '$page', got: $(grep '^Panel page' "$dir/err")"
    ok=0
  fi
  if ! grep -qxF "$socket" "$dir/err"; then
    fail "$name: expected '$socket', got: $(grep '^Panel socket' "$dir/err")"
    ok=0
  fi
  if ((rc != 0)); then
    fail "$name: exit code $rc after standard input closed, expected 0"
    ok=0
  fi
  if (($# == 2)) && [[ "$token" != "$2" ]]; then
    fail "$name: the ready line names the token '$token', expected '$2'"
    ok=0
  fi
  ((ok)) && { echo "ok: $name"; passed=$((passed + 1)); }
}

run_case new
run_case upper --token 0123456789ABCDEF0123456789ABCDEF
run_case mixed --token 0123456789abcdefABCDEF0123456789aBcDeF

# A program that does not start: its exit code and nothing but its own words.
dir="$work/refused"
mkdir -p "$dir"
bash "$script" "$binary" --data-dir "$dir/data" --port-count 0 </dev/null >"$dir/out" 2>"$dir/err"
rc=$?
if ((rc != 1)); then
  fail "refused: exit code $rc, expected 1"
elif grep -q '^Panel' "$dir/err"; then
  fail "refused: links printed for a program that did not start"
else
  echo "ok: refused"
  passed=$((passed + 1))
fi

echo "$passed passed, $failures failed"
((failures == 0))
