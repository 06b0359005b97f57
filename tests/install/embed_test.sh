#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the tree (files, links, sonames, run
# paths); moves the tree elsewhere, builds the embedding example against it with
# find_package(kreo CONFIG) and with pkg-config, and runs it on a small model (and on a shared
# network when ../shared/models is there), with nothing from the build tree on the library path.
# CTest gives the build's facts in the environment (see CMakeLists.txt beside this file).
set -euo pipefail
source "$(dirname "$0")/checks.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kreo-embed-XXXXXX")
trap '[ -n "${KREO_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
lib=$KREO_INSTALL_LIBDIR

"$CMAKE_COMMAND" --install "$KREO_BUILD_DIR" --prefix "$prefix" >"$scratch/install.log"

# ---- the tree ----------------------------------------------------------------------------
expect_file "$prefix/$KREO_INSTALL_BINDIR/kreo"
for plain in libkreo.so libosprin_nn_stub.so libvexurpc.so; do
  expect_file "$prefix/$lib/$plain"
  expect_tag "$prefix/$lib/$plain" SONAME "$plain"
done
for versioned in libkreo_platform libkreo_runtime; do
  expect_file "$prefix/$lib/$versioned.so.$KREO_VERSION"
  expect_link "$prefix/$lib/$versioned.so.$KREO_SOVERSION" "$versioned.so.$KREO_VERSION"
  expect_link "$prefix/$lib/$versioned.so" "$versioned.so.$KREO_SOVERSION"
  expect_tag "$prefix/$lib/$versioned.so.$KREO_VERSION" SONAME "$versioned.so.$KREO_SOVERSION"
done
# Run paths relative to the file itself, never into the build tree.
expect_tag "$prefix/$KREO_INSTALL_BINDIR/kreo" RUNPATH "$KREO_TOOL_RUNPATH"
for beside in libkreo.so libosprin_nn_stub.so "libkreo_runtime.so.$KREO_VERSION"; do
  expect_tag "$prefix/$lib/$beside" RUNPATH '$ORIGIN'
done
for none in libvexurpc.so "libkreo_platform.so.$KREO_VERSION"; do
  expect_tag "$prefix/$lib/$none" RUNPATH ""
