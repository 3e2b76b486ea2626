#!/usr/bin/env bash
# The credential, security and HTTP-client tests with every tracer on: nothing they
# write to stderr may carry a token, a secret or a private key.
# Usage: credentials_secrets_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for bin in "$build"/bin/core_security_*_test "$build"/bin/core_httpcli_*_test; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  if ! KEST_TRACE=all timeout 250 "$bin" >"$tmp/$name.out" 2>"$tmp/$name.err"; then
    echo "$name failed under KEST_TRACE=all"; status=1
  fi
  # The secrets the tests use: refresh tokens and client secrets, the access tokens of
  # the token replies, JWTs (a JSON header in base64url starts with "eyJ"), PEM keys.
  if grep -n -e 'PRIVATE KEY' -e 'eyJ' -e 's&=+ /%' -e '1/rt' -e 'SECRET' -e 'Bearer ' \
       "$tmp/$name.err"; then
    echo "$name: a secret reached stderr"; status=1
  fi
done
[ $status -eq 0 ] && echo "no secrets on stderr"
exit $status
