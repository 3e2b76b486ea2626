#!/usr/bin/python3
"""Keys and tokens for the JWT verifier tests, made with PyJWT and cryptography.

Usage: jwt_tokens.py DIR ISSUER AUDIENCE

Makes a fresh RSA-2048 key and writes into DIR:
  key.pem        the private key (PKCS#8 PEM)
  cert.pem       a self-signed certificate of the key
  ec_cert.pem    a self-signed certificate of a P-256 key (a key type that must be refused)
  jwks.json      {"keys": [...]}: the key as RS256, RS384 and RS512 entries, kid "k1"
                 (n and e as unpadded base64url, with alg, kid and kty)
  x509.json      {"k1": cert.pem}
  ec_x509.json   {"k1": ec_cert.pem}
  tokens.json    named tokens for ISSUER and AUDIENCE, signed with kid "k1" unless their
                 name says otherwise (unpadded base64url, as PyJWT writes them)
"""
import base64
import datetime
import json
import os
import sys
import time

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint_b64(n):
    return b64url(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def self_signed(key, name):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def hand_built(header, claims, signature=b""):
    return ".".join([b64url(json.dumps(header).encode()), b64url(json.dumps(claims).encode()),
                     b64url(signature)])


def main():
    out, iss, aud = sys.argv[1], sys.argv[2], sys.argv[3]
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    cert = self_signed(key, "kest jwt test key")
    ec_cert = self_signed(ec.generate_private_key(ec.SECP256R1()), "kest jwt test ec key")
    numbers = key.public_key().public_numbers()
    jwks = {"keys": [{"kty": "RSA", "kid": "k1", "alg": alg, "n": uint_b64(numbers.n),
                      "e": uint_b64(numbers.e)} for alg in ("RS256", "RS384", "RS512")]}

    now = int(time.time())
    base = {"iss": iss, "sub": iss, "aud": aud, "iat": now, "exp": now + 3600}

    def sign(claims, alg="RS256", headers=None):
        return jwt.encode(claims, pem, algorithm=alg, headers={"kid": "k1"} if headers is None else headers)

    good = sign(base)
    h, c, s = good.split(".")
    changed = dict(base, sub="someone-else")
    tokens = {
        "rs256": good,
        "rs384": sign(base, "RS384"),
        "rs512": sign(base, "RS512"),
        "no_kid": sign(base, headers={}),
        "hs256": jwt.encode(base, "a shared secret", algorithm="HS256", headers={"kid": "k1"}),
        "alg_none": hand_built({"alg": "none", "kid": "k1"}, base),
        "rs999": hand_built({"alg": "RS999", "typ": "JWT", "kid": "k1"}, base, b"sig"),
        "no_alg": hand_built({"typ": "JWT", "kid": "k1"}, base, b"sig"),
        "flipped_signature": h + "." + c + "." + b64url(
            bytes([base64.urlsafe_b64decode(s + "==")[0] ^ 1]) +
            base64.urlsafe_b64decode(s + "==")[1:]),
        "claims_changed": h + "." + b64url(json.dumps(changed).encode()) + "." + s,
        "exp_zero": sign(dict(base, exp=0)),
        "expired_30s": sign(dict(base, exp=now - 30)),
        "expired_90s": sign(dict(base, exp=now - 90)),
        "nbf_120s": sign(dict(base, nbf=now + 120)),
        "exp_2100": sign(dict(base, exp=4102444800)),
        "wrong_aud": sign(dict(base, aud="https://other.test/svc")),
        "no_aud": sign({k: v for k, v in base.items() if k != "aud"}),
        "no_iss": sign({k: v for k, v in base.items() if k != "iss"}),
        "no_exp": sign({k: v for k, v in base.items() if k != "exp"}),
    }
    files = {
        "key.pem": pem,
        "cert.pem": cert,
        "ec_cert.pem": ec_cert,
        "jwks.json": json.dumps(jwks),
        "x509.json": json.dumps({"k1": cert}),
        "ec_x509.json": json.dumps({"k1": ec_cert}),
        "tokens.json": json.dumps(tokens, indent=1),
    }
    for name, text in files.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
