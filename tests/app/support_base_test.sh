#!/usr/bin/env bash
# The build-time support address: a fresh configure, a build folder whose cache
# still holds the old unchecked default, a release setting, and a refused one.
set -euo pipefail
module="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(support_base_probe NONE)
include("$module")
file(WRITE "\${CMAKE_BINARY_DIR}/value.txt" "\${VANTREL_SUPPORT_BASE}")
CMAKE
placeholder="https://support.vantrel.invalid"
passed=0
failures=0

expect() { # name, build folder, expected value
  local got
  got=$(cat "$2/value.txt")
  if [[ "$got" == "$3" ]]; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAILED: $1: got '$got', expected '$3'"
    failures=$((failures + 1))
  fi
}

configure() { cmake -S "$work/src" -B "$1" "${@:2}" >"$1.log" 2>&1; }

configure "$work/fresh"
expect "fresh configure" "$work/fresh" "$placeholder"

configure "$work/old"
sed -i "s|^VANTREL_SUPPORT_BASE:STRING=.*|VANTREL_SUPPORT_BASE:STRING=https://support.vantrel.app|" \
  "$work/old/CMakeCache.txt"
configure "$work/old"
expect "old cached default replaced" "$work/old" "$placeholder"
grep -q "old unchecked default" "$work/old.log" || { echo "FAILED: no notice"; failures=$((failures + 1)); }
grep -q "^VANTREL_SUPPORT_BASE:STRING=$placeholder$" "$work/old/CMakeCache.txt" ||
  { echo "FAILED: the cache still holds the old value"; failures=$((failures + 1)); }

configure "$work/release" -DVANTREL_SUPPORT_BASE=https://support.example.org
expect "release setting kept" "$work/release" "https://support.example.org"
configure "$work/release"
expect "release setting kept on reconfigure" "$work/release" "https://support.example.org"

if configure "$work/plain" -DVANTREL_SUPPORT_BASE=http://support.example.org; then
  echo "FAILED: a plain http address was accepted"
  failures=$((failures + 1))
else
  echo "ok: plain http refused"
  passed=$((passed + 1))
fi

echo "$passed passed, $failures failed"
((failures == 0))
