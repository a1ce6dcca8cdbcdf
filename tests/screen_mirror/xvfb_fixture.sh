#!/usr/bin/env bash
# Starts one Xvfb for the X11 tests of a test run, and stops it.
#   xvfb_fixture.sh start FILE   writes the display name to FILE, or "none"
#                                when Xvfb is missing (an error when CI is set)
#   xvfb_fixture.sh stop FILE    ends the Xvfb that start left in FILE
set -uo pipefail
cmd=$1
file=$2

case "$cmd" in
  start)
    rm -f "$file" "$file.fd" "$file.pid"
    if ! command -v Xvfb >/dev/null 2>&1; then
      if [[ -n "${CI:-}" ]]; then
        echo "xvfb_fixture: Xvfb is not installed (scripts/install-deps.sh installs it)" >&2
        exit 1
      fi
      echo none >"$file"
      echo "xvfb_fixture: Xvfb is not installed; the X11 tests will skip"
      exit 0
    fi
    # Its own session and no inherited output, so the test run does not wait on it.
    setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$file.fd" \
      </dev/null >/dev/null 2>"$file.log" &
    echo $! >"$file.pid"
    for _ in $(seq 1 200); do
      if [[ -s "$file.fd" ]] && grep -q '^[0-9]' "$file.fd"; then
        echo ":$(head -n1 "$file.fd")" >"$file"
        echo "xvfb_fixture: display $(cat "$file")"
        exit 0
      fi
      kill -0 "$(cat "$file.pid")" 2>/dev/null || break
      sleep 0.05
    done
    echo "xvfb_fixture: Xvfb did not start: $(cat "$file.log" 2>/dev/null)" >&2
    kill "$(cat "$file.pid")" 2>/dev/null
    if [[ -n "${CI:-}" ]]; then exit 1; fi
    echo none >"$file"
    exit 0
    ;;
  stop)
    if [[ -f "$file.pid" ]]; then
      pid=$(cat "$file.pid")
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$file" "$file.fd" "$file.pid" "$file.log"
    exit 0
    ;;
esac
echo "usage: $0 start|stop FILE" >&2
exit 2
