# Assertions shared by the install and package tests (sourced). Each failure prints one line;
# finish() ends the test with "N passed, N failed" and a non-zero status on any failure.
passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

expect_file() {  # a regular file, not a link
  if [ -f "$1" ] && [ ! -L "$1" ]; then pass; else fail "$1 is not an installed file"; fi
}

expect_link() {  # PATH TARGET: a symbolic link whose target is TARGET
  if [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ]; then pass
  else fail "$1 is not a link to $2 (it is: $(readlink "$1" 2>/dev/null || echo none))"; fi
}

expect_absent() {
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then pass; else fail "$1 should not be installed"; fi
}

# dynamic_tag FILE TAG: the value of one dynamic-section tag (SONAME, RUNPATH, RPATH), or empty.
dynamic_tag() {
  readelf -d "$1" | sed -n "s/.*(${2}).*\[\(.*\)\]/\1/p"
}

expect_tag() {  # FILE TAG VALUE (empty: the tag must be absent)
  local actual
  actual=$(dynamic_tag "$1" "$2")
  if [ "$actual" = "$3" ]; then pass
  else fail "$(basename "$1") ${2} is '${actual}', expected '${3}'"; fi
}

expect_equal() {  # ACTUAL EXPECTED WHAT
  if [ "$1" = "$2" ]; then pass; else fail "$3: '$1', expected '$2'"; fi
}

expect_contains() {  # TEXT NEEDLE WHAT
  # A here-string, not a pipe: grep -q stops reading at the first match, and under pipefail the
  # writer's broken pipe would then count as "not found".
  if grep -qF -- "$2" <<<"$1"; then pass
  else fail "$3: '$2' not found in:"; printf '%s\n' "$1" | sed 's/^/    /'; fi
}

# expect_libraries_from LOG FOLDER: every one of our libraries the loader initialised (LD_DEBUG=libs
# output) came from FOLDER, and the plug-in's and the DSP library's were among them.
expect_libraries_from() {
  local log=$1 folder line path seen=""
  folder=$(realpath -m "$2")
  while IFS= read -r line; do
    path=${line##*calling init: }
    case "$(basename "$path")" in
      libkreo*|libosprin_nn_stub*|libvexurpc*)
        seen="$seen $(basename "$path")"
        if [ "$(realpath -m "$(dirname "$path")")" = "$folder" ]; then pass
        else fail "$path is not from $folder"; fi
        ;;
    esac
  done < <(grep "calling init: " "$log")
  for needed in libkreo.so libosprin_nn_stub.so libvexurpc.so; do
    case "$seen" in *" $needed"*) pass ;; *) fail "$needed was never loaded (loaded:$seen)" ;; esac
  done
}

finish() {
  echo "${passed} passed, ${failed} failed"
  [ "$failed" -eq 0 ]
}
