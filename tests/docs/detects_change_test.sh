#!/usr/bin/env bash
# DOCUMENT GENERATOR...: the generator's check refuses the document with its last table row
# taken out (and with one limit reworded), naming the line and the command that regenerates it.
# GENERATOR... is its command line (behind the emulator in a cross build).
set -euo pipefail
document=$1
shift
generator=("$@")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kreo-opsdoc-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
expect_refused() {  # FILE WHAT
  local status=0 message
  message=$("${generator[@]}" --check "$1" 2>&1) || status=$?
  if [ "$status" -ne 1 ]; then
    echo "FAIL: $2: --check exited $status"; failures=$((failures + 1))
  elif ! grep -q "regenerate it with: cmake --build --preset default --target operations_doc" <<<"$message"; then
    echo "FAIL: $2: no way to regenerate in: $message"; failures=$((failures + 1))
  fi
}

"${generator[@]}" --check "$document"
sed '$d' "$document" >"$scratch/fewer.md"
expect_refused "$scratch/fewer.md" "a row less"
sed 's/Exactly two inputs\./Two inputs./' "$document" >"$scratch/reworded.md"
expect_refused "$scratch/reworded.md" "a limit reworded"
# --write makes exactly what --check accepts.
"${generator[@]}" --write "$scratch/written.md"
"${generator[@]}" --check "$scratch/written.md"
cmp -s "$scratch/written.md" "$document" || { echo "FAIL: --write differs"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "operations document checks: all refused as they should be"
[ "$failures" -eq 0 ]
