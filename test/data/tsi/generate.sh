#!/bin/sh
# Regenerates the test-only keys and certificates of this directory with the openssl
# command. Run from this directory; it overwrites every *.pem here.
set -eu
days=36500

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# name subject ca extensions
issue() {
  key "$1.key.pem"
  openssl req -new -key "$1.key.pem" -subj "$2" -out "$1.csr"
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key.pem" -CAcreateserial \
    -days $days -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

for ca in ca otherca; do
  key "$ca.key.pem"
  openssl req -x509 -new -key "$ca.key.pem" -subj "/O=kest tests/CN=kest test $ca" \
    -days $days -sha256 -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$ca.pem"
done

leaf='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment'
issue server "/O=kest tests/CN=kest test server" ca "$leaf
extendedKeyUsage=serverAuth
subjectAltName=DNS:*.test.kest.example,DNS:foo.kest.example,IP:127.0.0.1,DNS:localhost"
issue server2 "/O=kest tests/CN=second.kest.example" ca "$leaf
extendedKeyUsage=serverAuth
subjectAltName=DNS:second.kest.example"
issue nocn "/O=kest tests" ca "$leaf
extendedKeyUsage=serverAuth
subjectAltName=DNS:nocn.kest.example"
issue client "/O=kest tests/CN=kest test client" ca "$leaf
extendedKeyUsage=clientAuth"
issue otherserver "/O=kest tests/CN=kest test server" otherca "$leaf
extendedKeyUsage=serverAuth
subjectAltName=DNS:*.test.kest.example,DNS:localhost"

# expired: like server, valid for one day in 2020 only (openssl ca takes exact dates).
expired() {
  tmp=$(mktemp -d)
  touch "$tmp/index.txt"
  echo 01 > "$tmp/serial"
  cat > "$tmp/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $tmp/index.txt
serial = $tmp/serial
new_certs_dir = $tmp
default_md = sha256
policy = any
unique_subject = no
[any]
organizationName = optional
commonName = supplied
[ext]
$leaf
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
CNF
  key expired.key.pem
  openssl req -new -key expired.key.pem -subj "/O=kest tests/CN=kest expired server" \
    -out "$tmp/expired.csr"
  openssl ca -batch -notext -config "$tmp/ca.cnf" -cert ca.pem -keyfile ca.key.pem \
    -in "$tmp/expired.csr" -out expired.pem -extensions ext \
    -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
  rm -rf "$tmp"
}
expired

# ecdsa: a P-256 key, which shares no cipher suite with the library's RSA-only list.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecdsa.key.pem 2>/dev/null
openssl req -new -key ecdsa.key.pem -subj "/O=kest tests/CN=kest ecdsa server" -out ecdsa.csr
printf '%s\n' "$leaf
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost" > ecdsa.ext
openssl x509 -req -in ecdsa.csr -CA ca.pem -CAkey ca.key.pem -CAcreateserial -days $days \
  -sha256 -extfile ecdsa.ext -out ecdsa.pem 2>/dev/null
rm -f ecdsa.csr ecdsa.ext
rm -f ./*.srl
