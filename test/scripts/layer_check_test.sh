#!/bin/bash
# Usage: layer_check_test.sh BUILD_DIR SOURCE_DIR
# Includes point down the layers, so no subsystem can form a cycle with another:
#   support <- iomgr <- transport <- channel <- client_config <- surface <- security
# with debug (tracers) and the leaves json, stalvo and tsi low, compression above the
# transport and httpcli above json. A file includes its own folder, the public headers and
# the folders its folder lists below; a link the design needs against that order is named
# file by file in EXCEPTIONS with its reason. On top of that the platform layer stays
# behind src/core/iomgr/platform/sock_port.h: only iomgr includes platform/, only
# platform/ touches the event backend, and iomgr compares socket errors with KEST_SOCK_E*.
# Before the real tree, the checker runs over a small tree with one fault of each kind and
# must report every one; it fails when it found nothing to check.
set -euo pipefail
root=$2

# folder: the folders its files may include
LAYERS='
support:
debug:         support
json:          support
stalvo:        support debug
tsi:           support debug
iomgr:         support debug
transport:     support debug iomgr
compression:   support debug iomgr transport
httpcli:       support debug iomgr json
channel:       support debug iomgr transport compression stalvo
client_config: support debug iomgr transport channel json
surface:       support debug iomgr transport compression stalvo channel client_config
security:      support debug iomgr transport compression stalvo channel client_config surface tsi json httpcli
'

