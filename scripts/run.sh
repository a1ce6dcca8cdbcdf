#!/usr/bin/env bash
# Runs the service and, once it is ready, says where panels connect.
# The service's own standard output is passed through unchanged.
set -uo pipefail
binary="$1"
shift
"$binary" "$@" | while IFS= read -r line; do
  printf '%s\n' "$line"
  case "$line" in
    VANTREL_READY*)
      # --token takes hex digits of either case and the line carries it as
      # given. -n/p: a field not found gives nothing, never the whole line.
      port=$(sed -nE 's/.*"port":([0-9]+).*/\1/p' <<<"$line")
      token=$(sed -nE 's/.*"token":"([0-9A-Fa-f]+)".*/\1/p' <<<"$line")
      echo "Panel page:   http://127.0.0.1:${port}/?t=${token}" >&2
      echo "Panel socket: ws://127.0.0.1:${port}/ws?t=${token}  (Ctrl-C stops the service)" >&2
      ;;
  esac
done
exit "${PIPESTATUS[0]}"
