#!/usr/bin/env bash
# The build-time support address: a fresh configure, a build folder whose cache
# still holds the old unchecked default, that same address named on purpose, a
# release setting, and a refused one.
set -euo pipefail
module="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
# What builds before the placeholder cached when nothing was set.
cat >"$work/old_module.cmake" <<'CMAKE'
set(VANTREL_SUPPORT_BASE "https://support.vantrel.app" CACHE STRING
  "Base address of the support web service (https only)")
CMAKE
use_module() {
  cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(support_base_probe NONE)
include("$1")
file(WRITE "\${CMAKE_BINARY_DIR}/value.txt" "\${VANTREL_SUPPORT_BASE}")
CMAKE
}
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

configure() {
  use_module "$module"
  cmake -S "$work/src" -B "$1" "${@:2}" >"$1.log" 2>&1
}
# A build folder last configured by a build from before the placeholder.
configure_old() {
  use_module "$work/old_module.cmake"
  cmake -S "$work/src" -B "$1" "${@:2}" >/dev/null 2>&1
}
old_default="https://support.vantrel.app"

configure "$work/fresh"
expect "fresh configure" "$work/fresh" "$placeholder"

configure_old "$work/old"
configure "$work/old"
expect "old cached default replaced" "$work/old" "$placeholder"
grep -q "old unchecked default" "$work/old.log" || { echo "FAILED: no notice"; failures=$((failures + 1)); }
grep -q "^VANTREL_SUPPORT_BASE:STRING=$placeholder$" "$work/old/CMakeCache.txt" ||
  { echo "FAILED: the cache still holds the old value"; failures=$((failures + 1)); }

configure "$work/old"
expect "placeholder kept on reconfigure" "$work/old" "$placeholder"

# The same address given on the command line is the user's, whatever the
# folder held before.
configure "$work/named" -DVANTREL_SUPPORT_BASE=$old_default
expect "named on a fresh configure" "$work/named" "$old_default"
configure "$work/named"
expect "named, kept on reconfigure" "$work/named" "$old_default"
configure "$work/typed" -DVANTREL_SUPPORT_BASE:STRING=$old_default/
expect "named with its type" "$work/typed" "$old_default/"
configure "$work/typed"
expect "named with its type, kept on reconfigure" "$work/typed" "$old_default/"
configure_old "$work/old_named"
configure "$work/old_named" -DVANTREL_SUPPORT_BASE=$old_default
expect "named over an old folder" "$work/old_named" "$old_default"
configure "$work/old_named"
expect "named over an old folder, kept on reconfigure" "$work/old_named" "$old_default"
configure "$work/fresh" -DVANTREL_SUPPORT_BASE=$old_default
expect "named over the placeholder" "$work/fresh" "$old_default"
configure "$work/fresh"
expect "named over the placeholder, kept on reconfigure" "$work/fresh" "$old_default"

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