# file (a glob below src/core/): the folders it may include besides its folder's, and why
EXCEPTIONS='
transport/chttp2_transport.cc   channel        # reads the kest_channel_args it is created with
channel/client_channel.*        client_config  # the client channel picks subchannels through the LB policy
channel/client_uchannel.*       client_config  # a channel over one subchannel
channel/subchannel_call_holder.* client_config # holds the subchannel call of a client channel call
surface/init.cc                 security       # library start-up runs the security pre-init
surface/init_secure.cc          security       # the same, for the secure build of the start-up
surface/security_pre_init.cc    security tsi   # start-up registers the tracers of the security layer
surface/secure_channel_create.* security tsi   # secure channels are created on the surface
httpcli/httpcli_security_connector.* security tsi # the TLS hook of the HTTP client runs the security handshake
stalvo/stalvo_filters.*         channel transport iomgr # the stats filters sit in channel stacks
stalvo/*_filter.cc              channel transport iomgr # the same, one file a side
stalvo/filter_common.*          channel transport iomgr # what the two stats filters share
stalvo/call_context.cc          surface channel transport iomgr # the stats slot of a call is set through the call
'

# Prints one line per violation in the tree under $1 and the number of includes checked
# last as "checked N"; exits 1 when it printed a violation.
check_tree() {
  local tree=$1 status=0 files
  files=$(cd "$tree" && find src include -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null | sort)
  [ -n "$files" ] || { echo "checked 0"; return 1; }
  # Every quoted include, as "file include-path"; // comments do not count.
  (cd "$tree" && for f in $files; do
     sed 's://.*$::' "$f" |
       sed -nE 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*|\1|p' |
       sed "s|^|$f |"
   done) | awk -v layers="$LAYERS" -v exceptions="$EXCEPTIONS" '
    BEGIN {
      n = split(layers, l, "\n")
      for (i = 1; i <= n; i++) {
        if (l[i] !~ /:/) continue
        split(l[i], kv, ":"); folder = kv[1]; gsub(/[[:space:]]/, "", folder)
        placed[folder] = 1
        m = split(kv[2], deps, /[[:space:]]+/)
        for (j = 1; j <= m; j++) if (deps[j] != "") allowed[folder, deps[j]] = 1
      }
      n = split(exceptions, e, "\n"); nexc = 0
      for (i = 1; i <= n; i++) {
        sub(/#.*/, "", e[i]); m = split(e[i], w, /[[:space:]]+/)
        start = (w[1] == "") ? 2 : 1
        if (m < start + 1) continue
        glob = w[start]; re = glob; gsub(/\./, "\\.", re); gsub(/\*/, ".*", re)
        for (j = start + 1; j <= m; j++) if (w[j] != "") { nexc++; exc_re[nexc] = "^" re "$"; exc_to[nexc] = w[j] }
      }
    }
    function excepted(rel, to,   k) {
      for (k = 1; k <= nexc; k++) if (exc_to[k] == to && rel ~ exc_re[k]) return 1
      return 0
    }
    {
      file = $1; inc = $2; checked++
      if (file ~ /^include\//) {
        if (inc ~ /^src\//) { print file ": a public header includes " inc; bad = 1 }
        next
      }
      if (inc !~ /^src\/core\//) next
      rel = substr(file, 10); split(rel, p, "/"); from = p[1]
      split(substr(inc, 10), q, "/"); to = q[1]
      if (!(from in placed)) { print file ": folder " from " has no place in the layer table"; bad = 1; next }
      if (inc ~ /^src\/core\/iomgr\/platform\// && from != "iomgr") {
        print file ": includes the platform layer (" inc "); use src/core/iomgr/sockaddr.h or an iomgr header"; bad = 1; next
      }
      if (to == from || allowed[from, to] || excepted(rel, to)) next
      print file ": " from " may not include " inc; bad = 1
    }
    END { print "checked " checked + 0; exit bad }' || status=1

  # The platform boundary inside iomgr.
  local iomgr_files platform_files
  iomgr_files=$(echo "$files" | grep '^src/core/iomgr/' | grep -v '^src/core/iomgr/platform/' || true)
  platform_files=$(echo "$files" | grep -v '^src/core/iomgr/platform/' || true)
  grep_rule() {
    # $1: what is wrong, $2: extended regular expression (outside // comments), $3: files
    local f hits
    for f in $3; do
      hits=$(sed 's://.*$::' "$tree/$f" | grep -nE "$2" || true)
      [ -z "$hits" ] || { echo "$hits" | sed "s|^|$f:|; s|\$| ($1)|"; status=1; }
    done
  }
  grep_rule "backend event header outside iomgr/platform/" \
    '#[[:space:]]*include[[:space:]]*<(sys/epoll\.h|sys/eventfd\.h|liburing\.h)>' "$platform_files"
  grep_rule "backend event call outside iomgr/platform/" \
    '\b(epoll_[a-z_0-9]+|eventfd|io_uring_[a-z_0-9]+)[[:space:]]*\(' "$platform_files"
  grep_rule "socket error compared with an errno name (use KEST_SOCK_E*)" \
    '\b(EAGAIN|EWOULDBLOCK|ECONNRESET|ECANCELED|ENOTSOCK|EPIPE|EINPROGRESS)\b' "$iomgr_files"
  return $status
}

# The checker itself: one fault of each kind, each of which must be reported.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/core/support" "$work/src/core/iomgr/platform" "$work/src/core/transport" \
  "$work/src/core/channel" "$work/src/core/widgets" "$work/include/kest"
echo '#include "src/core/transport/transport.h"' >"$work/src/core/iomgr/up.cc"
echo '#include "src/core/channel/channel_args.h"' >"$work/src/core/transport/writing.cc"
echo '#include "src/core/iomgr/platform/sock_port.h"' >"$work/src/core/transport/platform.cc"
echo '#include "src/core/support/x.h"' >"$work/src/core/widgets/new.cc"
echo '#include "src/core/support/x.h"' >"$work/include/kest/public.h"
printf '#include <sys/epoll.h>\n' >"$work/src/core/channel/epoll_user.cc"
printf 'int f() { return eventfd(0, 0); }\n' >"$work/src/core/support/events.cc"
printf 'int g(int e) { return e == EAGAIN; }\n' >"$work/src/core/iomgr/errors.cc"
# Allowed forms, which must not be reported.
echo '#include "src/core/iomgr/sockaddr.h"  // a comment with "src/core/surface/x.h"' >"$work/src/core/transport/ok.cc"
printf '#include <sys/epoll.h>\nint h() { return epoll_create1(0) + EAGAIN; }\n' >"$work/src/core/iomgr/platform/backend.cc"
echo '#include "src/core/iomgr/platform/sock_port.h"' >"$work/src/core/iomgr/ok.cc"
echo '#include "src/core/channel/channel_args.h"' >"$work/src/core/transport/chttp2_transport.cc"
expect='src/core/iomgr/up.cc: iomgr may not include src/core/transport/transport.h
src/core/transport/writing.cc: transport may not include src/core/channel/channel_args.h
src/core/transport/platform.cc: includes the platform layer
src/core/widgets/new.cc: folder widgets has no place in the layer table
include/kest/public.h: a public header includes src/core/support/x.h
src/core/channel/epoll_user.cc:1:#include <sys/epoll.h> (backend event header
src/core/support/events.cc:1:int f() { return eventfd(0, 0); } (backend event call
src/core/iomgr/errors.cc:1:int g(int e) { return e == EAGAIN; } (socket error compared'
if got=$(check_tree "$work"); then
  echo "the checker passed a tree with faults:"; echo "$got"; exit 1
fi
missed=0
while IFS= read -r line; do
  grep -qF -- "$line" <<<"$got" || { echo "the checker missed: $line"; missed=1; }
done <<<"$expect"
reported=$(grep -vc '^checked ' <<<"$got" || true)
[ "$reported" -eq "$(wc -l <<<"$expect")" ] || { echo "the checker reported too much:"; echo "$got"; missed=1; }
[ $missed -eq 0 ] || exit 1

# The real tree.
[ -d "$root/src/core" ] || { echo "no $root/src/core: nothing to check"; exit 1; }
status=0
got=$(check_tree "$root") || status=1
grep -v '^checked ' <<<"$got" || true
checked=$(sed -n 's/^checked //p' <<<"$got")
if [ "${checked:-0}" -lt 100 ]; then
  echo "only ${checked:-0} includes found under $root: the checker read the wrong tree"; exit 1
fi
[ $status -eq 0 ] && echo "layers: $checked includes clean"
exit $status
