#!/bin/sh
# Runs one aarch64 program under qemu-user with the aarch64 libraries of Debian's cross
# packages. CTest calls this in front of every test executable of a cross build.
#
# A test that starts an aarch64 program itself (the kreo tool through a shell, or its own
# executable again for a death test) asks the kernel to execute an aarch64 file, which it
# can only do with a binfmt registration, not available in a container. So every program in
# KREO_BIN_DIR gets a launcher script that runs it under qemu; KREO_BIN_DIR points at the
# launchers, and a program is told that its own name (argv[0]) is its launcher.
set -eu

sysroot=${KREO_AARCH64_SYSROOT:-/usr/aarch64-linux-gnu}
qemu=${KREO_QEMU:-qemu-aarch64}

# Writes one launcher per program of $1 into $2. Each is written under a private name and
# renamed into place, so tests starting in parallel never see half a launcher.
write_launchers() {
  programs=$1
  launchers=$2
  mkdir -p "$launchers"
  for built in "$programs"/*; do
    [ -f "$built" ] && [ -x "$built" ] || continue
    name=${built##*/}
    launcher=$launchers/$name
    [ -f "$launcher" ] && [ "$launcher" -nt "$built" ] && continue
    temporary=$launcher.$$
    printf '#!/bin/sh\nexec "%s" -L "%s" -0 "$0" "%s" "$@"\n' "$qemu" "$sysroot" "$built" >"$temporary"
    chmod +x "$temporary"
    mv -f "$temporary" "$launcher"
  done
}

program=$1
shift
if [ -n "${KREO_BIN_DIR:-}" ] && [ -d "$KREO_BIN_DIR" ]; then
  programs=${KREO_BIN_DIR%/}
  launchers=$programs-qemu
  write_launchers "$programs" "$launchers"
  KREO_BIN_DIR=$launchers
  export KREO_BIN_DIR
  if [ "${program%/*}" = "$programs" ] && [ -x "$launchers/${program##*/}" ]; then
    exec "$launchers/${program##*/}" "$@"
  fi
fi

exec "$qemu" -L "$sysroot" "$program" "$@"
