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
      port=$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$line")
      token=$(sed -E 's/.*"token":"([0-9a-f]+)".*/\1/' <<<"$line")
      echo "Panel page:   http://127.0.0.1:${port}/?t=${token}" >&2
      echo "Panel socket: ws://127.0.0.1:${port}/ws?t=${token}  (Ctrl-C stops the service)" >&2
      ;;
  esac
done
exit "${PIPESTATUS[0]}"