done
for any in "$prefix/$KREO_INSTALL_BINDIR/kreo" "$prefix/$lib"/*.so*; do
  expect_tag "$any" RPATH ""
done
for header in kreo/runtime/Session.h kreo/runtime/Model.h kreo/host/vorn/tessel/Interfaces.h \
              kreo/platform/android-base/logging.h; do
  expect_file "$prefix/$KREO_INSTALL_INCLUDEDIR/$header"
done
for doc in README.md docs/embedding.md docs/operations.md docs/architecture.md dsp/README.md \
           examples/classify/classify.cpp examples/classify/CMakeLists.txt; do
  expect_file "$prefix/$KREO_INSTALL_DOCDIR/$doc"
done
for package in cmake/kreo/kreoConfig.cmake cmake/kreo/kreoConfigVersion.cmake pkgconfig/kreo.pc; do
  expect_file "$prefix/$lib/$package"
done
# What only the tests use stays in the build tree.
expect_absent "$prefix/$lib/libkreo_fake_accelerator.so"
expect_absent "$prefix/$lib/variants"
expect_absent "$prefix/$KREO_INSTALL_BINDIR/kreo_classify"

# ---- a program of its own, against the moved tree -----------------------------------------
moved=$scratch/elsewhere
mv "$prefix" "$moved"
model=$KREO_SOURCE_DIR/tests/data/models/conv1x1.json

"$CMAKE_COMMAND" -S "$KREO_SOURCE_DIR/examples/classify" -B "$scratch/example" \
  -G "$KREO_CMAKE_GENERATOR" -DCMAKE_CXX_COMPILER="$KREO_CXX" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$moved" >"$scratch/configure.log"
expect_contains "$(grep '^kreo_DIR' "$scratch/example/CMakeCache.txt")" \
  "$moved/$lib/cmake/kreo" "the example's kreo package"
"$CMAKE_COMMAND" --build "$scratch/example" >"$scratch/build.log"

# run_clean COMMAND...: without the build's library folder, plug-in path or system-file root,
# with the loader saying where each library came from.
run_clean() {
  env -u LD_LIBRARY_PATH -u KREO_LIB_DIR -u KREO_SYSFS_ROOT LD_DEBUG=libs \
    LD_DEBUG_OUTPUT="$scratch/loader" "$@"
}
loaded_from() {  # LOG FOLDER, for the one process just run
  cat "$scratch"/loader.* >"$scratch/loaded.log"
  rm -f "$scratch"/loader.*
  expect_libraries_from "$scratch/loaded.log" "$1"
}

out=$(run_clean "$scratch/example/kreo_classify" "$model")
expect_contains "$out" "support: 1 of 1 operations run on the DSP" "example on $model"
expect_contains "$out" "top class: 2 (value 133" "example on $model"
if [ ! -e /sys/devices/soc0/soc_id ]; then
  expect_contains "$out" "chip: presented SoC id 415" "example without identification files"
fi
loaded_from "$moved/$lib"

networks=$KREO_MODELS
if [ -d "$networks" ]; then
  out=$(run_clean "$scratch/example/kreo_classify" "$networks/mobilenet_v1_0.25_128_quant.tflite" \
        "$networks/inputs/grace_hopper_128.raw")
  expect_contains "$out" "support: 31 of 31 operations run on the DSP" "example on MobileNet v1"
  expect_contains "$out" "top class: 401 " "example on MobileNet v1 (academic gown)"
  loaded_from "$moved/$lib"
else
  echo "skipped the shared network: $networks is absent"
fi

# The wrong input size is the example's own error, with exit status 1.
status=0
err=$(run_clean "$scratch/example/kreo_classify" "$model" "$model" 2>&1 >/dev/null) || status=$?
rm -f "$scratch"/loader.*
expect_equal "$status" 1 "exit status for a wrong input"
expect_contains "$err" "the model's input takes 8" "wrong input size"

# ---- the Python package, from the moved tree ----------------------------------------------
if [ -n "${KREO_PYTHON_EXECUTABLE:-}" ]; then
  package=$moved/$KREO_INSTALL_PYTHONDIR/kreo
  for file in __init__.py _kreo.pyi py.typed; do
    expect_file "$package/$file"
  done
  modules=("$package"/_kreo.*.so)
  expect_file "${modules[0]}"
  expect_tag "${modules[0]}" RUNPATH "$KREO_PYTHON_RUNPATH"
  expect_tag "${modules[0]}" RPATH ""
  out=$(run_clean env PYTHONPATH="$moved/$KREO_INSTALL_PYTHONDIR" "$KREO_PYTHON_EXECUTABLE" -c "
import numpy as np, kreo
model = kreo.Model('$model')
x = np.array([130, 126, 128, 132, 120, 136, 128, 128], np.uint8).reshape(model.inputs[0].shape)
print('plug-in:', model.plugin)
print('output:', model.run([x])[0].ravel().tolist())")
  expect_contains "$out" "plug-in: $moved/$lib/libkreo.so" "the installed Python package"
  expect_contains "$out" "output: [129, 127, 133, 127, 128, 124, 124, 129, 108, 128, 128, 128]" \
    "the installed Python package on $model"
  loaded_from "$moved/$lib"
else
  echo "skipped the Python package: the build has none"
fi

# ---- the same program through pkg-config --------------------------------------------------
export PKG_CONFIG_PATH=$moved/$lib/pkgconfig
expect_equal "$(pkg-config --modversion kreo)" "$KREO_VERSION" "pkg-config version"
read -r -a flags <<<"$(pkg-config --cflags --libs kreo)"
"$KREO_CXX" -std=c++17 -o "$scratch/classify-pc" "$KREO_SOURCE_DIR/examples/classify/classify.cpp" \
  "${flags[@]}" "-Wl,-rpath,$moved/$lib"
out=$(run_clean "$scratch/classify-pc" "$model")
expect_contains "$out" "top class: 2 (value 133" "pkg-config build on $model"
loaded_from "$moved/$lib"

# ---- every public header stands on its own ------------------------------------------------
# An embedding program may include any one of them first; each must find what it includes in
# the installed tree.
read -r -a cflags <<<"$(pkg-config --cflags kreo)"
for header in "$moved/$KREO_INSTALL_INCLUDEDIR"/kreo/runtime/*.h; do
  name=${header#"$moved/$KREO_INSTALL_INCLUDEDIR/"}
  printf '#include <%s>\nint main() { return 0; }\n' "$name" >"$scratch/one-header.cpp"
  if "$KREO_CXX" -std=c++17 -fsyntax-only "${cflags[@]}" "$scratch/one-header.cpp" \
      2>"$scratch/one-header.log"; then
    pass
  else
    fail "the installed $name does not compile on its own: $(head -n 1 "$scratch/one-header.log")"
  fi
done

# ---- the package's version file -----------------------------------------------------------
# While the major version is 0 a new minor version is another interface, as the soname says.
IFS=. read -r major minor _ <<<"$KREO_VERSION"
mkdir -p "$scratch/versions"
cat >"$scratch/versions/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(versions CXX)
foreach(wanted IN LISTS WANTED)
  find_package(kreo ${wanted} CONFIG QUIET)
  message(STATUS "kreo ${wanted}: ${kreo_FOUND}")
endforeach()
CMAKE
answers=$("$CMAKE_COMMAND" -S "$scratch/versions" -B "$scratch/versions/build" \
  -DCMAKE_PREFIX_PATH="$moved" \
  "-DWANTED=$major.$((minor + 1));$((major + 1)).0;$KREO_VERSION;$major.$minor" |
  sed -n 's/^-- kreo //p')
expect_equal "$answers" "$major.$((minor + 1)): 0
$((major + 1)).0: 0
$KREO_VERSION: 1
$major.$minor: 1" "find_package(kreo VERSION) answers"

finish
