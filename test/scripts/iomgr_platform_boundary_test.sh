#!/bin/sh
# Usage: iomgr_platform_boundary_test.sh BUILD_DIR SOURCE_DIR
# The I/O manager reaches sockets only through src/core/iomgr/platform/sock_port.h, so that a
# backend can be swapped without touching it: outside platform/ no source includes the event
# headers of a backend, calls epoll or eventfd, or compares socket errors with errno names
# instead of the KEST_SOCK_E* constants.
set -eu
root=$2
src=$root/src/core/iomgr
[ -d "$src" ] || { echo "no $src: nothing to check"; exit 0; }
files=$(find "$src" -path "$src/platform" -prune -o -type f \( -name '*.h' -o -name '*.cc' \) -print)
[ -n "$files" ] || { echo "no sources outside platform/"; exit 0; }
status=0
check() {
  # $1: what is wrong, $2: extended regular expression, matched outside // comments
  hits=$(for f in $files; do
           sed 's://.*$::' "$f" | grep -nE "$2" | sed "s|^|${f#"$root/"}:|" || true
         done)
  if [ -n "$hits" ]; then
    echo "$1:"; echo "$hits"; status=1
  fi
}
check "backend event headers outside platform/" \
  '#[[:space:]]*include[[:space:]]*<(sys/epoll\.h|sys/eventfd\.h|liburing\.h)>'
check "backend event calls outside platform/" '\b(epoll_[a-z_0-9]+|eventfd|io_uring_[a-z_0-9]+)[[:space:]]*\('
check "socket errors compared with errno names (use KEST_SOCK_E*)" \
  '\b(EAGAIN|EWOULDBLOCK|ECONNRESET|ECANCELED|ENOTSOCK|EPIPE|EINPROGRESS)\b'
[ $status -eq 0 ] && echo "iomgr platform boundary: $(echo "$files" | wc -l) files clean"
exit $status
