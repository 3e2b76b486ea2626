#!/usr/bin/env bash
# kest build entry point.
#   ./build.sh test [ctest args...]   install what is missing, build, run the whole suite
#   ./build.sh build                  install what is missing and build
#   ./build.sh demo                   run a real client and server on loopback
# Environment: BUILD_DIR (default build), KEST_SANITIZE (e.g. address,undefined or thread),
# CMAKE_BUILD_TYPE (default RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev
  netbase zlib1g-dev libssl-dev openssl gzip libnghttp2-dev nghttp2-client nghttp2-server
  python3 python3-h2 python3-hpack python3-hyperframe python3-jwt python3-cryptography)
# The format check (tools/format_check.sh) and the fuzz targets (fuzz/).
PACKAGES+=(clang-format clang libclang-rt-14-dev)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_DIR=${BUILD_DIR:-build}
JOBS=$(nproc)

configure_and_build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DKEST_SANITIZE="${KEST_SANITIZE:-}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  build)
    install_missing
    configure_and_build
    ;;
  test)
    install_missing
    configure_and_build
    ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure "$@"
    ;;
  demo)
    install_missing
    configure_and_build
    if [ -x tools/demo.sh ]; then
      exec tools/demo.sh "$BUILD_DIR"
    fi
    echo "demo: the client and server do not exist yet" >&2
    exit 1
    ;;
  *)
    echo "usage: $0 test|build|demo" >&2
    exit 2
    ;;
esac
