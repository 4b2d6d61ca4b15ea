#!/usr/bin/env bash
# Installs the build into a private prefix and builds a tiny application against it, once through
# the CMake package and once through pkg-config; both must run.
# Usage: install_consumer.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR CXX [SANITIZE]
set -euo pipefail
build=$1 consumer=$2 work=$3 cxx=$4 sanitize=${5:-}
prefix="$work/prefix"
flags=()
[ -z "$sanitize" ] || flags=("-fsanitize=$sanitize")

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

[ -f "$prefix/include/sdk412.h" ] || { echo "FAIL: public header not installed"; exit 1; }
if grep -n '#include "' "$prefix/include/sdk412.h"; then
  echo "FAIL: the installed header includes library headers that are not installed"; exit 1
fi

# The usual Linux naming: the versioned file, the soname link, and the link build systems name.
lib=$(find "$prefix" -name 'libsdk-ostrel-412*.so.1.1.0' | head -n 1)
[ -n "$lib" ] || { echo "FAIL: no libsdk-ostrel-412.so.1.1.0 installed"; exit 1; }
libdir=$(dirname "$lib")
base=$(basename "$lib" .so.1.1.0)
[ -L "$libdir/$base.so.1" ] && [ -L "$libdir/$base.so" ] || { echo "FAIL: links $base.so.1 and $base.so missing"; exit 1; }
if command -v readelf >/dev/null; then
  readelf -d "$lib" | grep -q "Library soname: \[$base.so.1\]" || { echo "FAIL: soname is not $base.so.1"; exit 1; }
fi
grep -q 'PACKAGE_VERSION "1.1' "$(find "$prefix" -name sdk-ostrel-412-config-version.cmake)" \
  || { echo "FAIL: the CMake package does not say 1.1"; exit 1; }

echo "== CMake package"
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]}" >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/cmake-build/consumer"

echo "== pkg-config"
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed; only the CMake package was checked"
  exit 0
fi
pc_dir=$(dirname "$(find "$prefix" -name sdk-ostrel-412.pc | head -n 1)")
[ "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --modversion sdk-ostrel-412)" = "1.1.0" ] \
  || { echo "FAIL: pkg-config does not say 1.1.0"; exit 1; }
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs sdk-ostrel-412)"
"$cxx" -std=c++17 "${flags[@]}" "$consumer/consumer.cpp" "${pc_flags[@]}" -o "$work/consumer-pc"
LD_LIBRARY_PATH="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir sdk-ostrel-412)" "$work/consumer-pc"
echo "install and consumers: passed"
