#!/bin/bash
# Installs the build into a temporary prefix and uses it as another project would: a C
# program compiled with `pkg-config --cflags --libs kest-0` and a CMake project with
# find_package(kest-0). Checks what is installed, the SONAME and the libraries needed.
#   install_test.sh BUILD_DIR SOURCE_DIR
# The build passes in (environment): KEST_CC, KEST_CFLAGS (word size and sanitizer
# flags), KEST_TOOLCHAIN_FILE, KEST_PKG_CONFIG_LIBDIR, KEST_SANITIZE, KEST_VERSION.
set -euo pipefail
BUILD_DIR=$1
SOURCE_DIR=$2
HERE=$SOURCE_DIR/test/install
CC=${KEST_CC:-cc}
read -r -a CFLAGS <<<"${KEST_CFLAGS:-}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

cmake --install "$BUILD_DIR" --prefix "$PREFIX" >"$WORK/install.log" ||
  { cat "$WORK/install.log" >&2; fail "cmake --install"; }

# What lies under the prefix: headers, the library and its links, .pc, CMake package,
# the user tools; nothing of the static archive, the tests or the benchmarks.
[ -f "$PREFIX/include/kest/kest.h" ] || fail "include/kest/kest.h not installed"
[ -f "$PREFIX/include/kest/support/slice.h" ] || fail "include/kest/support/slice.h not installed"
LIB=$(find "$PREFIX" -name 'libkest-0.so.0' -print -quit)
[ -n "$LIB" ] || fail "libkest-0.so.0 not installed"
LIBDIR=$(dirname "$LIB")
[ -L "$LIB" ] || fail "libkest-0.so.0 is not a link to the versioned file"
[ -L "$LIBDIR/libkest-0.so" ] || fail "no development link libkest-0.so"
[ "$(readlink -f "$LIBDIR/libkest-0.so")" = "$(readlink -f "$LIB")" ] ||
  fail "libkest-0.so and libkest-0.so.0 lead to different files"
[ -f "$LIBDIR/pkgconfig/kest-0.pc" ] || fail "kest-0.pc not installed"
[ -f "$LIBDIR/cmake/kest-0/kest-0-config.cmake" ] || fail "CMake package not installed"
stray=$(find "$PREFIX" -name '*.a' -o -name '*_test' -o -name '*_bench' -o -name '*gtest*')
[ -z "$stray" ] || fail "installed what users do not get: $stray"
tools=$(ls "$PREFIX/bin" 2>/dev/null | sort | tr '\n' ' ')
case "$tools" in
  "kest_h2_echo " | "kest_demo kest_h2_echo ") ;;
  *) fail "bin/ holds '$tools', expected kest_h2_echo (and kest_demo)" ;;
esac

# An installed tool on the shared library loads the installed one without help.
if [ -x "$PREFIX/bin/kest_demo" ]; then
  LD_TRACE_LOADED_OBJECTS=1 "$PREFIX/bin/kest_demo" >"$WORK/demo_loaded" ||
    fail "bin/kest_demo: the loader cannot resolve its libraries"
  grep -q "libkest-0.so.0 => $PREFIX/" "$WORK/demo_loaded" ||
    fail "bin/kest_demo does not load the installed library: $(grep kest "$WORK/demo_loaded")"
fi

# The SONAME, and nothing needed beyond the C and C++ runtimes, zlib and OpenSSL (and the
# sanitizer runtimes in a sanitizer build).
readelf -d "$LIB" >"$WORK/dynamic"
grep -q 'Library soname: \[libkest-0.so.0\]' "$WORK/dynamic" ||
  fail "SONAME is not libkest-0.so.0: $(grep -i soname "$WORK/dynamic")"
allowed='^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|libz\.so\.1|libssl\.so\.3|libcrypto\.so\.3)$'
[ -z "${KEST_SANITIZE:-}" ] || allowed="${allowed%)\$}|lib(a|ub|t|l)san\.so\.[0-9]+)\$"
needed=$(sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p' "$WORK/dynamic")
for lib in libz.so.1 libssl.so.3 libcrypto.so.3; do
  grep -qx "$lib" <<<"$needed" || fail "$lib not needed by libkest-0.so: $needed"
done
for lib in $needed; do
  grep -Eq "$allowed" <<<"$lib" || fail "libkest-0.so needs $lib"
done

# Runs a consumer and checks that the installed library is the one it loads.
run_consumer() {
  local exe=$1 what=$2
  readelf -d "$exe" | grep -q 'Shared library: \[libkest-0.so.0\]' ||
    fail "$what: not linked against libkest-0.so.0"
  LD_LIBRARY_PATH=$LIBDIR LD_TRACE_LOADED_OBJECTS=1 "$exe" >"$WORK/loaded" ||
    fail "$what: the loader cannot resolve its libraries"
  grep -q "=> $LIBDIR/libkest-0.so.0 " "$WORK/loaded" ||
    fail "$what: does not load the installed library: $(grep kest "$WORK/loaded")"
  LD_LIBRARY_PATH=$LIBDIR "$exe" >"$WORK/out" 2>&1 || { cat "$WORK/out" >&2; fail "$what exited $?"; }
  grep -qx 'consumer: ok' "$WORK/out" || { cat "$WORK/out" >&2; fail "$what printed no ok"; }
  echo "ok: $what"
}

# pkg-config, seeing the installed file and (for 32-bit) the i386 ones.
export PKG_CONFIG_PATH=$LIBDIR/pkgconfig
[ -z "${KEST_PKG_CONFIG_LIBDIR:-}" ] || export PKG_CONFIG_LIBDIR=$KEST_PKG_CONFIG_LIBDIR
version=$(pkg-config --modversion kest-0) || fail "pkg-config does not find kest-0"
[ -z "${KEST_VERSION:-}" ] || [ "$version" = "$KEST_VERSION" ] ||
  fail "pkg-config gives version $version, expected $KEST_VERSION"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs kest-0)"
"$CC" "${CFLAGS[@]}" -std=c11 -Wall -Wextra -Werror -DKEST_EXPECTED_VERSION="\"$version\"" \
  -o "$WORK/pc_consumer" "$HERE/consumer.c" \
  "${pc_flags[@]}" || fail "the pkg-config build of the C program"
run_consumer "$WORK/pc_consumer" "pkg-config C program"

# find_package, through the same toolchain file as this build.
cmake_args=(-S "$HERE/cmake_project" -B "$WORK/cmake_build" -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_C_COMPILER="$CC"
  -DKEST_EXPECTED_VERSION="$version")
[ -z "${KEST_TOOLCHAIN_FILE:-}" ] || cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$KEST_TOOLCHAIN_FILE")
# Flags given here replace the toolchain's own, so they are the build's whole set (word
# size included); CMake passes them to the link as well.
[ -z "${KEST_SANITIZE:-}" ] || cmake_args+=(-DCMAKE_C_FLAGS="${CFLAGS[*]}")
cmake "${cmake_args[@]}" >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log" >&2; fail "CMake configure"; }
cmake --build "$WORK/cmake_build" >>"$WORK/cmake.log" 2>&1 ||
  { cat "$WORK/cmake.log" >&2; fail "CMake build"; }
run_consumer "$WORK/cmake_build/consumer" "find_package project"
