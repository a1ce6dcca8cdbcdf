#!/usr/bin/env bash
# Keeps the layers of src/: a folder includes only itself and folders of a
# lower layer, never one of its own layer or a higher one. Every folder under
# src/ must be in the table, so a new component is placed on purpose.
#
# Usage: scripts/check-layers.sh [SRC_DIR]   (default: src/ beside this script)
# Exits 1 and names file, line and both folders for every wrong include.
set -uo pipefail

declare -A LAYER=(
  [rt]=0
  [platform]=1 [protocol]=1
  [mapping]=2
  [sim_xplane]=3 [sim_mock]=3 [sim_msfs]=3 [navdata]=3
  [core]=4
  [server]=5 [programs]=5
  [lan]=6
  [screen_mirror]=7 [diagnostics]=7
  [app]=8
)

src=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}
bad=0

for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [[ -z "${LAYER[$folder]+x}" ]]; then
    echo "src/$folder: not in the layer table of scripts/check-layers.sh"
    bad=1
  fi
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  rel=${file#"$src"/}
  from=${rel%%/*}
  to=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
  [[ "$from" == "$to" ]] && continue
  # Only folders of src/ are layered; other quoted includes pass.
  [[ -d "$src/$to" ]] || continue
  [[ -n "${LAYER[$from]+x}" && -n "${LAYER[$to]+x}" ]] || continue
  if ((LAYER[$to] >= LAYER[$from])); then
    echo "src/$rel:$line: $from (layer ${LAYER[$from]}) includes $to (layer ${LAYER[$to]})"
    bad=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$src" \
           --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' --include='*.ipp')

if ((bad)); then
  echo "check-layers: failed"
  exit 1
fi
echo "check-layers: ok"
