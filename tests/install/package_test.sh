#!/usr/bin/env bash
# Builds the Debian package with cpack, checks its control fields and file list, unpacks it into
# a scratch root with dpkg -x and runs the packaged `kreo demo` from there, with nothing from the
# build tree on the library path. CTest gives the build's facts in the environment.
set -euo pipefail
source "$(dirname "$0")/checks.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kreo-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$KREO_CPACK_COMMAND" --config "$KREO_BUILD_DIR/CPackConfig.cmake" -B "$scratch/cpack" \
  >"$scratch/cpack.log" || { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/cpack/*.deb)
expect_equal "${#debs[@]}" 1 "packages made"
deb=${debs[0]}

arch=$(dpkg --print-architecture)
expect_equal "$(basename "$deb")" "kreo_${KREO_VERSION}_${arch}.deb" "package file name"
expect_equal "$(dpkg-deb -f "$deb" Package)" kreo "Package"
expect_equal "$(dpkg-deb -f "$deb" Version)" "$KREO_VERSION" "Version"
expect_equal "$(dpkg-deb -f "$deb" Architecture)" "$arch" "Architecture"
expect_contains "$(dpkg-deb -f "$deb" Depends)" "libstdc++6" "Depends"

# Under /usr, the libraries in the package's own library folder; nothing of the tests.
lib=usr/$KREO_INSTALL_LIBDIR
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for entry in usr/bin/kreo "$lib/libkreo.so" "$lib/libosprin_nn_stub.so" "$lib/libvexurpc.so" \
             "$lib/libkreo_platform.so.$KREO_SOVERSION" "$lib/libkreo_runtime.so.$KREO_SOVERSION" \
             "$lib/libkreo_runtime.so" "$lib/cmake/kreo/kreoConfig.cmake" "$lib/pkgconfig/kreo.pc" \
             usr/include/kreo/runtime/Session.h usr/share/doc/kreo/docs/embedding.md; do
  expect_contains "$contents" "./$entry" "package contents"
done
test_files=$(printf '%s\n' "$contents" | grep -E 'fake|variants|_test$' || true)
if [ -n "$test_files" ]; then
  fail "the package carries test files: $test_files"
else
  pass
fi

root=$scratch/root
dpkg -x "$deb" "$root"
# Stripped: the package carries no debugging sections.
if grep -q '\.debug_info' < <(readelf -S "$root/$lib/libkreo.so"); then
  fail "libkreo.so in the package is not stripped"
else
  pass
fi

# The environment holds only a search path for programs: no library path, no plug-in path,
# no system-file root. The tool finds its libraries through its run path, the plug-in beside
# the runtime, and presents a chip on a machine without identification files.
status=0
out=$(env -i PATH=/usr/bin:/bin LD_DEBUG=libs LD_DEBUG_OUTPUT="$scratch/loader" \
      "$root/usr/bin/kreo" demo 2>"$scratch/demo.err") || status=$?
expect_equal "$status" 0 "kreo demo exit status ($(cat "$scratch/demo.err"))"
expect_contains "$out" "plug-in:      $root/$lib/libkreo.so" "kreo demo"
expect_contains "$out" "verdict:      PASS" "kreo demo"
cat "$scratch"/loader.* >"$scratch/loader.log"
expect_libraries_from "$scratch/loader.log" "$root/$lib"

# The Python package, where Debian's python3 looks for modules; it needs nothing else on a path.
if [ -n "${KREO_PYTHON_EXECUTABLE:-}" ]; then
  expect_contains "$(dpkg-deb -f "$deb" Recommends)" "python3-numpy" "Recommends"
  python_dir=$root/usr/$KREO_INSTALL_PYTHONDIR
  expect_contains "$contents" "./usr/$KREO_INSTALL_PYTHONDIR/kreo/__init__.py" "package contents"
  rm -f "$scratch"/loader.*
  status=0
  out=$(env -i PATH=/usr/bin:/bin PYTHONPATH="$python_dir" LD_DEBUG=libs \
        LD_DEBUG_OUTPUT="$scratch/loader" "$KREO_PYTHON_EXECUTABLE" -c "
import kreo
model = kreo.Model('$KREO_SOURCE_DIR/tests/data/models/add_relu6.json')
print('plug-in:', model.plugin)
print(model.support())" 2>"$scratch/python.err") || status=$?
  expect_equal "$status" 0 "python3 with the packaged module ($(cat "$scratch/python.err"))"
  expect_contains "$out" "plug-in: $root/$lib/libkreo.so" "the packaged Python module"
  expect_contains "$out" "2 of 2 operations on the DSP in 1 partition" "the packaged Python module"
  cat "$scratch"/loader.* >"$scratch/loader.log"
  expect_libraries_from "$scratch/loader.log" "$root/$lib"
fi

finish
